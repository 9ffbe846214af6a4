#include "commands/kit/form_upload.hpp"

#include <optional>
#include <utility>

#include "cli/upload_progress.hpp"
#include "core/context.hpp"

namespace tavrin::cmd {

Result<FormUpload> FormUpload::start(std::span<const Field> fields, const std::string& filePath,
                                     std::size_t contentSize) {
    TAVRIN_TRY_VALUE(api::MultipartBody form, api::MultipartBody::withRandomBoundary());
    std::string fileName = api::baseName(filePath);
    std::size_t fieldsSize = 0;
    for (const Field& field : fields) {
        fieldsSize += form.overhead(field.name, {}) + field.value.size();
    }
    // Fields cost a little less than a file part of the same name; the
    // estimate only has to be big enough.
    form.reserve(fieldsSize + form.overhead("file", fileName) + contentSize);
    for (const Field& field : fields) {
        form.addField(field.name, field.value);
    }
    form.beginFile("file", fileName);
    return FormUpload(std::move(form), std::move(fileName));
}

Status FormUpload::send(const cli::Invocation& run, api::ApiClients& api, const Target& target) && {
    const std::string contentType = form_.contentType();
    const std::optional<std::string> body(form_.finish());

    Result<std::string> response;
    {
        cli::UploadProgressLine progress(run.err(), fileName_, body->size());
        Context context = run.context();
        context.uploadProgress = progress.hook();
        // The upload's line says when the service is being waited for.
        const auto client = api.client();
        client->watchWaits(nullptr);
        response = client->call(
            context, api::Call{"POST", target.path, body, contentType, target.idempotencyKey});
    }
    if (!response) {
        return passUp(std::move(response));
    }
    return run.writeOut(*response, "\n");
}

}  // namespace tavrin::cmd
