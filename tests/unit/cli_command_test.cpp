/*
 * Runs lists of words through a small command tree, with string streams in place of the console,
 * and checks what ran, what was printed and what the flags hold afterwards. `Tree` builds the
 * commands and passes `execute` a logging initializer. The initializer, the pre-run check and the
 * leaves append to one log, so comparing it shows which stages were reached and in what order.
 * `Tree` does not clear its log or streams between runs, so table tests build a fresh one for each
 * row, and tests that reuse a tree have to allow for what earlier runs left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "cli/command.hpp"
#include "platform/platform.hpp"

namespace tavrin::cli {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// A small tree shaped like the real one: persistent root flags and a pre-run
// check, a group with an alias, exact-count and no-argument leaves, a hidden
// command. Every run operation logs its path and arguments.
struct Tree {
    std::unique_ptr<Command> root = std::make_unique<Command>("tavrin-ctl", "Manage things");
    // Handles to flags inside `root`, set by the constructor, so that a test can read the parsed
    // value and `changed` after a run. They own nothing.
    Flag* output = nullptr;
    Flag* debug = nullptr;
    Flag* bodyFile = nullptr;
    Flag* timeout = nullptr;
    // Entries stand in the order the stages were reached: a full run of `projects show 42` leaves
    // `init`, `pre` and `tavrin-ctl projects show [42]`. After several runs of one tree, the
    // latest command is in `log.back()`.
    Words log;
    std::stringstream in, out, err;

    // The callbacks set here and in `leaf` capture `this`, so a `Tree` must stay where it was
    // built; after a move they would still log to the old object.
    Tree() {
        // The trailing blanks and newline are deliberate input: the expected root screen in
        // `ScreenLayout` has them trimmed, with exactly one empty line before `Usage:`.
        root->longText = "Tavrin manages things.\n\nSecond paragraph.  \n";
        // The final `true` makes a flag persistent: subcommands accept it and list it under Global
        // Flags, while `body-file` and `timeout`, added without it, belong to their own command.
        // No pointer to `config` is kept, since the tests use it just as a flag that consumes a
        // word and never read its value.
        root->addStringFlag("config", "", "config file", true);
        output = root->addStringFlag("output", "json", "Output format (json)", true);
        debug = root->addBoolFlag("debug", "Enable debug output", true);
        root->persistentPreRun = [this](const Invocation&, const Words&) -> Status {
            // Logged before the check, so a refused format still leaves `pre` behind and can be
            // told from a failure in an earlier stage. The default `json` passes, so cases may
            // leave `--output` out.
            log.push_back("pre");
            if (output->text != "json") {
                return fail("supported output format is json");
            }
            return {};
        };

        auto& account =
            root->addCommand(std::make_unique<Command>("account", "Select account context"));
        leaf(account, "list", "List accessible accounts", ArgsRule::exact(0));
        // `none()` and `exact(0)` both refuse arguments but word it differently: here an extra
        // word is reported as an unknown command, under `accounts` as "accepts 0 arg(s), received
        // 1". The empty description is there for the help listing, which must still print the
        // padded name.
        leaf(account, "current", "", ArgsRule::none());
        // Differs from the group `account` by one letter, so that the mistyped `acount` has two
        // suggestions to offer.
        leaf(*root, "accounts", "List accessible accounts", ArgsRule::exact(0));

        auto& projects = root->addCommand(std::make_unique<Command>("projects", "Manage projects"));
        projects.aliases = {"project"};
        leaf(projects, "list", "List projects", ArgsRule::exact(0));
        auto& show = leaf(projects, "show ID", "Show one resource", ArgsRule::exact(1));
        bodyFile = show.addStringFlag("body-file", "", "JSON body file");
        bodyFile->shorthand = 'f';
        // Hidden, yet its 18-character name still widens the name column of the group's listing,
        // which is why `list` and `show` are padded further there than the names under `account`.
        leaf(projects, "reindex-everything", "Hidden maintenance", ArgsRule::any()).hidden = true;

        auto& wait = leaf(*root, "wait ID", "Wait for an operation", ArgsRule::exact(1));
        timeout = wait.addDurationFlag("timeout", 10min, "maximum time to wait");
        leaf(*root, "secret", "Not listed", ArgsRule::any()).hidden = true;
        leaf(*root, "version", "Print the version number", ArgsRule::any());
    }

    // Adds a command that does nothing but log, and returns it so the caller can add flags or hide
    // it. Tests also call it from `addCommandsLater` callbacks, so it must work for a parent
    // outside the constructor's tree.
    Command& leaf(Command& parent, std::string use, std::string shortText, ArgsRule rule) {
        auto& c =
            parent.addCommand(std::make_unique<Command>(std::move(use), std::move(shortText)));
        c.args = rule;
        c.run = [this](const Invocation& run, const Words& args) -> Status {
            // The path is taken from the command that was found, not from the typed words, so the
            // alias `project` is logged as `projects`. Arguments are joined by commas: none gives
            // `[]`, and an empty word followed by `a` gives `[,a]`.
            std::string entry = run.command().commandPath() + " [";
            for (std::size_t i = 0; i < args.size(); ++i) {
                entry += (i == 0 ? "" : ",") + args[i];
            }
            log.push_back(entry + "]");
            return {};
        };
        return c;
    }

    // The cases below pin the order of stages: flags are parsed, the initializer logs `init`, the
    // argument rule is checked, the pre-run check logs `pre`, and then the command runs. A help
    // switch ends the run before `init`.
    Status run(const Words& args) {
        return execute(*root, args, {&in, &out, &err}, {[this](const Invocation&) -> Status {
            log.push_back("init");
            return {};
        }});
    }
};

TEST(CliFind, WalksNamesAndAliasesSkippingFlagsAndTheirValues) {
    struct Case {
        Words args;
        std::string ran;
    };
    // Finding the command has to know which flags take a value. In `--config projects version` the
    // word `projects` is the value, so `version` runs at the root. In `projects --body-file show
    // show 7` the first `show` is the value and the second names the command. Only the words that
    // named the command are removed from the arguments: `version version` keeps the second one,
    // and the empty word before `version` stays as an argument.
    const Case cases[] = {
        {{"projects", "show", "42"}, "tavrin-ctl projects show [42]"},
        {{"project", "show", "42"}, "tavrin-ctl projects show [42]"},
        {{"--output", "json", "projects", "show", "42"}, "tavrin-ctl projects show [42]"},
        {{"--debug", "projects", "show", "42"}, "tavrin-ctl projects show [42]"},
        {{"projects", "show", "42", "--output=json"}, "tavrin-ctl projects show [42]"},
        // A value flag the group does not know still takes the next word.
        {{"projects", "--body-file", "show", "show", "7"}, "tavrin-ctl projects show [7]"},
        {{"--config", "projects", "version"}, "tavrin-ctl version []"},
        {{"-h=false", "version"}, "tavrin-ctl version []"},
        {{"projects", "show", "--", "-x"}, "tavrin-ctl projects show [-x]"},
        {{"", "version", "a"}, "tavrin-ctl version [,a]"},
        {{"version", "extra", "words", "-"}, "tavrin-ctl version [extra,words,-]"},
        {{"version", "version"}, "tavrin-ctl version [version]"},
        {{"account", "current"}, "tavrin-ctl account current []"},
        {{"secret"}, "tavrin-ctl secret []"},
    };
    for (const auto& c : cases) {
        Tree tree;
        ASSERT_TRUE(tree.run(c.args)) << tree.err.str();
        // The whole log is compared, so a stage that ran twice, or in another order, fails as well
        // as a wrong command.
        EXPECT_EQ(tree.log, (Words{"init", "pre", c.ran})) << c.args[0];
        EXPECT_EQ(tree.err.str(), "");
    }
}

// Each form must leave the flag in the same state. The flag follows the argument `1`, so flags are
// accepted after arguments too, and since `show` takes exactly one argument, an `x` left over as a
// second one would fail the run.
TEST(CliFlags, AcceptsEveryWrittenFormOfAValue) {
    for (const Words& form : {Words{"-f=x"}, Words{"-fx"}, Words{"-f", "x"}, Words{"--body-file=x"},
                              Words{"--body-file", "x"}}) {
        Tree tree;
        Words args{"projects", "show", "1"};
        args.insert(args.end(), form.begin(), form.end());
        ASSERT_TRUE(tree.run(args)) << tree.err.str();
        EXPECT_EQ(tree.bodyFile->text, "x") << form[0];
        EXPECT_TRUE(tree.bodyFile->changed);
    }

    Tree tree;
    ASSERT_TRUE(tree.run({"projects", "--body-file", "show", "show", "7"}));
    EXPECT_EQ(tree.bodyFile->text, "show");
    // Flags that were not on the line keep their defaults and stay unchanged, even though another
    // flag was parsed.
    EXPECT_FALSE(tree.debug->changed);
    EXPECT_EQ(tree.timeout->duration, 10min);
}

TEST(CliFlags, BoolTakesOnlyAnAttachedValueAndDurationParses) {
    struct Case {
        Words args;
        bool debug;
    };
    for (const Case& c : {Case{{"--debug"}, true}, Case{{"--debug=false"}, false},
                          Case{{"--debug=T"}, true}, Case{{"--debug=0"}, false}}) {
        Tree tree;
        Words args{"version"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(tree.run(args)) << tree.err.str();
        EXPECT_EQ(tree.debug->boolean, c.debug) << c.args[0];
        // `--debug=false` leaves the same value as no flag at all, so `changed` is what tells the
        // two apart.
        EXPECT_TRUE(tree.debug->changed);
    }
    // "--debug x": the switch takes no separate value, x is an argument.
    Tree tree;
    ASSERT_TRUE(tree.run({"version", "--debug", "x"}));
    EXPECT_EQ(tree.log.back(), "tavrin-ctl version [x]");

    Tree waiting;
    // `wait` takes exactly one argument, so the run passes only if `1h30m` is consumed by the flag
    // and `op` alone is left. 1h30m is 60 + 30 = 90 minutes.
    ASSERT_TRUE(waiting.run({"wait", "--timeout", "1h30m", "op"}));
    EXPECT_EQ(waiting.timeout->duration, 90min);
}

TEST(CliErrors, ReportMessageThenUsageOfTheFailingCommand) {
    struct Case {
        Words args;
        std::string message;
        Words log;  // initializer and pre-run only run after the flags parsed
    };
    // An empty log means parsing failed, `init` alone means the argument rule refused, and `init`
    // with `pre` means the pre-run check did. `--help --nope` and `-hx` fail although help came
    // first, because the rest of the line is still parsed. In a cluster the message quotes what is
    // left from the failing letter on: `-hx` reports `-x`, but `-xh` reports `-xh`. In `-h=`
    // nothing follows the equals sign, so it is read as another letter of the cluster.
    const Case cases[] = {
        {{"version", "--nope"}, "unknown flag: --nope", {}},
        {{"version", "--nope=1"}, "unknown flag: --nope", {}},
        {{"version", "--help", "--nope"}, "unknown flag: --nope", {}},
        {{"projects", "--body-file", "x"}, "unknown flag: --body-file", {}},
        {{"version", "-x"}, "unknown shorthand flag: 'x' in -x", {}},
        {{"version", "-hx"}, "unknown shorthand flag: 'x' in -x", {}},
        {{"version", "-xh"}, "unknown shorthand flag: 'x' in -xh", {}},
        {{"version", "-\x01"}, "unknown shorthand flag: '\\x01' in -\x01", {}},
        {{"version", "--output"}, "flag needs an argument: --output", {}},
        {{"projects", "show", "1", "-f"}, "flag needs an argument: 'f' in -f", {}},
        {{"projects", "show", "1", "-hf"}, "flag needs an argument: 'f' in -f", {}},
        {{"version", "--debug=maybe"},
         R"(invalid argument "maybe" for "--debug" flag: expected true or false)",
         {}},
        {{"version", "-h="}, R"(unknown shorthand flag: '=' in -=)", {}},
        {{"version", "-h=no"},
         R"(invalid argument "no" for "--help" flag: expected true or false)",
         {}},
        {{"wait", "1", "--timeout", "soon"},
         R"(invalid argument "soon" for "--timeout" flag: invalid duration "soon")",
         {}},
        {{"wait", "1", "--timeout=5"},
         R"(invalid argument "5" for "--timeout" flag: time: missing unit in duration "5")",
         {}},
        {{"version", "---x"}, "bad flag syntax: ---x", {}},
        {{"version", "--=x"}, "bad flag syntax: --=x", {}},
        {{"projects", "show"}, "accepts 1 arg(s), received 0", {"init"}},
        {{"projects", "show", "a", "b"}, "accepts 1 arg(s), received 2", {"init"}},
        {{"accounts", "x"}, "accepts 0 arg(s), received 1", {"init"}},
        {{"account", "current", "extra"},
         R"(unknown command "extra" for "tavrin-ctl account current")",
         {"init"}},
        {{"--output", "yaml", "version"}, "supported output format is json", {"init", "pre"}},
    };
    for (const auto& c : cases) {
        Tree tree;
        const Status status = tree.run(c.args);
        ASSERT_FALSE(status) << c.message;
        EXPECT_EQ(status.error().message, c.message);
        EXPECT_EQ(tree.log, c.log) << c.message;
        EXPECT_TRUE(tree.err.str().starts_with("Error: " + c.message + "\nUsage:\n"))
            << tree.err.str();
        // The usage text ends in a newline and one more is written after it, as the exact
        // comparison after the loop spells out.
        EXPECT_TRUE(tree.err.str().ends_with("\n\n")) << c.message;
        EXPECT_EQ(tree.out.str(), "");
    }

    Tree tree;
    ASSERT_FALSE(tree.run({"projects", "show"}));
    const Command& show = *tree.root->findChild("projects")->findChild("show");
    // Usage is that of `show`, the command whose argument rule failed, not that of its group or
    // the root.
    EXPECT_EQ(tree.err.str(), "Error: accepts 1 arg(s), received 0\n" + usageText(show) + "\n");
}

TEST(CliErrors, UnknownRootWordSuggestsWithoutUsage) {
    struct Case {
        Words args;
        std::string message;
    };
    // Suggestions cover both near misses and prefixes. `acount` is one letter short of `account`
    // and two short of `accounts`; `PROJ` is the start of `projects` once case is ignored. In the
    // last row `--debug` takes no value and `--output` takes `json`, so `xyzzy` is the first plain
    // word, and the valid `version` after it does not rescue the line.
    const Case cases[] = {
        {{"acount"},
         "unknown command \"acount\" for \"tavrin-ctl\"\n\nDid you mean "
         "this?\n\taccount\n\taccounts\n"},
        {{"PROJ"},
         "unknown command \"PROJ\" for \"tavrin-ctl\"\n\nDid you mean this?\n\tprojects\n"},
        // help and hidden commands are never suggested.
        {{"hel"}, R"(unknown command "hel" for "tavrin-ctl")"},
        {{"secre"}, R"(unknown command "secre" for "tavrin-ctl")"},
        {{"--debug", "--output", "json", "xyzzy", "version"},
         R"(unknown command "xyzzy" for "tavrin-ctl")"},
    };
    for (const auto& c : cases) {
        Tree tree;
        const Status status = tree.run(c.args);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, c.message);
        // A message with suggestions already ends in a newline, so an empty line separates it from
        // the hint; a message without them is followed by the hint directly.
        EXPECT_EQ(tree.err.str(), "Error: " + c.message + "\nRun 'tavrin-ctl --help' for usage.\n");
        EXPECT_EQ(tree.out.str(), "");
        EXPECT_TRUE(tree.log.empty());
    }
}

// A group followed by a word that names none of its subcommands fails the
// way the root does, with the group's path and suggestions among its own
// visible subcommands, before any flag is parsed or initializer runs.
TEST(CliErrors, UnknownGroupWordFailsLikeTheRoot) {
    struct Case {
        Words args;
        std::string message;
        // The group's own name, which the hint must show even when the line used an alias:
        // `project lsit` points to `tavrin-ctl projects --help`.
        std::string group;
    };
    // `--output yaml` would be refused by the pre-run check, but the unknown word is reported
    // first. With `--help --help=false` the later switch decides. In the last row the unknown flag
    // makes the line unparsable, so its `--help` does not count and the unknown word is still the
    // error.
    const Case cases[] = {
        {{"projects", "delete", "1"},
         R"(unknown command "delete" for "tavrin-ctl projects")",
         "projects"},
        {{"project", "lsit"},
         "unknown command \"lsit\" for \"tavrin-ctl projects\"\n\nDid you mean this?\n\tlist\n",
         "projects"},
        {{"projects", "SH"},
         "unknown command \"SH\" for \"tavrin-ctl projects\"\n\nDid you mean this?\n\tshow\n",
         "projects"},
        // Hidden subcommands are never suggested.
        {{"projects", "reindex"},
         R"(unknown command "reindex" for "tavrin-ctl projects")",
         "projects"},
        // Flags before the word are skipped as when finding a command; flags
        // after it are not parsed at all.
        {{"--output", "yaml", "account", "--debug", "lst"},
         "unknown command \"lst\" for \"tavrin-ctl account\"\n\nDid you mean this?\n\tlist\n",
         "account"},
        {{"projects", "create", "--body-file", "b.json", "--no-such-flag"},
         R"(unknown command "create" for "tavrin-ctl projects")",
         "projects"},
        // Help counts as asked for only as the flag parser reads the line:
        // here it is a value, taken back, a bad value, or an argument.
        {{"projects", "--output", "--help", "lsit"},
         "unknown command \"lsit\" for \"tavrin-ctl projects\"\n\nDid you mean this?\n\tlist\n",
         "projects"},
        {{"projects", "--config", "-h", "delete"},
         R"(unknown command "delete" for "tavrin-ctl projects")",
         "projects"},
        {{"projects", "delete", "--help", "--help=false"},
         R"(unknown command "delete" for "tavrin-ctl projects")",
         "projects"},
        {{"projects", "delete", "-h=maybe"},
         R"(unknown command "delete" for "tavrin-ctl projects")",
         "projects"},
        {{"projects", "delete", "--", "--help"},
         R"(unknown command "delete" for "tavrin-ctl projects")",
         "projects"},
        {{"projects", "delete", "--help", "--no-such-flag"},
         R"(unknown command "delete" for "tavrin-ctl projects")",
         "projects"},
    };
    for (const auto& c : cases) {
        Tree tree;
        const Status status = tree.run(c.args);
        ASSERT_FALSE(status) << c.args[1];
        EXPECT_EQ(status.error().message, c.message);
        EXPECT_EQ(tree.err.str(),
                  "Error: " + c.message + "\nRun 'tavrin-ctl " + c.group + " --help' for usage.\n");
        EXPECT_EQ(tree.out.str(), "");
        EXPECT_TRUE(tree.log.empty()) << "no initializer, no check, nothing run";
    }

    // Asked for the way the flag parser reads it, the group's help is shown.
    const Words helpAsked[] = {
        {"projects", "delete", "--help=true"}, {"projects", "delete", "-h=true"},
        {"projects", "delete", "--help=1"},    {"projects", "--help=false", "delete", "-h"},
        {"projects", "-dh", "delete"},         {"projects", "--output=--", "delete", "--help"},
    };
    for (const auto& args : helpAsked) {
        Tree tree;
        // `Tree` gives `debug` no shorthand, and the expected help screens depend on that, so it
        // is added on this tree alone to let `-dh` be read as two switches. In `--output=--` the
        // dashes are an attached value, not the end of flags, so the `--help` after it still
        // counts.
        tree.debug->shorthand = 'd';
        ASSERT_TRUE(tree.run(args)) << testing::PrintToString(args) << tree.err.str();
        EXPECT_EQ(tree.out.str(), helpScreen(*tree.root->findChild("projects")));
        EXPECT_EQ(tree.err.str(), "");
        EXPECT_TRUE(tree.log.empty());
    }

    // Subcommands built on demand are built to be suggested.
    Tree tree;
    auto& later = tree.root->addCommand(std::make_unique<Command>("later", "Built on demand"));
    // The callback keeps a reference to `tree` and runs when the group is first asked for its
    // children, here during the search for `secnd`, so `tree` has to be alive by then.
    later.addCommandsLater([&](Command& group) {
        tree.leaf(group, "first", "First one", ArgsRule::none());
        tree.leaf(group, "second", "Second one", ArgsRule::none());
    });
    const Status status = tree.run({"later", "secnd"});
    ASSERT_FALSE(status);
    EXPECT_EQ(
        status.error().message,
        "unknown command \"secnd\" for \"tavrin-ctl later\"\n\nDid you mean this?\n\tsecond\n");
}

TEST(CliHelp, HelpRequestsAndGroupsShowHelpWithoutRunningAnything) {
    struct Case {
        Words args;
        Words screenOf;  // the command whose help screen is expected
    };
    // Help wins over later stages: `-hf x too many` has two arguments where `show` accepts one,
    // and `--output yaml` would fail the pre-run check, yet both print help. In `-- projects` the
    // word is an argument rather than a command, so the root's screen is expected instead of the
    // group's.
    const Case cases[] = {
        {{}, {}},
        {{"--help"}, {}},
        {{"-h"}, {}},
        {{"--", "projects"}, {}},
        {{"projects"}, {"projects"}},
        // A word that names no subcommand is an error, unless help is asked
        // for or "--" makes it an argument.
        {{"projects", "bogus", "--help"}, {"projects"}},
        {{"projects", "-h", "bogus"}, {"projects"}},
        {{"projects", "--", "bogus"}, {"projects"}},
        {{"project", "show", "--help"}, {"projects", "show"}},
        {{"-h", "projects", "show"}, {"projects", "show"}},
        {{"projects", "show", "-hf", "x", "too", "many"}, {"projects", "show"}},
        {{"--output", "yaml", "version", "--help"}, {"version"}},
    };
    for (const auto& c : cases) {
        Tree tree;
        ASSERT_TRUE(tree.run(c.args)) << tree.err.str();
        const Command* expected = tree.root.get();
        // Walks down from the root by name; an empty list stays at the root. The words have to
        // name existing commands, since the result is dereferenced without a check.
        for (const auto& word : c.screenOf) {
            expected = expected->findChild(word);
        }
        // The expected text comes from the same tree, so this checks which screen is shown; its
        // wording is pinned in `ScreenLayout`.
        EXPECT_EQ(tree.out.str(), helpScreen(*expected));
        EXPECT_EQ(tree.err.str(), "");
        EXPECT_TRUE(tree.log.empty());
    }
}

// The screens of a root, a group with an alias and a hidden long-named
// child, a group listing an empty description, and leaves.
TEST(CliHelp, ScreenLayout) {
    // Shared by the subcommand screens. The root lists these same flags among its own, sorted
    // together with `-h, --help`, so its case spells them out.
    const std::string globalFlags =
        "Global Flags:\n"
        "      --config string   config file\n"
        "      --debug           Enable debug output\n"
        "      --output string   Output format (json) (default \"json\")\n";
    struct Case {
        Words path;
        std::string screen;
    };
    // Compared in full, so padding counts. `completion` and `help` are listed although `Tree` does
    // not add them, and the hidden `secret` is absent. A listing shows the bare name `show`, while
    // the usage line keeps `show ID`. A default is printed for `output` and `timeout` but not for
    // `config`, whose default is empty. Leaves end after the global flags, without the closing
    // hint that groups have.
    const Case cases[] = {
        {{},
         "Tavrin manages things.\n"
         "\n"
         "Second paragraph.\n"
         "\n"
         "Usage:\n"
         "  tavrin-ctl [command]\n"
         "\n"
         "Available Commands:\n"
         "  account     Select account context\n"
         "  accounts    List accessible accounts\n"
         "  completion  Generate the autocompletion script for the specified shell\n"
         "  help        Help about any command\n"
         "  projects    Manage projects\n"
         "  version     Print the version number\n"
         "  wait        Wait for an operation\n"
         "\n"
         "Flags:\n"
         "      --config string   config file\n"
         "      --debug           Enable debug output\n"
         "  -h, --help            help for tavrin-ctl\n"
         "      --output string   Output format (json) (default \"json\")\n"
         "\n"
         "Use \"tavrin-ctl [command] --help\" for more information about a command.\n"},
        {{"projects"},
         "Manage projects\n"
         "\n"
         "Usage:\n"
         "  tavrin-ctl projects [command]\n"
         "\n"
         "Aliases:\n"
         "  projects, project\n"
         "\n"
         "Available Commands:\n"
         "  list               List projects\n"
         "  show               Show one resource\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for projects\n"
         "\n" +
             globalFlags +
             "\n"
             "Use \"tavrin-ctl projects [command] --help\" for more information about a "
             "command.\n"},
        {{"account"},
         "Select account context\n"
         "\n"
         "Usage:\n"
         "  tavrin-ctl account [command]\n"
         "\n"
         "Available Commands:\n"
         "  current     \n"
         "  list        List accessible accounts\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for account\n"
         "\n" +
             globalFlags +
             "\n"
             "Use \"tavrin-ctl account [command] --help\" for more information about a "
             "command.\n"},
        {{"projects", "show"},
         "Show one resource\n"
         "\n"
         "Usage:\n"
         "  tavrin-ctl projects show ID [flags]\n"
         "\n"
         "Flags:\n"
         "  -f, --body-file string   JSON body file\n"
         "  -h, --help               help for show\n"
         "\n" +
             globalFlags},
        {{"wait"},
         "Wait for an operation\n"
         "\n"
         "Usage:\n"
         "  tavrin-ctl wait ID [flags]\n"
         "\n"
         "Flags:\n"
         "  -h, --help               help for wait\n"
         "      --timeout duration   maximum time to wait (default 10m0s)\n"
         "\n" +
             globalFlags},
        {{"help"},
         "Help provides help for any command in the application.\n"
         "Simply type tavrin-ctl help [path to command] for full details.\n"
         "\n"
         "Usage:\n"
         "  tavrin-ctl help [command] [flags]\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for help\n"
         "\n" +
             globalFlags},
    };
    for (const auto& c : cases) {
        Tree tree;
        Words args = c.path;
        args.push_back("--help");
        ASSERT_TRUE(tree.run(args));
        EXPECT_EQ(tree.out.str(), c.screen);
    }
}

TEST(CliHelp, HelpCommandFindsTopicsLikeTheParser) {
    struct Case {
        Words args;
        Words screenOf;
    };
    // Lookup goes as deep as the words match, so `projects bogus` shows the screen of `projects`.
    // A first word that matches nothing is an unknown topic, checked after the loop.
    const Case cases[] = {
        {{"help"}, {}},
        {{"help", "project", "show"}, {"projects", "show"}},
        {{"help", "projects", "bogus"}, {"projects"}},
        {{"help", "--", "-x", "projects"}, {}},  // -x takes the next word as its value
    };
    for (const auto& c : cases) {
        Tree tree;
        ASSERT_TRUE(tree.run(c.args)) << tree.err.str();
        const Command* expected = tree.root.get();
        for (const auto& word : c.screenOf) {
            expected = expected->findChild(word);
        }
        EXPECT_EQ(tree.out.str(), helpScreen(*expected));
        // Unlike the `--help` switch, the `help` command goes through the normal stages, so the
        // initializer and the pre-run check are both logged.
        EXPECT_EQ(tree.log, (Words{"init", "pre"}));
    }

    Tree tree;
    // An unknown topic still counts as success; the complaint and the root's usage go to the error
    // stream. Each word is quoted separately, so `x y` can be seen to be one word.
    ASSERT_TRUE(tree.run({"help", "nope", "x y"}));
    EXPECT_EQ(tree.out.str(), "");
    EXPECT_EQ(tree.err.str(), "Unknown help topic [`nope` `x y`]\n" + usageText(*tree.root));
    EXPECT_TRUE(tree.err.str().ends_with("for more information about a command.\n"));

    // Being a runnable command, help is subject to the pre-run check.
    Tree failing;
    const Status status = failing.run({"--output", "yaml", "help", "projects"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "supported output format is json");
    EXPECT_EQ(failing.out.str(), "");
}

TEST(CliHelp, HelpIsAddedOnceAndStreamsAreOnlyLentForTheRun) {
    Tree tree;
    // Two runs on one tree: a `help` command added again by the second run would make the count
    // below 2.
    ASSERT_TRUE(tree.run({"version"}));
    ASSERT_TRUE(tree.run({"help"}));
    EXPECT_EQ(std::ranges::count_if(tree.root->commands(),
                                    [](const auto& c) { return c->name() == "help"; }),
              1);
    // An invocation made without streams must fall back to the process's standard output. If the
    // earlier runs had left their streams in the tree, this would find `tree.out` instead.
    EXPECT_TRUE(platform::isStandardOutput(Invocation(*tree.root->commands().back(), {}).out()));

    // A use line set after construction renames the help switch too.
    auto& renamed = tree.leaf(*tree.root, "placeholder", "Renamed later", ArgsRule::any());
    renamed.use = "renamed ID";
    ASSERT_TRUE(tree.run({"renamed", "--help"}));
    // Searched for rather than compared in full, because `tree.out` still holds the output of the
    // earlier `help` run.
    EXPECT_NE(tree.out.str().find("  -h, --help   help for renamed\n"), std::string::npos);
}

TEST(CliTree, SubcommandsAddedLaterAreBuiltOnceWhenFirstAskedFor) {
    Tree tree;
    int builds = 0;
    auto& later = tree.root->addCommand(std::make_unique<Command>("later", "Built on demand"));
    later.addCommandsLater([&](Command& group) {
        ++builds;
        tree.leaf(group, "first", "First one", ArgsRule::none());
        tree.leaf(group, "second", "Second one", ArgsRule::none());
    });

    // Listed by its parent without being built.
    ASSERT_TRUE(tree.run({"--help"}));
    const std::string listing = tree.out.str();
    // The blank after the name keeps a longer name starting with `later` from matching. The match
    // begins at the newline before the line, hence the `+ 1` when cutting it out.
    const auto start = listing.find("\n  later ");
    ASSERT_NE(start, std::string::npos) << listing;
    const std::string line = listing.substr(start + 1, listing.find('\n', start + 1) - start - 1);
    EXPECT_TRUE(line.ends_with(" Built on demand")) << line;
    EXPECT_EQ(builds, 0);
    ASSERT_TRUE(tree.run({"version"}));
    EXPECT_EQ(builds, 0);

    // Both children come from a single call of the callback, so the second run has to find the
    // group already built.
    ASSERT_TRUE(tree.run({"later", "second"}));
    ASSERT_TRUE(tree.run({"later", "first"}));
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(tree.log.back(), "tavrin-ctl later first []");

    // One attached directly to an unbuilt group comes after the built ones.
    Command& other = tree.root->addCommand(std::make_unique<Command>("other", ""));
    other.addCommandsLater([&](Command& group) { tree.leaf(group, "a", "", ArgsRule::none()); });
    // Attached while the callback has not yet been asked for by any lookup, yet `b` must come
    // after `a`, so the order does not depend on when the group is built.
    tree.leaf(other, "b", "", ArgsRule::none());
    Words names;
    for (const auto& child : other.commands()) {
        names.push_back(child->name());
    }
    EXPECT_EQ(names, (Words{"a", "b"}));
    // `a` was not part of any run, so a command built on demand must offer its help switch on
    // lookup alone.
    EXPECT_EQ(other.findChild("a")->findFlag("help")->help, "help for a");
}

}  // namespace
}  // namespace tavrin::cli
