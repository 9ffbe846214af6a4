/*
 * Holds the manual pages of the command-line tool and of its sandbox as compile-time data. Item
 * tables, files and examples come first, sections refer to the tables, and the manuals at the end
 * gather sections, examples and cross-references, so what a page uses must be defined above it. No
 * code here checks the text against the program: option names, limits, defaults and messages are
 * repeated by hand, and a change of behaviour elsewhere needs the matching change here.
 */
#include "commands/app/root_manual.hpp"

namespace tavrin::cmd {

namespace {

using cli::Example;
using cli::ExampleFile;
using cli::ManualItem;
using cli::ManualSection;

// Pairs of a name and its text; a pair of spellings, such as HTTPS_PROXY and https_proxy, shares
// one entry. The two keys are separate settings, which matters for precedence: with an api_key in
// the configuration file and TAVRIN_TOKEN in the environment, the text gives the file's key the
// win, although a variable outranks the file for one and the same setting.
constexpr ManualItem kEnvironment[] = {
    {"TAVRIN_API_KEY",
     "The customer API key. It outranks the key auth login saved; auth login and auth "
     "logout do not change it."},
    {"TAVRIN_TOKEN", "A key used only when no api_key is in effect, from TAVRIN_API_KEY or the "
                     "configuration file."},
    {"TAVRIN_API_URL",
     "The API base URL: an https URL without user name or password. A trailing /api/v1 may "
     "be left out; another path is kept, for a reverse proxy."},
    {"TAVRIN_ACCOUNT_ID", "The account every request acts in (the X-Account-ID header)."},
    {"TAVRIN_OUTPUT", "The output format; json is the only one, and anything else fails every "
                      "command that runs."},
    {"TAVRIN_DEBUG",
     "Saved as the debug setting by the commands that write the configuration file. It does "
     "not report the file read; only --debug does."},
    {"HTTPS_PROXY, https_proxy",
     "The proxy for the service's requests, the upper-case name first: "
     "http://HOST:PORT (also without the scheme), https://, socks5:// or socks5h://. "
     "Requests to localhost and to loopback addresses never use it."},
    {"NO_PROXY, no_proxy",
     "Hosts reached without the proxy, separated by commas: example.com (the domain and the "
     "names below it), .example.com or *.example.com (the names below it), IP addresses and "
     "CIDR ranges, each with an optional :PORT, and * for every host."},
    {"SSL_CERT_FILE",
     "A file of PEM certificates to trust instead of the system's, such as the ca.pem of "
     "tavrin-sandbox."},
    {"SSL_CERT_DIR", "A directory of hashed certificates to trust instead of the system's."},
    {"HOME", "Where the configuration file is looked for. Without it, and without --config, "
             "every command that runs fails. On Windows USERPROFILE takes its place."},
};

// The list of file names in the first entry is a search order, so it must not be sorted: .json is
// tried before .yaml, and the bare name comes last. Adjacent literals join into one text, and the
// "\n" pieces between them make the blank line that separates where settings are written from
// where they are read. JSON inside a .yaml file works because YAML reads it.
constexpr ManualItem kFiles[] = {
    {"~/.tavrin-ctl.yaml",
     "The configuration file auth login, auth logout and account use write, unless --config "
     "names another one. It is written as indented JSON (which YAML reads), owner-only (mode "
     "0600), through a new file in the same directory that then replaces it whole; a "
     "symbolic link in its place is refused. It holds every setting in effect when written: "
     "account_id, api_key, api_url, debug and output, and token after auth logout.\n"
     "\n"
     "Without --config, the first of ~/.tavrin-ctl.json, .toml, .yaml, .yml, .properties, "
     ".props, .prop, .hcl, .tfvars, .dotenv, .env and .ini, and last ~/.tavrin-ctl alone, is "
     "read, always as YAML. A missing, unreadable or broken file is skipped without a "
     "word; --debug names the file read."},
    {"--config FILE",
     "A file named with --config is read by its extension: .json, .toml, .yaml, .yml, and "
     ".env or .dotenv (KEY=value lines). Other extensions are accepted but not read. Keys "
     "are the settings' names in any letter case: api_key, token, api_url, account_id, "
     "output."},
};

// Matches runCommandLine, which returns 0 or 1 and no other value; a 255 from ssh therefore
// reaches the shell as 1. The repeated message is its default, ErrorEcho::Repeat, so changing that
// default changes this text too.
constexpr ManualItem kExitStatus[] = {
    {"0", "The command succeeded, or a help screen was shown."},
    {"1",
     "The command failed. The message is on standard error, after \"Error:\" and followed by "
     "the command's usage, then once more on a line of its own. For gpu connect, ssh ending "
     "with another status than 0 is such a failure (\"exit status 255\")."},
};

// A section is a title, a text and an optional item table; FILES and EXIT STATUS leave the text
// empty and consist of their table. The steps mention FILES by its title, so renaming that section
// means editing them as well. For the order of sources, take --account-id 4101 with
// TAVRIN_ACCOUNT_ID=4102: the run acts in 4101. With the flag gone and the variable set but empty,
// the configuration file decides.
constexpr ManualSection kRootSections[] = {
    {"GETTING STARTED",
     "1. Create a customer API key in the Corvane Console and put it in a file only you can "
     "read, key.txt say.\n"
     "\n"
     "2. Save it with \"tavrin-ctl auth login --token-stdin < key.txt\". The key is checked "
     "with the service, then saved in the configuration file (FILES). Scripts may export "
     "TAVRIN_API_KEY instead.\n"
     "\n"
     "3. Check it with \"tavrin-ctl auth status\", which lists the accounts the key reaches. "
     "To act in another one than the first, choose it with \"tavrin-ctl account use ID\".\n"
     "\n"
     "4. Make a first request, such as \"tavrin-ctl gpu offerings\". Every command prints "
     "the service's JSON answer on standard output, so jq(1) and scripts can read it. Commands "
     "that send a body read it from a JSON file given with --body-file; their pages show "
     "bodies the service takes, and --dry-run checks one without sending it.\n"
     "\n"
     "To try all of this without an account, start tavrin-sandbox(1) and point the tool at "
     "it."},
    {"ENVIRONMENT",
     "A setting is taken from, in this order: a flag typed on the command line, its TAVRIN_ "
     "variable, the configuration file, the flag's default. A variable that is set but empty "
     "counts as unset.",
     kEnvironment},
    {"FILES", "", kFiles},
    {"EXIT STATUS", "", kExitStatus},
};

// The name must equal the one after --body-file in the examples that list this file. The model,
// text-small, is one the sandbox holds.
constexpr ExampleFile kHaiku[] = {
    {"haiku.json", "{\"model_id\": \"text-small\", \"input\": \"Write a haiku about tides\"}\n"}};
// Named in kRentAndWait's first command; the offering and the template are both among those the
// sandbox page lists.
constexpr ExampleFile kRental[] = {
    {"rental.json", "{\"offering_id\": \"s16-1x\", \"template_id\": \"minimal\"}\n"}};

// A script to keep: the rental's ID taken from the answer, a wait that
// ends, and the ssh arguments as words a shell reads back.
constexpr std::string_view kRentAndWait =
    "id=$(tavrin-ctl gpu provision --body-file rental.json | jq -r .id) || exit 1\n"
    "for try in $(seq 150); do\n"
    "    status=$(tavrin-ctl gpu show \"$id\" | jq -r .status)\n"
    "    [ \"$status\" = running ] && break\n"
    "    sleep 2\n"
    "done\n"
    "[ \"$status\" = running ] || { echo \"rental $id is $status\" >&2; exit 1; }\n"
    "tavrin-ctl gpu connect \"$id\" --print | jq -r '@sh'";

// The order is a path for a new user: save a key, look around, check a body, send it, rent. The
// dry run and the submission share one body and one idempotency key, which is harmless because the
// dry run sends nothing. Its false is spelled out only to reach the fourth place, the files. "At
// most five minutes" is the script's 150 tries times 2 seconds of sleep, 300 seconds, so the
// numbers and the sentence must change together; the test after the loop tells a running rental
// from one that ran out of tries.
constexpr Example kRootExamples[] = {
    {"Save the key kept in key.txt, once it is checked with the service.",
     "tavrin-ctl auth login --token-stdin < key.txt", true},
    {"List the accounts the key reaches.", "tavrin-ctl auth status", true},
    {"List the GPU offerings.", "tavrin-ctl gpu offerings", true},
    {"Check a request locally; this needs no key and no network.",
     "tavrin-ctl requests submit --dry-run --body-file haiku.json --idempotency-key haiku-0001",
     false, kHaiku},
    {"Submit it, keep the ID of the operation it made, then wait for its result.",
     "id=$(tavrin-ctl requests submit --body-file haiku.json --idempotency-key haiku-0001 |\n"
     "    jq -r .id) &&\n"
     "tavrin-ctl requests wait \"$id\"",
     true, kHaiku},
    {"Rent a GPU, wait at most five minutes for it to run, then print the ssh command that "
     "reaches it.",
     kRentAndWait, true, kRental},
    {"Read the full help of a command.", "tavrin-ctl help gpu provision"},
};

// The number in parentheses is the manual section, 1 for user commands. The sandbox's own list
// points back here.
constexpr std::string_view kSeeAlso[] = {"tavrin-batch(1)", "tavrin-sandbox(1)"};

// The three things named are the three lines addVersionCommand prints, in that order.
constexpr Example kVersionExamples[] = {
    {"Print the version, the commit and the build date.", "tavrin-ctl version"},
};

// ------------------------------------------------------------- sandbox

constexpr ManualItem kSandboxOptions[] = {
    {"--port N", "The port on 127.0.0.1, 0 to 65535; 0 (the default) takes a free one."},
    {"--dir DIR",
     "Write ca.pem there and keep it, making the directory owner-only when it is missing. "
     "Without it a new temporary directory is used and removed when the sandbox stops."},
    {"--api-key KEY", "The one bearer key to accept; by default a new random one."},
    {"--quiet", "Do not log requests on standard error."},
    {"--scenario FILE", "Faults and timings to play, from a YAML or JSON file (SCENARIOS)."},
    {"--seed N",
     "The seed of the scenario's draws and the operations' times; by default the file's seed, "
     "else a random one, printed as \"seed: N\" so a run can be replayed."},
    {"--operation-seconds MIN..MAX",
     "Managed requests and rentals take that long in real time (drawn per operation, 0 to "
     "86400 seconds, or one number), instead of moving one state each time they are read."},
    {"--log FILE",
     "Append one JSON line per request to FILE: time, method, path, idempotency key, account, "
     "status sent, the fault applied and the managed request created."},
    {"--threads N", "Requests served at once, 1 to 1024 (default 64)."},
    {"--version",
     "Print the version, commit and build date, as tavrin-ctl version does, and exit."},
    {"-h, --help", "Print the options and the scenario format, and exit."},
};

// Unlike the tool, the sandbox sets wrong options apart from failures to start: --port 70000 is
// out of range and gives 2, while --port 8443 with that port taken gives 1.
constexpr ManualItem kSandboxExit[] = {
    {"0", "Stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP, or --help or --version."},
    {"1", "It could not start: no temporary directory, no certificate, the port taken, a "
          "broken scenario file."},
    {"2", "A wrong option; the usage follows the message."},
};

constexpr ManualSection kSandboxSections[] = {
    {"OPTIONS", "", kSandboxOptions},
    {"USING IT WITH TAVRIN-CTL",
     "Start it; it prints where it listens, the certificate authority to trust and the key "
     "it accepts, then the lines that point a shell at it:\n"
     "\n"
     "    $ tavrin-sandbox --port 8443\n"
     "    url: https://127.0.0.1:8443\n"
     "    ca: /tmp/tavrin-sandbox-Xy12Ab/ca.pem\n"
     "    api key: sk_sandbox_0f4c...\n"
     "    # To use it from a shell, paste these lines (...)\n"
     "    export SSL_CERT_FILE=/tmp/tavrin-sandbox-Xy12Ab/ca.pem\n"
     "    export TAVRIN_API_URL=https://127.0.0.1:8443\n"
     "    printf '%s\\n' sk_sandbox_0f4c... | tavrin-ctl auth login --token-stdin\n"
     "\n"
     "Pasted into another terminal, they trust its authority, send that shell's requests to "
     "it and save its key in ~/.tavrin-ctl.yaml. To keep your real settings apart instead, "
     "save the key and URL in a configuration file of their own:\n"
     "\n"
     "    export SSL_CERT_FILE=/tmp/tavrin-sandbox-Xy12Ab/ca.pem\n"
     "    echo sk_sandbox_0f4c... | tavrin-ctl --config sandbox.yaml \\\n"
     "        auth login --token-stdin --api-url https://127.0.0.1:8443\n"
     "    tavrin-ctl --config sandbox.yaml gpu offerings\n"
     "\n"
     "Scripts may export TAVRIN_API_URL and TAVRIN_API_KEY instead. GET /_sandbox/operations "
     "with the key lists every managed request created, with its idempotency key.\n"
     "\n"
     "By default every read moves an operation on, so waits end at once. To try requests "
     "wait, its status line, Ctrl-C and --timeout, make operations take real time:\n"
     "\n"
     "    $ tavrin-sandbox --operation-seconds 20..40\n"
     "\n"
     "and, in the shell the lines were pasted into:\n"
     "\n"
     "    id=$(tavrin-ctl requests submit --body-file prompt.json | jq -r .id)\n"
     "    tavrin-ctl requests wait \"$id\"    # Ctrl-C stops only the waiting"},
    {"WHAT IT HOLDS",
     "Everything is kept in memory and forgotten when it stops. The key grants two accounts, "
     "4101 with 250.00 USD and 4102 with 0.50 USD; without X-Account-ID the first is used. "
     "Each starts with a project, a document service (ai_documents) and an inference "
     "service: project 1 and services 301 and 302 in the first account. Offerings s16-1x, "
     "s24-1x and s80-8x; templates minimal, notebook and serving; models text-small, "
     "embed-small, image-square and whisper-tiny-en.\n"
     "\n"
     "A rental moves one state each time it is read (provisioning, booting, running), and so "
     "does a managed request (queued, running, succeeded); an input containing sandbox:fail "
     "ends failed. Image results are real PNG files. Every failure answers "
     "{\"error\":{\"code\":...,\"message\":...}}."},
    {"SCENARIOS",
     "A scenario file holds rules; each applies to the requests its route matches (all of "
     "them when it has none) while its window is open:\n"
     "\n"
     "    seed: 7\n"
     "    rules:\n"
     "      - route: POST /api/v1/managed_requests   # * one segment, ** the rest\n"
     "        from: 0.5          # seconds after start\n"
     "        for: 10            # seconds; default: until it stops\n"
     "        rate_limit: {per_second: 0.5, burst: 2}\n"
     "        latency: {min: 0.05, max: 0.3}\n"
     "        faults:\n"
     "          - {kind: status, status: 503, share: 0.2}\n"
     "          - {kind: drop, share: 0.05}\n"
     "          - {kind: reset, share: 0.05}\n"
     "          - {kind: truncate, share: 0.05}\n"
     "          - {kind: stall_headers, seconds: 5, share: 0.05}\n"
     "          - {kind: stall_body, seconds: 5, share: 0.05}\n"
     "\n"
     "A status fault or a drop comes before the request is served; a reset, a cut body or a "
     "stalled body after it. A rate-limited request gets 429 with Retry-After.\n"
     "\n"
     "Three scenarios are shipped: rate-limit-storm.yaml (every submission refused for 30 "
     "seconds, then limited), flaky-network.yaml (drops, resets, cut bodies and 503s) and "
     "slow-service.yaml (latency and stalls). They are installed in "
     "share/tavrin-sandbox/scenarios/ under the installation prefix, such as "
     "/usr/local/share/tavrin-sandbox/scenarios/ or ~/.local/share/tavrin-sandbox/scenarios/ "
     "(sandbox/scenarios/ in the source tree; tavrin-sandbox --help names the folder it was "
     "installed with). Windows count from the start, so at start the sandbox prints each "
     "rule with its window in seconds from that moment:\n"
     "\n"
     "    scenario: rate-limit-storm.yaml (windows in seconds from now)\n"
     "    rule 1: POST /api/v1/managed_requests, now to 30s: every request refused with 429\n"
     "    rule 2: POST /api/v1/managed_requests, from 30s on: rate limit 2/s, burst 5 (429 "
     "beyond)"},
    {"EXIT STATUS", "", kSandboxExit},
};

// Both commands end by themselves, where a plain start would keep serving until a signal. 70000 is
// above the 65535 that --port accepts; the empty braces fill the place of the files so that 2 is
// taken as the exit status.
constexpr Example kSandboxExamples[] = {
    {"Print the options, the scenario format and where the shipped scenarios are.",
     "tavrin-sandbox --help"},
    {"A wrong option ends it at once with exit status 2.", "tavrin-sandbox --port 70000", false,
     {}, 2},
};

// Counterpart of kSeeAlso: a renamed page has to be changed in both lists.
constexpr std::string_view kSandboxSeeAlso[] = {"tavrin-ctl(1)", "tavrin-batch(1)"};

// The root's help text, shown above its command list.
constexpr std::string_view kRootLong =
    "tavrin-ctl is a CLI tool to manage high-performance GPU compute, \n"
    "projects, SSH keys, and AI document services on Corvane.\n"
    "\n"
    "To get started, you'll need an API key from the Corvane Console.\n"
    "You can set your API key in one of the following ways:\n"
    "  1. Run 'tavrin-ctl auth login --token-stdin' with your key on standard input.\n"
    "  2. Set the TAVRIN_API_KEY environment variable.\n"
    "  3. Use the --config flag to point to a configuration file containing your key.\n"
    "\n"
    "Example workflows:\n"
    "  # Authenticate\n"
    "  tavrin-ctl auth login --token-stdin\n"
    "\n"
    "  # List available GPU offerings\n"
    "  tavrin-ctl gpu offerings\n"
    "\n"
    "  # Create a new project\n"
    "  tavrin-ctl projects create --body-file project.json\n"
    "\n"
    "  # Provision a GPU instance\n"
    "  tavrin-ctl gpu provision --body-file rental.json";

}  // namespace

// Sets neither summary nor description; the introduction comes from longText. Designated
// initializers must follow the order in which cli::Manual declares its members, so a new one
// cannot simply be appended. constinit makes the compiler reject an initializer that would need to
// run at start-up, which keeps the page usable from any other static object's constructor.
constinit const cli::Manual kRootManual{
    .sections = kRootSections,
    .examples = kRootExamples,
    .seeAlso = kSeeAlso,
    .longText = kRootLong,
};

// Gives examples alone and leaves the other members at their defaults; the command's one-line text
// is the one passed in addVersionCommand.
constinit const cli::Manual kVersionManual{.examples = kVersionExamples};

// Lists the options in the order of kSandboxOptions, leaving out --help, so a new option belongs
// in both. The space that ends the first literal is needed: the two are joined as they stand, and
// without it "[--scenario FILE]" would run into "[--seed N]".
constinit const std::string_view kSandboxSynopsis =
    "tavrin-sandbox [--port N] [--dir DIR] [--api-key KEY] [--quiet] [--scenario FILE] "
    "[--seed N] [--operation-seconds MIN..MAX] [--log FILE] [--threads N] [--version]";

// The claims here lean on the sections: one accepted key is what --api-key sets, and the faults
// made on purpose are those described under SCENARIOS. The exit statuses sit in their own section,
// as on the tool's page.
constinit const cli::Manual kSandboxManual{
    .summary = "local stand-in for the Corvane customer API",
    .description =
        "tavrin-sandbox serves the customer API over HTTPS on 127.0.0.1 only, so that "
        "tavrin-ctl(1) and tavrin-batch(1) can be tried, taught and tested without an account "
        "or a charge. It makes a throwaway certificate authority when it starts and accepts "
        "one API key. A scenario file makes it fail, stall and rate-limit on purpose.",
    .sections = kSandboxSections,
    .examples = kSandboxExamples,
    .seeAlso = kSandboxSeeAlso,
};

}  // namespace tavrin::cmd
