/*
 * Holds the help texts and worked examples of the requests commands as constant data. Each manual
 * joins a description with an array of examples, and an example can name the input files its
 * command line reads, so several examples share one file. The texts repeat limits that the command
 * code enforces, such as sizes, key length and poll interval; a change there has to be made here
 * by hand as well.
 */
#include "commands/requests/manual.hpp"

namespace tavrin::cmd {

namespace {

using cli::Example;
using cli::ExampleFile;

// Gives the flag in each example a readable name. The dry-run examples, which send nothing, pass
// false instead.
constexpr bool Service = true;

// The smallest text request, with just the two required members.
constexpr ExampleFile kHaiku[] = {
    {"haiku.json", "{\"model_id\": \"text-small\", \"input\": \"Write a haiku about tides\"}\n"}};
// The same prompt with both optional members a text model takes, so it counts as a different body
// from haiku.json and needs a key of its own.
constexpr ExampleFile kHaikuFull[] = {
    {"haiku-full.json",
     "{\n"
     "  \"model_id\": \"text-small\",\n"
     "  \"input\": \"Write a haiku about tides\",\n"
     "  \"max_output_tokens\": 200,\n"
     "  \"project_id\": 1\n"
     "}\n"}};
// Two texts in an array, within the 1 to 16 that the submit manual allows an embedding model.
constexpr ExampleFile kEmbed[] = {
    {"embed.json",
     "{\n"
     "  \"model_id\": \"embed-small\",\n"
     "  \"input\": [\"first passage\", \"second passage\"]\n"
     "}\n"}};
// 512 by 512 lies within the 16 to 1024 pixels that the submit manual gives for each side.
constexpr ExampleFile kImage[] = {
    {"lighthouse.json",
     "{\n"
     "  \"model_id\": \"image-square\",\n"
     "  \"input\": \"a lighthouse at dusk\",\n"
     "  \"image\": {\"width\": 512, \"height\": 512}\n"
     "}\n"}};
constexpr ExampleFile kRecording[] = {{"meeting.wav", ""}};

// The pipeline works because submit prints the service's answer as it came, so jq can take the ID
// from it.
constexpr Example kGroupExamples[] = {
    {"Submit a text request, keep the ID of the operation it made, then wait for its result.",
     "id=$(tavrin-ctl requests submit --body-file haiku.json --idempotency-key haiku-0001 |\n"
     "    jq -r .id) &&\n"
     "tavrin-ctl requests wait \"$id\"",
     Service, kHaiku},
};

// The keys carry meaning. The second and third entries repeat haiku-0001 with the same body to
// show that a retry returns the first operation. The fourth sends another body, so it must use
// haiku-0002; under the old key it would be refused with idempotency_conflict.
constexpr Example kSubmitExamples[] = {
    {"Check a request locally; no key is needed and nothing is sent.",
     "tavrin-ctl requests submit --dry-run --body-file haiku.json --idempotency-key haiku-0001",
     false, kHaiku},
    {"Submit a text request: model_id and input are required. The answer is the new "
     "operation, queued; follow it with requests wait.",
     "tavrin-ctl requests submit --body-file haiku.json --idempotency-key haiku-0001", Service,
     kHaiku},
    {"Submitting it again with the same key returns the same operation instead of a second "
     "one, so a run that lost its answer can be repeated safely.",
     "tavrin-ctl requests submit --body-file haiku.json --idempotency-key haiku-0001", Service,
     kHaiku},
    {"Limit the output and file the request under project 1.",
     "tavrin-ctl requests submit --body-file haiku-full.json --idempotency-key haiku-0002",
     Service, kHaikuFull},
    {"Embed several texts at once (1 to 16).",
     "tavrin-ctl requests submit --body-file embed.json --idempotency-key embed-0001", Service,
     kEmbed},
    {"Ask for an image; fetch it with requests download once it has succeeded.",
     "tavrin-ctl requests submit --body-file lighthouse.json --idempotency-key lighthouse-0001",
     Service, kImage},
};

// The last entry adds a project, which makes it a different request from the one before, hence
// meeting-0002 in place of meeting-0001.
constexpr Example kTranscribeExamples[] = {
    {"Check the recording's size locally without sending it.",
     "tavrin-ctl requests transcribe --dry-run --file meeting.wav --idempotency-key "
     "meeting-0001",
     false, kRecording},
    {"Transcribe a recording with the default model, whisper-tiny-en.",
     "tavrin-ctl requests transcribe --file meeting.wav --idempotency-key meeting-0001", Service,
     kRecording},
    {"Name the model and file the request under project 1.",
     "tavrin-ctl requests transcribe --file meeting.wav --model whisper-tiny-en "
     "--project-id 1 --idempotency-key meeting-0002",
     Service, kRecording},
};

// The order matters: both entries run the same command, and the second fails because the first has
// already made lighthouse.png. The empty braces fill the place of the input files so that the
// expected exit status 1 can follow.
constexpr Example kDownloadExamples[] = {
    {"Save the image of request 1001 as lighthouse.png. The report names the bytes written "
     "and the SHA-256 the file was checked against.",
     "tavrin-ctl requests download 1001 --file lighthouse.png", Service},
    {"An existing file is never overwritten: this fails with exit status 1 and leaves it as "
     "it is.",
     "tavrin-ctl requests download 1001 --file lighthouse.png", Service, {}, 1},
};

// 30s is within what the command accepts: more than zero and at most 30 minutes.
constexpr Example kWaitExamples[] = {
    {"Wait for request 1001 and print its final record.", "tavrin-ctl requests wait 1001",
     Service},
    {"Wait at most 30 seconds. When the time is up the request goes on; look at it later "
     "with requests show.",
     "tavrin-ctl requests wait 1001 --timeout 30s", Service},
};

}  // namespace

// A const object at namespace scope is private to its file unless it was declared extern before,
// so the manuals need the include of manual.hpp to be visible to other files. constinit makes the
// compiler reject an initializer that would have to run at startup.
constinit const cli::Manual kRequestsGroupManual{
    .description =
        "A managed request runs on the service: submit or transcribe creates it (queued), it "
        "runs, and it ends succeeded, failed or canceled. Its ID is in the answer of the "
        "submission.",
    .examples = kGroupExamples,
};

// Of these rules, the command itself checks the 64 KiB limit, that the body is valid JSON, and the
// form of the key. The members and their ranges are left to the service, so a dry run does not
// catch a wrong one.
constinit const cli::Manual kSubmitManual{
    .description =
        "The body is a JSON object (at most 64 KiB) with the members model_id (a model of "
        "models list, not a transcription model) and input (a text of at most 32000 "
        "characters, or for an embedding model an array of 1 to 16 texts), and optionally "
        "max_output_tokens (text models, 1 to 4096), project_id (an active project) and image "
        "(image models: an object with width and height, 16 to 1024 pixels). The service "
        "refuses any other member.\n"
        "\n"
        "The idempotency key is 8 to 128 letters, digits, underscores or hyphens of your "
        "choice. The same key with the same body returns the existing operation; with another "
        "body it is refused with idempotency_conflict.",
    .examples = kSubmitExamples,
};

// The size range is the one transcribe checks before it sends anything; an empty file is refused
// there.
constinit const cli::Manual kTranscribeManual{
    .description =
        "Uploads the recording (1 byte to 25 MiB) as a form with the model ID, the project ID "
        "when given, and the file under its own name (without its directory). WAV files are "
        "charged by their length, by the started minute.",
    .examples = kTranscribeExamples,
};

// The order described, check first and create afterwards, is the one download follows. Keep both
// in step.
constinit const cli::Manual kDownloadManual{
    .description =
        "The request must have succeeded with a PNG result. The image is checked (PNG "
        "signature and the SHA-256 the service reported) before the new file is made, owner-"
        "only (mode 0600). Results are kept for 24 hours.",
    .examples = kDownloadExamples,
};

// The 2 seconds repeat kPollInterval. Failed and canceled share exit status 1 with a timeout, but
// only they print a record.
constinit const cli::Manual kWaitManual{
    .description =
        "Asks for the request every 2 seconds until it succeeded (exit status 0), failed or "
        "was canceled (the record is printed, exit status 1), or the time is up (exit status "
        "1). Waiting never cancels or resubmits the request.",
    .examples = kWaitExamples,
};

}  // namespace tavrin::cmd
