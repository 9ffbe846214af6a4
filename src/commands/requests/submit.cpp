#include "commands/requests/submit.hpp"

#include <optional>
#include <string>

#include "cli/upload_progress.hpp"
#include "api/multipart.hpp"
#include "commands/requests/operation.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "commands/kit/service.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::string_view kPath = "managed_requests";
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kAudioLimit = 25 * 1024 * 1024;

constexpr std::string_view kSubmitDryRun =
    R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests"})";
constexpr std::string_view kTranscribeDryRun =
    R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests","content_type":"multipart/form-data"})";

// The file is opened and read as two steps because a file that cannot be
// opened and one that cannot be read are told apart.
struct OpenedFile {
    platform::UniqueFd fd;
    std::string path;
};

std::optional<OpenedFile> openForReading(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    auto fd = platform::openForReading(path);
    if (!fd) {
        return std::nullopt;
    }
    return OpenedFile{std::move(*fd), path};
}

}  // namespace

std::unique_ptr<cli::Command> submitCommand() {
    auto command = std::make_unique<cli::Command>(
        "submit", "Submit text, embeddings or an image prompt with an explicit idempotency key");
    command->args = cli::ArgsRule::none();
    cli::Flag* bodyFile = command->addStringFlag(
        "body-file", "",
        "JSON request containing model_id, input and optional output limit/project/image options");
    bodyFile->takesFile = true;
    cli::Flag* key = command->addStringFlag(
        "idempotency-key", "", "Reuse this key only when retrying the exact same request");
    cli::Flag* dryRun =
        command->addBoolFlag("dry-run", "Validate local JSON without submission; payload omitted");
    command->run = [bodyFile, key, dryRun](cli::Command& self,
                                           const std::vector<std::string>&) -> Status {
        if (!managed::validIdempotencyKey(key->text)) {
            return fail(
                "provide --idempotency-key with 8\xE2\x80\x93"
                "128 letters, digits, underscores or hyphens");
        }
        auto file = openForReading(bodyFile->text);
        if (!file) {
            return fail("provide a readable --body-file");
        }
        auto body = platform::readUpTo(file->fd, kBodyLimit + 1, file->path);
        if (!body || body->size() > kBodyLimit || !json::isValid(*body)) {
            return fail("body-file must be valid JSON of at most 64 KiB");
        }
        if (dryRun->boolean) {
            return self.writeOut(kSubmitDryRun, "\n");
        }
        auto response = apiClients().client()->call(
            self.context(), api::Call{"POST", std::string(kPath), *body, "application/json", key->text});
        if (!response) {
            return std::unexpected(std::move(response.error()));
        }
        return self.writeOut(*response, "\n");
    };
    return command;
}

std::unique_ptr<cli::Command> transcribeCommand() {
    auto command = std::make_unique<cli::Command>(
        "transcribe", "Submit an audio file (maximum 25 MiB) to a certified managed model");
    command->args = cli::ArgsRule::none();
    cli::Flag* audioFile = command->addStringFlag("file", "", "Audio file");
    audioFile->takesFile = true;
    cli::Flag* model =
        command->addStringFlag("model", "whisper-tiny-en", "Certified transcription model ID");
    cli::Flag* key =
        command->addStringFlag("idempotency-key", "", "Reuse only for the exact same request");
    cli::Flag* project = command->addStringFlag("project-id", "", "Optional account project");
    cli::Flag* dryRun = command->addBoolFlag(
        "dry-run", "Validate local upload size without submission; file content omitted");
    command->run = [audioFile, model, key, project, dryRun](
                       cli::Command& self, const std::vector<std::string>&) -> Status {
        if (!managed::validIdempotencyKey(key->text)) {
            return fail("provide a valid --idempotency-key");
        }
        auto file = openForReading(audioFile->text);
        if (!file) {
            return fail("provide a readable --file");
        }
        auto audio = platform::readUpTo(file->fd, kAudioLimit + 1, file->path);
        if (!audio || audio->empty() || audio->size() > kAudioLimit) {
            return fail("audio must be 1 byte to 25 MiB");
        }
        if (dryRun->boolean) {
            return self.writeOut(kTranscribeDryRun, "\n");
        }

        auto form = api::MultipartBody::withRandomBoundary();
        if (!form) {
            return std::unexpected(std::move(form.error()));
        }
        const std::string fileName = api::baseName(file->path);
        form->reserve(512 + model->text.size() + project->text.size() + fileName.size() * 2 +
                      audio->size());
        form->addField("model_id", model->text);
        if (!project->text.empty()) {
            form->addField("project_id", project->text);
        }
        form->beginFile("file", fileName);
        form->appendContent(*audio);
        // The upload needs the body alone; the file's copy goes first.
        audio = std::string();
        const std::string contentType = form->contentType();
        const std::string body = form->finish();

        Result<std::string> response;
        {
            cli::UploadProgressLine progress(self.err(), fileName, body.size());
            Context context = self.context();
            context.uploadProgress = progress.hook();
            response = apiClients().client()->call(
                context, api::Call{"POST", std::string(kPath), body, contentType, key->text});
        }
        if (!response) {
            return std::unexpected(std::move(response.error()));
        }
        return self.writeOut(*response, "\n");
    };
    return command;
}

}  // namespace tavrin::cmd
