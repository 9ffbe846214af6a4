/*
 * Sends one local document to a document service as a form upload. The handler opens the file,
 * checks the size it reports, reads it into the form while checking the limit again, and then
 * sends the form. Both checks fail with the same message, and both come before the request.
 */
#include "commands/docs/upload.hpp"

#include <algorithm>

#include "cli/options.hpp"
#include "commands/kit/escape.hpp"
#include "commands/kit/form_upload.hpp"
#include "commands/kit/input_file.hpp"
#include "commands/kit/resource_completion.hpp"

namespace tavrin::cmd {

namespace {

// 33554432 bytes. Both checks refuse only what goes beyond it, so a file of exactly 32 MiB is
// accepted.
constexpr std::uint64_t kUploadLimit = 32 * 1024 * 1024;
constexpr std::string_view kTooLarge = "file exceeds 32 MiB CLI upload limit";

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
    TAVRIN_TRY_VALUE(InputFile file, InputFile::open(options.file, "provide --file"));
    TAVRIN_TRY_VALUE(const std::uint64_t size, file.size());
    // Refuses a file that reports too much before room for it is set aside or a byte is read; the
    // size then serves as a hint for the form.
    if (size > kUploadLimit) {
        return fail(std::string(kTooLarge));
    }
    // The document is read straight into the form, so it is held once.
    TAVRIN_TRY_VALUE(
        FormUpload form,
        FormUpload::start({}, file.path(), static_cast<std::size_t>(std::min(size, kUploadLimit))));
    // The size told above is not trusted: the file may have grown since, or
    // tell none.
    TAVRIN_TRY_VALUE(const InputFile::Read read, file.appendTo(form.content(), kUploadLimit));
    if (read.overLimit) {
        return fail(std::string(kTooLarge));
    }
    // Sending consumes the form, so it has to be the last use. Service 301 gives the path
    // ai_documents/301/upload.
    return std::move(form).send(
        run, api,
        {.path = "ai_documents/" + escapeSegment(serviceId) + "/upload", .idempotencyKey = {}});
}

}  // namespace

std::unique_ptr<cli::Command> docsUploadCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>(
        "upload SERVICE_ID", "Upload a document (maximum CLI file size 32 MiB)");
    command->args = cli::ArgsRule::exact(1);
    command->completeArgs = argumentCompleter(ArgKind::DocumentService, deps);
    // ArgsRule::exact(1) above is what makes args[0] valid here.
    cli::setRun(*command, kUploadOptions,
                [&api = deps.api](const cli::Invocation& run, const UploadOptions& options,
                                  const std::vector<std::string>& args) {
                    return upload(run, options, args[0], api);
                });
    return command;
}

}  // namespace tavrin::cmd
