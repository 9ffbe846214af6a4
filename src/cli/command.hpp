#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

enum class FlagType { String, Bool, Duration };

// One flag of a command. The parser fills the value; `changed` says whether
// it was typed on the command line.
struct Flag {
    std::string name;
    char shorthand = 0;  // 0: no one-letter form
    FlagType type = FlagType::String;
    std::string help;

    std::string defaultText;  // the default as the help table shows it
    std::string text;         // String
    bool boolean = false;     // Bool
    std::chrono::nanoseconds duration{0};  // Duration
    bool changed = false;
};

class Command;

// A run operation or pre-run check: the command and its positional arguments.
using RunFn = std::function<Status(Command&, const std::vector<std::string>&)>;

// Positional argument rule.
struct ArgsRule {
    enum class Kind { Any, Exact, None } kind = Kind::Any;
    int count = 0;
    static ArgsRule any() { return {}; }
    static ArgsRule exact(int n) { return {Kind::Exact, n}; }
    static ArgsRule none() { return {Kind::None, 0}; }
};

// The streams a command reads and writes; standard streams unless redirected.
struct Streams {
    std::istream* in;
    std::ostream* out;
    std::ostream* err;
};

class Command {
public:
    explicit Command(std::string use, std::string shortText = "");
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::string use;
    std::string shortText;
    std::string longText;
    std::vector<std::string> aliases;
    bool hidden = false;
    ArgsRule args;
    RunFn run;              // empty: a group that shows its help
    RunFn persistentPreRun;  // runs before this command and every command below it

    // The first word of the use line.
    std::string name() const;
    // Names from the root down to this command, joined by spaces.
    std::string commandPath() const;
    Command* parent() const { return parent_; }

    // Takes ownership; keeps attachment order.
    Command& addCommand(std::unique_ptr<Command> child);
    const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }

    // Flags of this command only, and flags this command passes down to every
    // command below it. Pointers stay valid for the command's lifetime.
    Flag* addStringFlag(std::string name, std::string defaultValue, std::string help,
                        bool persistent = false);
    Flag* addBoolFlag(std::string name, std::string help, bool persistent = false,
                      char shorthand = 0);
    Flag* addDurationFlag(std::string name, std::chrono::nanoseconds defaultValue,
                          std::string help, bool persistent = false);
    Flag* findFlag(std::string_view name);  // own, persistent or inherited

    // Streams and context of the running command.
    std::istream& in() const;
    std::ostream& out() const;
    std::ostream& err() const;
    const Context& context() const;

    // internal to the command-line layer
    struct Impl;
    std::unique_ptr<Impl> impl_;

private:
    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
};

// Runs the root's tree over the arguments (without the program name): finds
// the command, parses its flags, shows help or runs initializers, checks the
// argument count, runs the pre-run check and the command. On an error the
// layer has already written "Error: ..." and the usage text to the error
// stream; the error is returned so the caller can report it once more.
Status execute(Command& root, const std::vector<std::string>& args, Streams streams,
               const std::vector<std::function<void()>>& initializers);

// The help screen and usage text as users see them.
std::string helpScreen(const Command& command);
std::string usageText(const Command& command);

}  // namespace tavrin::cli
