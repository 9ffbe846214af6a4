#include "commands/docs/upload.hpp"

#include <algorithm>
#include <optional>

#include "api/multipart.hpp"
#include "cli/options.hpp"
#include "cli/upload_progress.hpp"
#include "commands/kit/escape.hpp"
#include "commands/kit/resource_completion.hpp"
#include "platform/input_file.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::uint64_t kUploadLimit = 32 * 1024 * 1024;
constexpr std::string_view kTooLarge = "file exceeds 32 MiB CLI upload limit";

// The whole form in memory: the document is read straight into the body, so
// it is held once, inside the body.
Result<api::MultipartBody> buildBody(platform::InputFile& file, std::uint64_t reportedSize,
                                     const std::string& path) {
    TAVRIN_TRY_VALUE(api::MultipartBody body, api::MultipartBody::withRandomBoundary());
    const std::string name = api::baseName(path);
    body.reserve(static_cast<std::size_t>(std::min(reportedSize, kUploadLimit)) +
                 body.overhead("file", name));
    body.beginFile("file", name);
    // Read through a cap one byte above the limit: a file that grew since its
    // size was checked, or one that reports no size, is still refused.
    const std::size_t start = body.content().size();
    TAVRIN_TRY(file.appendTo(body.content(), kUploadLimit + 1));
    if (body.content().size() - start > kUploadLimit) {
        return fail(std::string(kTooLarge));
    }
    return body;
}

struct UploadOptions {
    std::string file;
};

constexpr cli::Option<UploadOptions> kUploadOptions[] = {
    {.name = "file",
     .help = "Document to upload",
     .field = cli::field<&UploadOptions::file>,
     .takesFile = true},
};

Status upload(const cli::Invocation& run, const UploadOptions& options,
              const std::string& serviceId, api::ApiClients& api) {
    const std::string& path = options.file;
    if (path.empty()) {
        return fail("provide --file");
    }
    TAVRIN_TRY_VALUE(platform::InputFile file, platform::InputFile::open(path));
    TAVRIN_TRY_VALUE(const std::uint64_t size, file.size());
    if (size > kUploadLimit) {
        return fail(std::string(kTooLarge));
    }
    TAVRIN_TRY_VALUE(api::MultipartBody form, buildBody(file, size, path));
    const std::string contentType = form.contentType();
    const std::optional<std::string> body(form.finish());

    Result<std::string> response;
    {
        cli::UploadProgressLine progress(run.err(), api::baseName(path), body->size());
        Context context;
        context.uploadProgress = progress.hook();
        response = api.client()->call(
            context, api::Call{"POST", "ai_documents/" + escapeSegment(serviceId) + "/upload", body,
                               contentType});
    }
    if (!response) {
        return passUp(std::move(response));
    }
    // Also an empty answer gets its line.
    return run.writeOut(*response, "\n");
}

}  // namespace

std::unique_ptr<cli::Command> docsUploadCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>(
        "upload SERVICE_ID", "Upload a document (maximum CLI file size 32 MiB)");
    command->args = cli::ArgsRule::exact(1);
    command->completeArgs = argumentCompleter(ArgKind::Service, deps);
    cli::setRun(*command, kUploadOptions,
                [&api = deps.api](const cli::Invocation& run, const UploadOptions& options,
                                  const std::vector<std::string>& args) {
                    return upload(run, options, args[0], api);
                });
    return command;
}

}  // namespace tavrin::cmd
