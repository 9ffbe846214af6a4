/*
 * Creates managed operations, either from a JSON file sent as it is or from an audio file sent as
 * a form. Both paths run in the same order: check the idempotency key, open and read the file
 * within its limit, stop there on a dry run, and otherwise send one POST carrying the key. Local
 * mistakes are thus reported before the service is contacted. The command builders bind the option
 * tables to these functions and add value completion for the model and project.
 */
#include "commands/requests/submit.hpp"

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "commands/kit/form_upload.hpp"
#include "commands/kit/input_file.hpp"
#include "commands/kit/resource_completion.hpp"
#include "commands/requests/operation.hpp"
#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::string_view kPath = "managed_requests";
// 65536 bytes; a body of exactly that size is still within the limit.
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kAudioLimit = 25 * 1024 * 1024;

// Fixed texts that show nothing of the user's input. They spell out the full path, so a change to
// kPath has to be repeated in both.
constexpr std::string_view kSubmitDryRun =
    R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests"})";
constexpr std::string_view kTranscribeDryRun =
    R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests","content_type":"multipart/form-data"})";

struct SubmitOptions {
    std::string bodyFile;
    std::string idempotencyKey;
    bool dryRun = false;
};

constexpr cli::Option<SubmitOptions> kSubmitOptions[] = {
    {.name = "body-file",
     .help = "JSON request containing model_id, input and optional output limit/project/image "
             "options",
     .field = cli::field<&SubmitOptions::bodyFile>,
     .takesFile = true},
    {.name = "idempotency-key",
     .help = "Reuse this key only when retrying the exact same request",
     .field = cli::field<&SubmitOptions::idempotencyKey>},
    {.name = "dry-run",
     .help = "Validate local JSON without submission; payload omitted",
     .field = cli::field<&SubmitOptions::dryRun>},
};

// The project ID stays text and is passed on unchecked; when empty, its form field is left out.
struct TranscribeOptions {
    std::string file;
    std::string model = "whisper-tiny-en";
    std::string idempotencyKey;
    std::string projectId;
    bool dryRun = false;
};

constexpr cli::Option<TranscribeOptions> kTranscribeOptions[] = {
    {.name = "file",
     .help = "Audio file",
     .field = cli::field<&TranscribeOptions::file>,
     .takesFile = true},
    {.name = "model",
     .help = "Certified transcription model ID",
     .field = cli::field<&TranscribeOptions::model>},
    {.name = "idempotency-key",
     .help = "Reuse only for the exact same request",
     .field = cli::field<&TranscribeOptions::idempotencyKey>},
    {.name = "project-id",
     .help = "Optional account project",
     .field = cli::field<&TranscribeOptions::projectId>},
    {.name = "dry-run",
     .help = "Validate local upload size without submission; file content omitted",
     .field = cli::field<&TranscribeOptions::dryRun>},
};

Status submit(const cli::Invocation& run, const SubmitOptions& options, api::ApiClients& api) {
    if (!managed::validIdempotencyKey(options.idempotencyKey)) {
        // The literal is split because a hex escape takes in every hex digit that follows: joined,
        // \x93 and 128 would be read as one oversized escape. The three escaped bytes are an en
        // dash in UTF-8.
        return fail(
            "provide --idempotency-key with 8\xE2\x80\x93"
            "128 letters, digits, underscores or hyphens");
    }
    // A file that cannot be opened and one that cannot be read are told
    // apart.
    auto file = InputFile::open(options.bodyFile, {});
    if (!file) {
        return fail("provide a readable --body-file");
    }
    auto body = file->read(kBodyLimit);
    // The order of the tests matters, as body may be dereferenced only once the read is known to
    // have worked. Only the JSON itself is checked; missing or unknown members pass and are left
    // to the service.
    if (!body || body->overLimit || !json::isValid(body->bytes)) {
        return fail("body-file must be valid JSON of at most 64 KiB");
    }
    // Placed after the local checks and before the client is asked for, so a dry run fails on the
    // same local errors as a real one.
    if (options.dryRun) {
        return run.writeOut(kSubmitDryRun, "\n");
    }
    // The bytes go out exactly as read, without being parsed and rewritten, so repeating the
    // command with an unchanged file repeats the same body under the same key.
    TAVRIN_TRY_VALUE(
        const std::string response,
        api.client()->call(run.context(), api::Call{"POST", std::string(kPath), body->bytes,
                                                    "application/json", options.idempotencyKey}));
    return run.writeOut(response, "\n");
}

// Reads the whole recording into memory, then copies it into the form. The format is not examined,
// so a dry run vouches for the key and the size only.
Status transcribe(const cli::Invocation& run, const TranscribeOptions& options,
                  api::ApiClients& api) {
    if (!managed::validIdempotencyKey(options.idempotencyKey)) {
        return fail("provide a valid --idempotency-key");
    }
    auto file = InputFile::open(options.file, {});
    if (!file) {
        return fail("provide a readable --file");
    }
    auto audio = file->read(kAudioLimit);
    if (!audio || audio->overLimit || audio->bytes.empty()) {
        return fail("audio must be 1 byte to 25 MiB");
    }
    if (options.dryRun) {
        return run.writeOut(kTranscribeDryRun, "\n");
    }

    std::vector<FormUpload::Field> fields = {{"model_id", options.model}};
    if (!options.projectId.empty()) {
        fields.push_back({"project_id", options.projectId});
    }
    // The form is told the size of the audio before it gets the audio, so the size must be taken
    // while the buffer is still full.
    TAVRIN_TRY_VALUE(FormUpload form, FormUpload::start(fields, file->path(), audio->bytes.size()));
    // The copy has to be made before the swap below empties the buffer. Swapping with a temporary
    // string gives the memory back, which clear() need not do; otherwise up to 25 MiB would be
    // held twice during the upload.
    form.content().append(audio->bytes);
    // The upload needs the form alone; the file's copy goes first.
    std::string().swap(audio->bytes);
    // Sending uses the form up, so it must not be touched afterwards.
    return std::move(form).send(
        run, api, {.path = std::string(kPath), .idempotencyKey = options.idempotencyKey});
}

}  // namespace

std::unique_ptr<cli::Command> submitCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>(
        "submit", "Submit text, embeddings or an image prompt with an explicit idempotency key");
    // The input comes from flags alone, which is why the handler ignores its argument list.
    command->args = cli::ArgsRule::none();
    cli::setRun(
        *command, kSubmitOptions,
        [&api = deps.api](const cli::Invocation& run, const SubmitOptions& options,
                          const std::vector<std::string>&) { return submit(run, options, api); });
    return command;
}

std::unique_ptr<cli::Command> transcribeCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>(
        "transcribe", "Submit an audio file (maximum 25 MiB) to a certified managed model");
    command->args = cli::ArgsRule::none();
    cli::setRun(*command, kTranscribeOptions,
                [&api = deps.api](const cli::Invocation& run, const TranscribeOptions& options,
                                  const std::vector<std::string>&) {
                    return transcribe(run, options, api);
                });
    // Both names must match entries in kTranscribeOptions, and setRun must have come first,
    // because the flags found are used directly.
    command->findFlag("model")->completeValue = valueCompleter(ArgKind::TranscriptionModel, deps);
    command->findFlag("project-id")->completeValue = valueCompleter(ArgKind::Project, deps);
    return command;
}

}  // namespace tavrin::cmd
