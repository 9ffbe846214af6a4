/*
 * Checks that a table of rows, each tying a flag to a struct member, is enough to declare flags,
 * parse a command line and hand the filled struct to the run operation. The first test looks at
 * the flags before any parsing; the others run whole command lines against a fresh command tree
 * and compare the struct that arrived. Member types choose the flag types, and member initializers
 * supply the defaults. The last test adds integer ranges, both as the parser enforces them and as
 * the help screen shows them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cli/command.hpp"
#include "cli/options.hpp"

namespace tavrin::cli {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// The initializers are the flag defaults, so changing one here also changes the default text
// expected below: 90s is shown as "1m30s".
struct Options {
    std::string file;
    std::string model = "tiny";
    bool dryRun = false;
    bool colour = true;
    std::chrono::nanoseconds timeout = 90s;
};

// No row states a type or a default; both come from the member it points to. The same table serves
// the test that inspects flags and the one that runs commands.
constexpr Option<Options> kOptions[] = {
    {.name = "file",
     .shorthand = 'f',
     .help = "Input",
     .field = field<&Options::file>,
     .takesFile = true},
    {.name = "model", .help = "Model ID", .field = field<&Options::model>},
    {.name = "dry-run", .help = "Send nothing", .field = field<&Options::dryRun>},
    {.name = "colour", .help = "Colour", .field = field<&Options::colour>},
    {.name = "timeout", .help = "Limit", .field = field<&Options::timeout>},
};

TEST(CliOptions, RowsMakeFlagsOfTheFieldsTypeWithItsDefault) {
    struct Case {
        std::string name;
        FlagType type;
        std::string defaultText;
        char shorthand;
        bool takesFile;
    };
    const Case cases[] = {
        {"file", FlagType::String, "", 'f', true},
        {"model", FlagType::String, "tiny", 0, false},
        {"dry-run", FlagType::Bool, "false", 0, false},
        {"colour", FlagType::Bool, "true", 0, false},
        {"timeout", FlagType::Duration, "1m30s", 0, false},
    };
    // Nothing is parsed in this test, so the flags must carry their defaults as soon as they are
    // added, without being marked as changed.
    Command command("run");
    addOptions<Options>(command, kOptions);
    for (const auto& c : cases) {
        const Flag* flag = command.findFlag(c.name);
        ASSERT_NE(flag, nullptr) << c.name;
        EXPECT_EQ(flag->type, c.type) << c.name;
        EXPECT_EQ(flag->defaultText, c.defaultText) << c.name;
        EXPECT_EQ(flag->shorthand, c.shorthand) << c.name;
        EXPECT_EQ(flag->takesFile, c.takesFile) << c.name;
        EXPECT_FALSE(flag->changed) << c.name;
    }
    // The default has to be present as a typed value too, not just as the text shown in help.
    EXPECT_EQ(command.findFlag("model")->text, "tiny");
    EXPECT_TRUE(command.findFlag("colour")->boolean);
    EXPECT_EQ(command.findFlag("timeout")->duration, 90s);
}

// The run operation gets the struct the line filled, defaults where it typed
// nothing; the global table of the root is read from the command below it.
TEST(CliOptions, RunGetsWhatTheLineGave) {
    struct Globals {
        std::string output = "json";
    };
    static constexpr Option<Globals> kGlobals[] = {
        {.name = "output", .help = "Format", .field = field<&Globals::output>},
    };
    struct Case {
        Words args;
        std::string file, model;
        bool dryRun, colour;
        std::chrono::nanoseconds timeout;
        std::string output;
    };
    // The second and third cases cover a short flag with its value as a separate word and joined
    // to it ("-fb.wav"), a long flag with an equals sign, and a boolean that defaults to true
    // being turned off. The global flag comes before the command name.
    const Case cases[] = {
        {{"run"}, "", "tiny", false, true, 90s, "json"},
        {{"run", "-f", "a.wav", "--dry-run", "--timeout=2m"},
         "a.wav",
         "tiny",
         true,
         true,
         2min,
         "json"},
        {{"--output", "yaml", "run", "--model", "big", "--colour=false", "-fb.wav"},
         "b.wav",
         "big",
         false,
         false,
         90s,
         "yaml"},
    };
    for (const auto& c : cases) {
        // A new tree for each case, because parsed values are stored in the flags and would carry
        // over to the next line.
        Command root("tool");
        addOptions<Globals>(root, kGlobals, /*persistent=*/true);
        auto& leaf = root.addCommand(std::make_unique<Command>("run"));
        Options seen;
        Parsed<Globals> globals;
        // Copies the values out, since the checks run after execute has returned. The captured
        // locals belong to this iteration, as does the tree that holds the lambda.
        setRun(leaf, kOptions, [&](const Invocation& run, const Options& options, const Words&) {
            seen = options;
            // Starts from the command that ran, while the flag was added to its parent, so the
            // lookup has to go up the tree.
            globals = readOptions<Globals>(run.command(), kGlobals);
            return Status{};
        });
        std::stringstream in, out, err;
        // If parsing failed, the run operation would not fill the struct, and the checks below
        // would compare plain defaults.
        ASSERT_TRUE(execute(root, c.args, {&in, &out, &err}, {})) << err.str();
        EXPECT_EQ(seen.file, c.file);
        EXPECT_EQ(seen.model, c.model);
        EXPECT_EQ(seen.dryRun, c.dryRun);
        EXPECT_EQ(seen.colour, c.colour);
        EXPECT_EQ(seen.timeout, c.timeout);
        EXPECT_EQ(globals.values.output, c.output);
        // Works because the case that types this flag gives a value other than the default. A case
        // typing "--output json" would need its own expected value here.
        EXPECT_EQ(globals.typed("output"), c.output != "json");
    }
}

// A whole-number row: its range is checked by the parser with one message,
// shown once in the help with the one default, and the run gets an int.
TEST(CliOptions, IntegerRowTakesWholeNumbersInItsRangeOnly) {
    struct Counts {
        int parallel = 8;
        int offset = 0;
        std::string dir;
    };
    static constexpr Option<Counts> kCounts[] = {
        {.name = "parallel",
         .help = "In flight",
         .field = field<&Counts::parallel>,
         .range = {1, 64}},
        {.name = "offset", .help = "Shift", .field = field<&Counts::offset>, .range = {-5, 5}},
        {.name = "dir", .help = "Where", .field = field<&Counts::dir>, .takesDirectory = true},
    };
    // The two numbers are compared for accepted lines only; the rejected ones carry zeros as
    // filler.
    struct Case {
        Words args;
        int parallel;
        int offset;
        std::string error;  // empty: accepted
    };
    const std::string outOfRange = "must be a whole number from 1 to 64";
    // Both ends of each range are accepted, and the next number outside is refused. "-5" as a
    // separate word is taken as the value of "--offset", not as a flag. Leading zeros are decimal,
    // so "007" gives 7, but a plus sign, trailing letters and an empty value are refused. A number
    // too long for an int gets the same range message.
    const Case cases[] = {
        {{"run"}, 8, 0, ""},
        {{"run", "--parallel", "1", "--offset", "-5"}, 1, -5, ""},
        {{"run", "--parallel=64", "--offset=5"}, 64, 5, ""},
        {{"run", "--parallel", "007"}, 7, 0, ""},
        {{"run", "--parallel", "0"},
         0,
         0,
         "invalid argument \"0\" for \"--parallel\" flag: " + outOfRange},
        {{"run", "--parallel", "65"}, 0, 0, outOfRange},
        {{"run", "--parallel", "8x"}, 0, 0, outOfRange},
        {{"run", "--parallel", ""}, 0, 0, outOfRange},
        {{"run", "--parallel", "-1"}, 0, 0, outOfRange},
        {{"run", "--parallel", "+8"}, 0, 0, outOfRange},
        {{"run", "--parallel", "99999999999999999999"}, 0, 0, outOfRange},
        {{"run", "--offset", "-6"}, 0, 0, "must be a whole number from -5 to 5"},
        {{"run", "--offset", "--5"}, 0, 0, "must be a whole number from -5 to 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Command root("tool");
        auto& leaf = root.addCommand(std::make_unique<Command>("run"));
        Counts seen;
        setRun(leaf, kCounts, [&](const Invocation&, const Counts& options, const Words&) {
            seen = options;
            return Status{};
        });
        std::stringstream in, out, err;
        const Status status = execute(root, c.args, {&in, &out, &err}, {});
        if (c.error.empty()) {
            ASSERT_TRUE(status) << err.str();
            EXPECT_EQ(seen.parallel, c.parallel);
            EXPECT_EQ(seen.offset, c.offset);
        } else {
            ASSERT_FALSE(status);
            // A search for part of the message: the first rejected case spells out the beginning
            // as well, and the others give just the range text.
            EXPECT_NE(status.error().message.find(c.error), std::string::npos)
                << status.error().message;
            // A bad value counts as a usage error, not as a failure of the command itself.
            EXPECT_TRUE(status.error().usage);
        }
    }

    // The help needs no parsed line, so this tree is built once and never executed.
    Command root("tool");
    auto& leaf = root.addCommand(std::make_unique<Command>("run"));
    setRun(leaf, kCounts, [](const Invocation&, const Counts&, const Words&) { return Status{}; });
    const std::string help = helpScreen(leaf);
    // The blank after the type word makes sure that the word ends there. An int member is shown as
    // "int", while the string member marked as a directory is shown as "directory".
    EXPECT_NE(help.find("--parallel int "), std::string::npos) << help;
    // Range and default share one pair of brackets, so a default printed separately between them
    // would break the match.
    EXPECT_NE(help.find("In flight (1 to 64, default 8)"), std::string::npos) << help;
    EXPECT_NE(help.find("Shift (-5 to 5, default 0)"), std::string::npos) << help;
    EXPECT_NE(help.find("--dir directory "), std::string::npos) << help;
    EXPECT_TRUE(leaf.findFlag("dir")->takesDirectory);
}

}  // namespace
}  // namespace tavrin::cli
