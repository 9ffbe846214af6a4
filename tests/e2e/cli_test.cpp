// What users meet before any request: help, usage, argument and flag errors,
// the output check, suggestions and the version.

#include <gtest/gtest.h>

#include "core/build_info.hpp"
#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

// Adds nothing to the fixture; it only gives the tests below their suite name.
class Cli : public ToolTest {};

// The last entry ends with a single line break, so the root help test adds another before "Flags:"
// to get the blank line between the sections.
const std::string kRootCommands =
    "Available Commands:\n"
    "  account     Select account context\n"
    "  accounts    List accessible accounts\n"
    "  auth        Customer API key authentication\n"
    "  billing     Wallet and usage ledger\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  docs        AI document service\n"
    "  gpu         GPU marketplace and rentals\n"
    "  help        Help about any command\n"
    "  models      Managed AI availability and pricing\n"
    "  projects    Manage projects\n"
    "  requests    Submit and inspect managed AI operations\n"
    "  services    Manage services\n"
    "  ssh_keys    Manage ssh_keys\n"
    "  version     Print the version number of tavrin-ctl\n";

// Closes the help of groups and leaf commands. Whole screens are compared, so a changed default or
// description in the tool has to be changed here too. The root's own help lists these flags under
// "Flags:" instead.
const std::string kGlobalFlags =
    "Global Flags:\n"
    "      --account-id string   Account ID to use\n"
    "      --api-url string      API base URL (default \"https://console.corvane.cloud/api/v1\")\n"
    "      --config string       config file (default is $HOME/.tavrin-ctl.yaml)\n"
    "      --debug               Enable debug output\n"
    "      --output string       Output format (json) (default \"json\")\n";

// Loading the settings fails when no home directory is known, so status 0 with HOME unset shows
// that the screen is printed without them.
TEST_F(Cli, RootHelpThreeWaysWithoutReadingConfiguration) {
    const EnvVars noHome = {{"HOME", std::nullopt}};
    const auto bare = run({}, noHome);
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.err, "");
    // The space before the first line break is part of the expected output.
    EXPECT_TRUE(
        bare.out.starts_with("tavrin-ctl is a CLI tool to manage high-performance GPU compute, \n"
                             "projects, SSH keys, and AI document services on Corvane.\n\n"))
        << bare.out;
    // One search over the joined text also checks the order: the last example, the usage line, the
    // command list and the flags heading must follow each other with nothing in between.
    EXPECT_NE(bare.out.find("  tavrin-ctl gpu provision --body-file rental.json\n\nUsage:\n"
                            "  tavrin-ctl [command]\n\n" +
                            kRootCommands + "\nFlags:\n"),
              std::string::npos)
        << bare.out;
    EXPECT_TRUE(bare.out.ends_with(
        "  -h, --help                help for tavrin-ctl\n"
        "      --output string       Output format (json) (default \"json\")\n\n"
        "Use \"tavrin-ctl [command] --help\" for more information about a command.\n"));
    EXPECT_EQ(run({"--help"}, noHome).out, bare.out);
    // The word "help" is a command and goes through the output check, unlike the flag, so it runs
    // here without the missing HOME.
    EXPECT_EQ(run({"help"}).out, bare.out);
}

TEST_F(Cli, LeafAndGroupHelp) {
    // An unsupported output format and a missing home would each stop an ordinary command. The
    // help flag has to get past both.
    auto r = run({"gpu", "show", "--help"}, {{"TAVRIN_OUTPUT", "yaml"}, {"HOME", std::nullopt}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Show rental status\n\nUsage:\n  tavrin-ctl gpu show ID [flags]\n\n"
              "Flags:\n  -h, --help   help for show\n\n" +
                  kGlobalFlags);
    // The same screen through the help command, this time in an environment that lets commands
    // run.
    EXPECT_EQ(run({"help", "gpu", "show"}).out, r.out);

    // A group named alone is a request for its help, not an error, hence status 0.
    r = run({"projects"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Manage projects\n\nUsage:\n  tavrin-ctl projects [command]\n\n"
              "Aliases:\n  projects, project\n\n"
              "Available Commands:\n"
              "  archive     Archive a project\n"
              "  create      Create one resource\n"
              "  list        List projects\n"
              "  show        Show one resource\n"
              "  update      Update a project\n\n"
              "Flags:\n  -h, --help   help for projects\n\n" +
                  kGlobalFlags +
                  "\nUse \"tavrin-ctl projects [command] --help\" for more information about a "
                  "command.\n");
    // The alias has to give the same bytes, so the usage lines name "projects" even when "project"
    // was typed.
    EXPECT_EQ(run({"project", "--help"}).out, r.out);
    // Help asked for beside a word that names no subcommand, or that word
    // after "--", still shows the group's help.
    EXPECT_EQ(run({"projects", "delete", "--help"}).out, r.out);
    EXPECT_EQ(run({"projects", "--", "delete"}).out, r.out);
    // The help command falls back to the deepest command it can match, here the group. Only when
    // not even the first word matches does it report an unknown topic, as
    // HelpTopicThatNamesNothing checks.
    EXPECT_EQ(run({"help", "projects", "delete"}).out, r.out);
}

// A group followed by a word that names none of its subcommands fails as the
// root does for an unknown first word, so a script never takes a mistyped
// command for a done one; nothing is read or checked first.
TEST_F(Cli, UnknownGroupWordFailsLikeTheRoot) {
    // The message is held without its "Error: " prefix. The group is the name expected in the
    // usage hint, which for the alias "project" is still "projects".
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string group;
    };
    // "SHO" brings up "show", so suggestions ignore case, and the 7 before it is taken as the
    // value of --account-id. A word with nothing close to it, such as "delete", gets no suggestion
    // list. In the "services" case the message is about the word, not about --body-file.
    const std::vector<Case> cases = {
        {{"gpu", "lsit"},
         "unknown command \"lsit\" for \"tavrin-ctl gpu\"\n\nDid you mean this?\n\tlist\n",
         "gpu"},
        {{"gpu", "--debug", "--account-id", "7", "SHO"},
         "unknown command \"SHO\" for \"tavrin-ctl gpu\"\n\nDid you mean this?\n\tshow\n",
         "gpu"},
        {{"projects", "delete", "1"},
         "unknown command \"delete\" for \"tavrin-ctl projects\"",
         "projects"},
        {{"project", "delete", "1"},
         "unknown command \"delete\" for \"tavrin-ctl projects\"",
         "projects"},
        {{"services", "create", "--body-file", "b.json"},
         "unknown command \"create\" for \"tavrin-ctl services\"",
         "services"},
        {{"completion", "bsh"},
         "unknown command \"bsh\" for \"tavrin-ctl completion\"\n\nDid you mean "
         "this?\n\tbash\n\tzsh\n\tfish\n",
         "completion"},
        // "--help" here is the account id, not a request for help.
        {{"gpu", "--account-id", "--help", "lsit"},
         "unknown command \"lsit\" for \"tavrin-ctl gpu\"\n\nDid you mean this?\n\tlist\n",
         "gpu"},
    };
    // Either setting would cause an error of its own if the settings were loaded or the output
    // format checked, so the exact text below shows that the unknown word is reported first.
    const EnvVars unusable = {{"HOME", std::nullopt}, {"TAVRIN_OUTPUT", "yaml"}};
    for (const auto& c : cases) {
        const auto r = run(c.args, unusable);
        // Labels a failure with the second argument, so each case needs at least two.
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message is expected twice, after "Error: " and again at the end. One with
        // suggestions already ends in a line break, so the next break leaves a blank line before
        // "Run"; for "delete" that break merely ends the line.
        EXPECT_EQ(r.err, "Error: " + c.message + "\nRun 'tavrin-ctl " + c.group +
                             " --help' for usage.\n" + c.message + "\n");
    }

    // Help asked for in any form the flag parser takes still shows it.
    const auto screen = run({"gpu", "--help"}, unusable);
    // Stops the test on failure, because the comparisons below use this screen as their reference.
    ASSERT_EQ(screen.status, 0);
    ASSERT_NE(screen.out.find("Usage:\n  tavrin-ctl gpu [command]\n"), std::string::npos)
        << screen.out;
    for (const auto& args : {std::vector<std::string>{"gpu", "lsit", "--help=true"},
                             std::vector<std::string>{"gpu", "lsit", "-h=true"}}) {
        const auto r = run(args, unusable);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, screen.out);
        EXPECT_EQ(r.err, "");
    }
    // Covers all the runs above: neither the failures nor the help screens may send a request.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Cli, WaitAndCompletionScreens) {
    // A command's own flags are aligned among themselves, so the longer --timeout entry moves the
    // text of --help to the right, while the global flags keep their own column.
    auto r = run({"requests", "wait", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Wait for an operation without resubmitting it\n\nUsage:\n"
              "  tavrin-ctl requests wait ID [flags]\n\n"
              "Flags:\n"
              "  -h, --help               help for wait\n"
              "      --timeout duration   Maximum wait; timeout does not cancel or resubmit the "
              "operation (default 10m0s)\n\n" +
                  kGlobalFlags);

    r = run({"completion"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Generate the autocompletion script for tavrin-ctl for the specified shell.\n"
              "See each sub-command's help for details on how to use the generated script.\n\n"
              "Usage:\n  tavrin-ctl completion [command]\n\n"
              "Available Commands:\n"
              "  bash        Generate the autocompletion script for bash\n"
              "  fish        Generate the autocompletion script for fish\n"
              "  powershell  Generate the autocompletion script for powershell\n"
              "  zsh         Generate the autocompletion script for zsh\n\n"
              "Flags:\n  -h, --help   help for completion\n\n" +
                  kGlobalFlags +
                  "\nUse \"tavrin-ctl completion [command] --help\" for more information about a "
                  "command.\n");

    r = run({"completion", "bash", "--help"});
    EXPECT_EQ(r.out,
              "Generate the autocompletion script for bash\n\nUsage:\n"
              "  tavrin-ctl completion bash [flags]\n\n"
              "Flags:\n"
              "  -h, --help              help for bash\n"
              "      --no-descriptions   disable completion descriptions\n\n" +
                  kGlobalFlags);

    // Only the first line of the script is checked, so its body can change without touching this
    // test.
    r = run({"completion", "bash", "--no-descriptions"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("# bash completion for tavrin-ctl\n")) << r.out;
    // A surplus word after a shell name is reported as an unknown command, not as a wrong argument
    // count as for "gpu show".
    expectReported(run({"completion", "bash", "extra"}),
                   "unknown command \"extra\" for \"tavrin-ctl completion bash\"",
                   "tavrin-ctl completion bash [flags]");
}

TEST_F(Cli, UnknownWordsAndFlags) {
    auto r = run({"acount"});
    // Both near names are expected, one to a line. The closing line break is part of the message,
    // so it appears in both copies.
    const std::string msg =
        "unknown command \"acount\" for \"tavrin-ctl\"\n\nDid you mean "
        "this?\n\taccount\n\taccounts\n";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'tavrin-ctl --help' for usage.\n" + msg + "\n");

    // With no name close enough, the suggestion part is missing altogether, and so is the blank
    // line before "Run".
    r = run({"zzzz"});
    EXPECT_EQ(r.err,
              "Error: unknown command \"zzzz\" for \"tavrin-ctl\"\n"
              "Run 'tavrin-ctl --help' for usage.\n"
              "unknown command \"zzzz\" for \"tavrin-ctl\"\n");

    // The version is a command only. An unknown flag prints the usage after the error line, where
    // an unknown word prints just the hint to run --help, and the message is repeated at the end.
    r = run({"--version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error: unknown flag: --version\nUsage:\n  tavrin-ctl [command]\n"));
    EXPECT_TRUE(r.err.ends_with("\n\nunknown flag: --version\n"));

    // Mistakes in arguments and flags show the usage line of the command that was reached, not
    // that of the root.
    r = run({"gpu", "show"});
    expectReported(r, "accepts 1 arg(s), received 0", "tavrin-ctl gpu show ID [flags]");
    r = run({"gpu", "action", "1", "2", "3"});
    expectReported(r, "accepts 2 arg(s), received 3", "tavrin-ctl gpu action ID ACTION [flags]");
    // A switch accepts a value after "=", but it must be a truth value.
    r = run({"projects", "archive", "p1", "--dry-run=maybe"});
    expectReported(r, "invalid argument \"maybe\" for \"--dry-run\" flag: expected true or false",
                   "tavrin-ctl projects archive ID [flags]");
    r = run({"accounts", "--api-url"});
    expectReported(r, "flag needs an argument: --api-url", "tavrin-ctl accounts [flags]");
    r = run({"accounts", "-x"});
    expectReported(r, "unknown shorthand flag: 'x' in -x", "tavrin-ctl accounts [flags]");
    // Checked before the server gets its default answer, since the last run below is meant to
    // reach it.
    EXPECT_EQ(server.requestCount(), 0u);

    // Flags go anywhere, and "--" ends them.
    server.setDefault(Answer(200, "{}"));
    // The flag and its value "a1" come before the command and must not be mistaken for it. Without
    // "--", "-5" would be read as a shorthand flag; after it, it is the ID and arrives unchanged
    // at the end of the request path.
    r = run({"--account-id", "a1", "gpu", "show", "--", "-5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().target, "/api/v1/gpu/instances/-5");
}

// An unknown topic is not a failure: the status is 0, though the notice and the root usage go to
// the error stream and the output stays empty. Each word asked for is quoted separately.
TEST_F(Cli, HelpTopicThatNamesNothing) {
    auto r = run({"help", "nosuch", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("Unknown help topic [`nosuch` `x`]\nUsage:\n  tavrin-ctl [command]\n"))
        << r.err;
}

// The help command and the completion request are held to the check as well. "gpu show --help" is
// not, as LeafAndGroupHelp shows.
TEST_F(Cli, OutputCheckRunsBeforeEveryRunnableCommand) {
    const EnvVars yaml = {{"TAVRIN_OUTPUT", "yaml"}};
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"version"}, {"accounts"}, {"help", "gpu", "show"}, {"__complete", "gpu", ""}}) {
        const auto r = run(args, yaml);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_TRUE(r.err.starts_with("Error: supported output format is json\nUsage:\n")) << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
    // The typed flag outranks the environment variable, so the unsupported "yaml" is not seen.
    EXPECT_EQ(run({"version", "--output", "json"}, yaml).status, 0);
    // The format name is compared with case, so "JSON" is refused.
    EXPECT_EQ(run({"version", "--output", "JSON"}).status, 1);
    // An empty variable counts as unset, which leaves the default "json" in effect.
    EXPECT_EQ(run({"version"}, {{"TAVRIN_OUTPUT", ""}}).status, 0);
    EXPECT_EQ(server.requestCount(), 0u);
}

// Unlike "gpu show", this command puts no limit on its arguments.
TEST_F(Cli, VersionIgnoresExtraWords) {
    const auto r = run({"version", "extra", "words"});
    EXPECT_EQ(r.status, 0);
    // The number comes from the build constant, so a new version needs no change here. The commit
    // and the build date differ between builds, so only their labels are checked.
    EXPECT_TRUE(
        r.out.starts_with("tavrin-ctl version " + std::string(build::Version) + "\ncommit: "))
        << r.out;
    EXPECT_NE(r.out.find("\nbuild date: "), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, MissingHomeIsReportedOnceWithoutUsage) {
    // The completion request, too, loads the settings before anything else.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"gpu", "show"}, {"__complete", ""}, {"__completeNoDesc", "gpu", "l"}}) {
        // The unsupported format is set as well, and "gpu show" lacks its ID. That only the home
        // error appears shows that the settings are loaded before either of these is reported.
        const auto r = run(args, {{"HOME", std::nullopt}, {"TAVRIN_OUTPUT", "yaml"}});
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // Comparing the whole text is what rules out a second copy of the message and a usage
        // hint, both of which other errors print.
        EXPECT_EQ(r.err, "Error: $HOME is not defined\n") << args[0];
    }
}

}  // namespace
}  // namespace tavrin::test
