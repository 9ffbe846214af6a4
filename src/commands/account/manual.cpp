/*
 * Holds the manual pages of the account commands as constant data, with the example arrays defined
 * before the manuals that refer to them. The header has to be included here: its extern
 * declarations give these const objects external linkage.
 */
#include "commands/account/manual.hpp"

namespace tavrin::cmd {

namespace {

using cli::Example;

constexpr Example kGroupExamples[] = {
    {"List the accounts the key reaches, then act in the second one from now on.",
     "tavrin-ctl account list && tavrin-ctl account use 4102", true},
    {"Show the account chosen.", "tavrin-ctl account current"},
};

constexpr Example kCurrentExamples[] = {
    {"Print the account chosen; an empty line when none is, and requests then act in the "
     "key's first account.",
     "tavrin-ctl account current"},
    {"A flag or the environment outranks the saved choice for one run.",
     "TAVRIN_ACCOUNT_ID=4102 tavrin-ctl account current"},
};

// The initializers are positional: the empty braces stand for the example's files, so that the
// last value, exit status 1, lands in its place. The refusal leaves the saved choice alone because
// useAccount fails before it changes the store.
constexpr Example kUseExamples[] = {
    {"Act in account 4102 from now on; the ID is checked against the account listing first.",
     "tavrin-ctl account use 4102", true},
    {"An ID the key does not reach is refused (account is not accessible), with exit status 1, "
     "and the saved choice stays.",
     "tavrin-ctl account use 9999", true, {}, 1},
};

}  // namespace

constinit const cli::Manual kAccountGroupManual{
    .description =
        "Every request names the account it acts in with the account ID in effect: "
        "--account-id, then TAVRIN_ACCOUNT_ID, then the one account use saved in the "
        "configuration file. Without any, the service uses the key's first account.",
    .examples = kGroupExamples,
};

constinit const cli::Manual kAccountCurrentManual{
    .summary = "Print the account ID requests act in",
    .description = "Prints the account ID in effect (--account-id, then TAVRIN_ACCOUNT_ID, then "
                   "the configuration file) and a newline. It makes no request and needs no key.",
    .examples = kCurrentExamples,
};

// The promise about 7 and 7.0 rests on two places: readAccountIds keeps the number's text and
// useAccount compares strings. Parsing IDs as integers would make this page wrong.
constinit const cli::Manual kAccountUseManual{
    .summary = "Choose the account later requests act in",
    .description =
        "Asks the service for the accounts the key reaches; when ID is one of them, saves it "
        "as account_id in the configuration file and prints nothing. ID is compared exactly "
        "as written (7 is not 7.0). A run with --account-id or TAVRIN_ACCOUNT_ID still acts in "
        "that account.",
    .examples = kUseExamples,
};

}  // namespace tavrin::cmd
