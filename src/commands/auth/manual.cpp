/*
 * Holds the manual pages of the auth group, login and logout as constant data, each page pointing
 * at its array of examples. The texts describe what auth.cpp and SettingsClients::config() do, so
 * a change of behaviour there needs a change here.
 */
#include "commands/auth/manual.hpp"

namespace tavrin::cmd {

namespace {

using cli::Example;

// The flag after the command is true in the entries whose command reaches the service.
constexpr Example kGroupExamples[] = {
    {"Save the key kept in key.txt, then check it.",
     "tavrin-ctl auth login --token-stdin < key.txt && tavrin-ctl auth status", true},
};

// The last entry fails on purpose: its flag is false, since login returns before any request, and
// the closing 1 is the exit status its text names.
constexpr Example kLoginExamples[] = {
    {"Save the key kept in key.txt (a file only you can read). The key is checked with the "
     "service before it is saved.",
     "tavrin-ctl auth login --token-stdin < key.txt", true},
    {"Keep the settings of another service apart in a file of their own.",
     "tavrin-ctl --config work.yaml auth login --token-stdin < key.txt", true},
    {"Without --token-stdin nothing is read and the exit status is 1: the key never goes on "
     "the command line.",
     "tavrin-ctl auth login", false, {}, 1},
};

constexpr Example kLogoutExamples[] = {
    {"Remove the saved key. It makes no request.", "tavrin-ctl auth logout"},
};

}  // namespace

constinit const cli::Manual kAuthGroupManual{
    .description =
        "A customer API key comes from the Corvane Console. The key in effect is "
        "TAVRIN_API_KEY, then the key auth login saved in the configuration file, then "
        "TAVRIN_TOKEN.",
    .examples = kGroupExamples,
};

// 8192 repeats keyLimit in auth.cpp, and the listing of accounts is the GET that login sends.
constinit const cli::Manual kAuthLoginManual{
    .description =
        "Reads the key from standard input (at most 8192 bytes; white space around it is "
        "dropped), checks it by listing the accounts it reaches, and saves it as api_key in the "
        "configuration file, which is written owner-only (mode 0600). Global flags given on the "
        "same line, such as --api-url, are saved with it. An exported TAVRIN_API_KEY still "
        "outranks the saved key.",
    .examples = kLoginExamples,
};

// Carries a summary because authLogoutCommand gives its command no short text.
constinit const cli::Manual kAuthLogoutManual{
    .summary = "Remove the saved API key",
    .description =
        "Saves api_key and token as empty texts in the configuration file (creating it if "
        "there is none) and prints a reminder. A key exported in TAVRIN_API_KEY or "
        "TAVRIN_TOKEN is still used until it is unset.",
    .examples = kLogoutExamples,
};

}  // namespace tavrin::cmd
