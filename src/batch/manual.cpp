/*
 * Holds the text of tavrin-batch's four manual pages as constant data, with no code that runs.
 * Small tables of items come first, are gathered into sections and examples, and are tied together
 * by the four Manual objects at the end, so a table has to stand above whatever uses it. The texts
 * promise behaviour that lives elsewhere, such as the pacing in policy.cpp and the records of the
 * journal, and have to change along with it. Adjacent string literals are joined as they stand, so
 * a sentence that runs on needs its space inside the quotes.
 */
#include "batch/manual.hpp"

namespace tavrin::batch {

namespace {

using cli::Example;
using cli::ExampleFile;
using cli::ManualItem;
using cli::ManualSection;

constexpr ExampleFile kPrompts[] = {
    {"prompts.jsonl",
     "{\"model_id\": \"text-small\", \"input\": \"a haiku about tides\"}\n"
     "{\"model_id\": \"embed-small\", \"input\": [\"first passage\", \"second passage\"]}\n"
     "{\"model_id\": \"image-square\", \"input\": \"a lighthouse at dusk\"}\n"}};

// 0 and 2 both mean that every line ended, so nothing is left to resume; 1 and 3 tell the reader
// to run the same command again. Scripts branch on these numbers, so a changed meaning breaks them
// even when the wording still reads well.
constexpr ManualItem kExitStatus[] = {
    {"0", "Every line succeeded."},
    {"1",
     "The run could not proceed: a bad jobs file (its line number is named), a run "
     "directory of another jobs file or one holding files but no run, a run directory in "
     "use by another run, a symbolic link as the run directory or its images folder, a "
     "jobs file changed during the run, a write that failed (its cause is named), no key, "
     "or a flag error. What was done is kept: run the same command again to continue."},
    {"2", "Every line ended, and some failed, were canceled or were rejected."},
    {"3",
     "Lines remain: the --timeout passed, the run was interrupted (Ctrl-C or SIGTERM: nothing "
     "new is sent, requests in flight get five seconds), or the retries were spent. Run the "
     "same command again to continue."},
};

// The journal entry states the order that resuming rests on: the key is synced before its request
// goes out, so a run cut off in between sends the same key again.
constexpr ManualItem kFiles[] = {
    {"DIR/journal.jsonl",
     "The run's journal, appended to and synced before the requests it announces: the run "
     "record, then for each line its idempotency key, the operation the service made and "
     "how the line ended. It is what lets a second run resume without submitting anything "
     "twice; a directory made from another jobs file is refused."},
    {"DIR/results.jsonl",
     "One record per line, in input order, written once every line has ended; see RESULTS."},
    {"DIR/lock",
     "Held while a run goes on, with its process ID: a second run on the same directory is "
     "refused and names that process."},
    {"DIR/images/LINE.png",
     "With --download, the image of each image line, checked as tavrin-ctl requests download "
     "checks it (PNG signature, the service's SHA-256) and written as a new private file."},
};

// The member names and the quoted error codes are what a script matches on, so they have to stay
// letter for letter what the records hold. The ID is described as number or text because the
// journal keeps the form the service used: 1004 and "1004" are told apart.
constexpr ManualItem kResultMembers[] = {
    {"line", "The line's number in the jobs file, counting blank lines."},
    {"state",
     "succeeded, failed, canceled, or rejected: the service refused the request when it was "
     "submitted (an answer of 4xx other than 401 and 403), so no operation was made."},
    {"id",
     "The operation's ID, as a number or as text: whichever the service gave. Left out when "
     "no usable operation was named (rejected, or an answer that named none)."},
    {"error",
     "null when the line succeeded; otherwise an object with \"code\" and \"message\", and "
     "\"field\" where the service named the member at fault. For a refusal it is the "
     "service's own error record; for an operation that failed or was canceled the code is "
     "the one in its record (else the state); for what went wrong here the code is one of "
     "tavrin-batch's own: unusable_answer (an answer that is not JSON or names no valid "
     "operation ID), not_downloadable (with --download, a succeeded image whose record has "
     "no PNG content type or no lower-case SHA-256: \"request has no downloadable image\"), "
     "artifact_unverified (\"artifact integrity verification failed\": the image does not "
     "match the service's digest) and image_exists (DIR/images/LINE.png holds another file, "
     "which is left as it is). An artefact the service no longer has (404, 410) gives its "
     "error record. Each such line names its operation ID on standard error when one is "
     "known."},
    {"image", "With --download, the image's file under DIR: images/LINE.png."},
    {"operation", "The service's last record of the operation, as it sent it."},
};

// Each section is a heading, an opening text and, where there is one, a table of items. EXIT
// STATUS leaves its text empty since the table says it all, and ENVIRONMENT has no table.
constexpr ManualSection kBatchSections[] = {
    {"ENVIRONMENT",
     "The same as tavrin-ctl(1): TAVRIN_API_KEY, TAVRIN_TOKEN, TAVRIN_API_URL, "
     "TAVRIN_ACCOUNT_ID, the proxy variables, SSL_CERT_FILE, SSL_CERT_DIR and HOME, with "
     "the same precedence."},
    {"FILES",
     "The configuration file of tavrin-ctl(1) (~/.tavrin-ctl.yaml, or --config), and in the "
     "run directory DIR:",
     kFiles},
    {"RESULTS",
     "DIR/results.jsonl holds one JSON object per line of the jobs file, such as "
     "{\"line\":3,\"state\":\"failed\",\"id\":1004,\"error\":{\"code\":\"model_error\","
     "\"message\":\"the operation failed: model_error\"},\"operation\":{...}}, with the "
     "members:",
     kResultMembers},
    {"EXIT STATUS", "", kExitStatus},
};

// The second example counts the run1 directory that the first one makes, so the two go together
// and in this order.
constexpr Example kBatchExamples[] = {
    {"Run every line of prompts.jsonl, downloading the images into run1/images.",
     "tavrin-batch run prompts.jsonl --dir run1 --download", true, kPrompts},
    {"Count what the run has done so far, without any request.", "tavrin-batch status run1"},
};

// The second command repeats the first to the letter, since resuming needs the same directory and
// the same jobs file. The third uses run2, which keeps it a fresh run rather than a continuation
// of the first two.
constexpr Example kRunExamples[] = {
    {"Run every line, at most 4 requests in flight.",
     "tavrin-batch run prompts.jsonl --dir run1 --parallel 4", true, kPrompts},
    {"Run the same command again: finished lines are left alone and nothing is sent twice.",
     "tavrin-batch run prompts.jsonl --dir run1 --parallel 4", true, kPrompts},
    {"Give up after ten minutes, leaving running operations running; exit status 3 then "
     "says lines remain.",
     "tavrin-batch run prompts.jsonl --dir run2 --timeout 10m --download", true, kPrompts},
};

// The first command discards what run prints because run ends with the same line of counts, which
// would otherwise show twice. With && the count is taken only after exit status 0; a run ending in
// 2 or 3 would skip it. The closing 1 of the second example is the exit status its sentence names.
constexpr Example kStatusExamples[] = {
    {"Run a file, then count its lines by state from the journal.",
     "tavrin-batch run prompts.jsonl --dir run1 >/dev/null && tavrin-batch status run1", true,
     kPrompts},
    {"A directory without a run is refused with exit status 1.",
     "tavrin-batch status empty",
     false,
     {},
     1},
};

// The sed command cuts the first line up to its last space, so "name 1.2.3" would leave "1.2.3".
// It relies on the version being the last word of the first line.
constexpr Example kVersionExamples[] = {
    {"Print the version, the commit and the build date, as tavrin-ctl version does.",
     "tavrin-batch version"},
    {"Keep only the version number, for a script.", "tavrin-batch version | sed -n '1s/.* //p'"},
};

constexpr std::string_view kSeeAlso[] = {"tavrin-ctl(1)", "tavrin-sandbox(1)"};

}  // namespace

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to its file. constinit has it built at compile time, so no other
// static initialiser can see it half made.
constinit const cli::Manual kBatchManual{
    .sections = kBatchSections,
    .examples = kBatchExamples,
    .seeAlso = kSeeAlso,
};

// The numbers here repeat limits kept in code. The rule for a 429, or a 503 with Retry-After, is
// the one backpressure() tests, and the halving is done in RoutePace::onPushedBack.
constinit const cli::Manual kRunManual{
    .description =
        "Each line is a body of tavrin-ctl requests submit, at most 64 KiB: see "
        "tavrin-ctl-requests-submit(1) for its members. A bad line is named by its number. "
        "Each line's idempotency key comes from a random "
        "run identifier, its line number and its content, and is in the journal before its "
        "request goes out. Submissions and polls each keep one pace shared by every line: a "
        "429, or a 503 with Retry-After (seconds or an HTTP date, at most an hour), holds the "
        "route until then and halves its rate of sending, which grows back slowly; without "
        "Retry-After the route backs off, doubling. Rate limits never spend a line's attempts, "
        "so only --timeout, Ctrl-C or SIGTERM ends such a wait; other failures are tried at "
        "most 8 times per request. A wait over a minute is announced on standard error. The "
        "counts are printed as one JSON line at the end: lines, pending, running, succeeded, "
        "failed, rejected and complete. DIR and DIR/images are never taken through a symbolic "
        "link, a directory holding files but no run is refused, and only one run at a time may "
        "use DIR.",
    .examples = kRunExamples,
};

// The quoted refusal is part of what users search for, so it has to match the message word for
// word.
constinit const cli::Manual kStatusManual{
    .description =
        "Prints the same JSON line of counts as run, read from DIR's journal. A "
        "directory that holds no run is refused: \"not a run directory: DIR\".",
    .examples = kStatusExamples,
};

// The order of the three lines matters to the sed example above, which reads the version from the
// first.
constinit const cli::Manual kVersionManual{
    .description = "Prints three lines in the form of tavrin-ctl version: the version, the commit "
                   "and the build date. It reads no settings and sends no request.",
    .examples = kVersionExamples,
};

}  // namespace tavrin::batch
