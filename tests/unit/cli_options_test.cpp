#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "cli/command.hpp"
#include "cli/options.hpp"

namespace tavrin::cli {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

struct Options {
    std::string file;
    std::string model = "tiny";
    bool dryRun = false;
    bool colour = true;
    std::chrono::nanoseconds timeout = 90s;
};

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
        Command root("tool");
        addOptions<Globals>(root, kGlobals, /*persistent=*/true);
        auto& leaf = root.addCommand(std::make_unique<Command>("run"));
        Options seen;
        Parsed<Globals> globals;
        setRun(leaf, kOptions, [&](const Invocation& run, const Options& options, const Words&) {
            seen = options;
            globals = readOptions<Globals>(run.command(), kGlobals);
            return Status{};
        });
        std::stringstream in, out, err;
        ASSERT_TRUE(execute(root, c.args, {&in, &out, &err}, {})) << err.str();
        EXPECT_EQ(seen.file, c.file);
        EXPECT_EQ(seen.model, c.model);
        EXPECT_EQ(seen.dryRun, c.dryRun);
        EXPECT_EQ(seen.colour, c.colour);
        EXPECT_EQ(seen.timeout, c.timeout);
        EXPECT_EQ(globals.values.output, c.output);
        EXPECT_EQ(globals.typed("output"), c.output != "json");
    }
}

}  // namespace
}  // namespace tavrin::cli
