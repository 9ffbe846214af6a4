#include "commands/docs/upload.hpp"

#include <algorithm>
#include <optional>

#include "cli/upload_progress.hpp"
#include "api/multipart.hpp"
#include "commands/kit/escape.hpp"
#include "platform/input_file.hpp"
#include "commands/kit/service.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::uint64_t kUploadLimit = 32 * 1024 * 1024;
constexpr std::string_view kTooLarge = "file exceeds 32 MiB CLI upload limit";

// The whole form in memory: the document is read straight into the body, so
// it is held once, inside the body.
Result<api::MultipartBody> buildBody(platform::InputFile& file, std::uint64_t reportedSize,
                                        const std::string& path) {
    auto body = api::MultipartBody::withRandomBoundary();
    if (!body) {
        return body;
    }
    const std::string name = api::baseName(path);
    body->reserve(static_cast<std::size_t>(std::min(reportedSize, kUploadLimit)) +
                  body->overhead("file", name));
    body->beginFile("file", name);
    // Read through a cap one byte above the limit: a file that grew since its
    // size was checked, or one that reports no size, is still refused.
    const std::size_t start = body->content().size();
    auto read = file.appendTo(body->content(), kUploadLimit + 1);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (body->content().size() - start > kUploadLimit) {
        return fail(std::string(kTooLarge));
    }
    return body;
}

}  // namespace

std::unique_ptr<cli::Command> docsUploadCommand() {
    auto command = std::make_unique<cli::Command>(
        "upload SERVICE_ID", "Upload a document (maximum CLI file size 32 MiB)");
    command->args = cli::ArgsRule::exact(1);
    cli::Flag* fileFlag = command->addStringFlag("file", "", "Document to upload");
    fileFlag->takesFile = true;
    command->run = [fileFlag](cli::Command& self, const std::vector<std::string>& args) -> Status {
        const std::string& path = fileFlag->text;
        if (path.empty()) {
            return fail("provide --file");
        }
        auto file = platform::InputFile::open(path);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        auto size = file->size();
        if (!size) {
            return std::unexpected(std::move(size.error()));
        }
        if (*size > kUploadLimit) {
            return fail(std::string(kTooLarge));
        }
        auto form = buildBody(*file, *size, path);
        if (!form) {
            return std::unexpected(std::move(form.error()));
        }
        const std::string contentType = form->contentType();
        const std::optional<std::string> body(form->finish());

        Result<std::string> response;
        {
            cli::UploadProgressLine progress(self.err(), api::baseName(path), body->size());
            Context context;
            context.uploadProgress = progress.hook();
            response = apiClients().client()->call(
                context, api::Call{"POST", "ai_documents/" + escapeSegment(args[0]) + "/upload",
                                   body, contentType});
        }
        if (!response) {
            return std::unexpected(std::move(response.error()));
        }
        // Also an empty answer gets its line.
        return self.writeOut(*response, "\n");
    };
    return command;
}

}  // namespace tavrin::cmd
