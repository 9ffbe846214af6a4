#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::cli {

enum class FlagType { String, Bool, Duration, Int };

// The whole numbers an Int flag takes, both ends included.
struct IntRange {
    long long least = 0;
    long long most = 0;
};

// What a positional argument names on the local disk, so that completion
// offers it: nothing of the kind, any file, or a directory.
enum class PathKind : unsigned char { None, File, Directory };

class Command;
class Invocation;

// One completion candidate: the word to insert and what it stands for.
struct Candidate {
    std::string value;
    std::string description;
};
// Candidates for the next positional argument, given those typed before it
// and the part of the word typed so far. Must stay quiet and quick: any
// failure offers nothing.
using CompleteFn = std::function<std::vector<Candidate>(
    const Command&, const std::vector<std::string>& args, std::string_view partial)>;

// One flag of a command. The parser fills the value; `changed` says whether
// it was typed on the command line.
struct Flag {
    std::string name;
    char shorthand = 0;  // 0: no one-letter form
    FlagType type = FlagType::String;
    std::string help;

    std::string defaultText;               // the default as the help table shows it
    std::string text;                      // String
    bool boolean = false;                  // Bool
    std::chrono::nanoseconds duration{0};  // Duration
    long long integer = 0;                 // Int, within `range`
    IntRange range;
    bool changed = false;
    // Its value names a local file, so completion offers file names.
    bool takesFile = false;
    // Its value names a local directory, so completion offers directories.
    bool takesDirectory = false;
    // Candidates for its value (the arguments are those typed so far);
    // empty: none.
    CompleteFn completeValue;
};

// A run operation or pre-run check: the run and its positional arguments.
using RunFn = std::function<Status(const Invocation&, const std::vector<std::string>&)>;
// Makes what a command needs ready before it runs (settings, say); runs
// after the flags parsed and before the argument count is checked. A
// failure ends the run and is reported like the command's own.
using Initializer = std::function<Status(const Invocation&)>;

// Positional argument rule.
struct ArgsRule {
    enum class Kind { Any, Exact, None } kind = Kind::Any;
    int count = 0;
    static ArgsRule any() { return {}; }
    static ArgsRule exact(int n) { return {Kind::Exact, n}; }
    static ArgsRule none() { return {Kind::None, 0}; }
};

// A file an example reads, shown on the page before the example. Empty text
// stands for a file of the user's own (a recording, say) that the page does
// not print.
struct ExampleFile {
    std::string_view name;
    std::string_view text;
};

// One worked example on a manual page: a command line as typed at a prompt
// and what it does. The examples are run by the tests, so they stay true.
struct Example {
    std::string_view explanation;  // one sentence, shown before the line
    std::string_view line;
    bool needsService = false;  // talks to the service (the tests use the sandbox)
    std::span<const ExampleFile> files = {};
    int exitStatus = 0;             // what the line ends with
    std::string_view shell = "sh";  // the shell whose syntax the line is in
};

// A tagged paragraph of a manual section: a term and what it means.
struct ManualItem {
    std::string_view term;
    std::string_view text;
};

// A section of its own on the page, such as ENVIRONMENT or FILES: an
// introduction, then its items.
struct ManualSection {
    std::string_view title;
    std::string_view text = {};
    std::span<const ManualItem> items = {};
};

// What a manual page says beyond the help screen, kept as constant data
// beside the command it describes. "{program}" in any text stands for the
// root's name, for pages the layer writes for every program.
struct Manual {
    std::string_view summary = {};      // the NAME line, for a command without a short text
    std::string_view description = {};  // paragraphs after the help text
    std::span<const ManualSection> sections = {};
    std::span<const Example> examples = {};
    std::span<const std::string_view> seeAlso = {};  // further pages, as "tavrin-batch(1)"
    // The help text for a command that sets no long text of its own: constant
    // text stays where it is instead of being copied at every start.
    std::string_view longText = {};
};

// The streams a command reads and writes; null: the standard stream.
struct Streams {
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

class Command {
  public:
    // Every command has its own -h/--help switch, first among its flags.
    explicit Command(std::string useLine, std::string shortDescription = "");
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::string use;
    std::string shortText;
    std::string longText;
    std::vector<std::string> aliases;
    bool hidden = false;
    // The run operation takes every word after the command as it is: no
    // flag parsing, no help switch. Initializers and the pre-run check still
    // run, as for every command. (Beside `hidden`, where it fills padding: a
    // start builds a dozen commands, and 16 bytes less each saves a page.)
    bool rawArgs = false;
    // What its positional arguments name on the disk, for completion when
    // no completeArgs hook offers anything.
    PathKind argPaths = PathKind::None;
    ArgsRule args;
    RunFn run;                // empty: a group that shows its help
    RunFn persistentPreRun;   // runs before this command and every command below it
    CompleteFn completeArgs;  // empty: positional arguments are not completed
    // The manual page's own text and examples; null: the page shows the
    // help screen's texts only.
    const Manual* manual = nullptr;
    // The word that named this command in the current run (name or alias).
    std::string calledAs;

    // The first word of the use line.
    std::string name() const;
    // Names from the root down to this command, joined by spaces.
    std::string commandPath() const;
    Command* parent() const { return parent_; }
    Command& root();
    const Command& root() const;

    // Takes ownership; keeps attachment order.
    Command& addCommand(std::unique_ptr<Command> child);
    // Attaches the subcommands only when something first asks for them, so a
    // run builds just the branch its words name. Until then the command
    // counts as a group with something to show.
    void addCommandsLater(std::function<void(Command&)> builder);
    const std::vector<std::unique_ptr<Command>>& commands() const;
    // The child named `word` or having it as an alias (exact match), or null.
    Command* findChild(std::string_view word) const;

    bool runnable() const { return static_cast<bool>(run); }
    // Shown in command lists and suggestions: not hidden, and either runnable
    // or a group with something to show. The root's `help` never counts.
    bool isAvailable() const;
    bool hasAvailableSubcommands() const;

    // Flags of this command only, and flags this command passes down to every
    // command below it. Pointers stay valid for the command's lifetime.
    // Commands declare theirs in a table (cli/options.hpp), which adds them
    // here.
    Flag* addFlag(Flag flag, bool persistent = false);
    Flag* addStringFlag(std::string name, std::string defaultValue, std::string help,
                        bool persistent = false);
    Flag* addBoolFlag(std::string name, std::string help, bool persistent = false,
                      char shorthand = 0);
    Flag* addDurationFlag(std::string name, std::chrono::nanoseconds defaultValue, std::string help,
                          bool persistent = false);
    // Own flags first, then own persistent ones, then those passed down by the
    // nearest ancestor first.
    Flag* findFlag(std::string_view name) const;
    Flag* findShorthand(char shorthand) const;

    // For flag tables, sorted by name: this command's own flags (the
    // persistent ones it defines included) and those it inherits.
    std::vector<const Flag*> localFlags() const;
    std::vector<const Flag*> inheritedFlags() const;

  private:
    friend Status execute(Command&, const std::vector<std::string>&, Streams,
                          const std::vector<Initializer>&);

    // The first flag the lookup order reaches (see findFlag) that satisfies `match`.
    Flag* findFirst(const std::function<bool(const Flag&)>& match) const;
    // A use line may be set after construction; the help switch follows the name.
    void refreshHelpFlags();
    // Puts the help switch first among the flags when they are first looked
    // at: a run parses one command of its tree, and the others' switches
    // would only be memory written at every start.
    void makeHelpFlag() const;

    Command* parent_ = nullptr;
    mutable Flag* helpFlag_ = nullptr;  // the -h/--help switch every command has
    // Tree building is not constant work, but asking for children is: the
    // builder runs once, from whichever accessor comes first.
    mutable std::function<void(Command&)> pendingChildren_;
    std::vector<std::unique_ptr<Command>> children_;
    mutable std::vector<std::unique_ptr<Flag>> flags_;
    std::vector<std::unique_ptr<Flag>> persistentFlags_;
};

// One run of a command: the command the words named, the streams it reads
// and writes, and its context. Input is read through readIn only.
class Invocation {
  public:
    Invocation(Command& command, Streams streams, Context context = {});

    Command& command() const { return *command_; }
    std::ostream& out() const;
    std::ostream& err() const;
    // Writes both pieces to the output stream and flushes it; on standard
    // output they go to the descriptor in one write, not through the buffer.
    Status writeOut(std::string_view first, std::string_view second) const;
    // Writes the text to the error stream; on standard error it goes to the
    // descriptor at once, after what standard output holds.
    void writeErr(std::string_view text) const;
    // Reads the input stream to its end or to `limit` bytes; standard input
    // is read unbuffered, so nothing past the limit is taken from it.
    Result<std::string> readIn(std::size_t limit) const;
    // Whether the input stream is standard input and that is a terminal,
    // where a person types rather than a script pipes.
    bool inputIsTerminal() const;
    const Context& context() const { return context_; }

  private:
    Command* command_;
    Streams streams_;
    Context context_;
};

// Runs the root's tree over the arguments (without the program name): finds
// the command (a group followed by a word that names none of its subcommands
// fails as the root does, unless help is asked for), parses its flags, shows
// help or runs initializers, checks the
// argument count, runs the pre-run check and the command. On an error the
// layer has already written "Error: ..." and the usage text to the error
// stream; the error is returned so the caller can report it once more.
Status execute(Command& root, const std::vector<std::string>& args, Streams streams,
               const std::vector<Initializer>& initializers);
// (Flag values stay as parsed: a tree is built to run once.)

// The command named by the leading words, and the words left for its flags
// and arguments. A first word at the root that names no command is an error
// carrying the suggestion block.
struct Found {
    Command* command;
    std::vector<std::string> rest;
};
Result<Found> findCommand(Command& root, std::vector<std::string> args);

// Fills the command's flags from the words and returns the positional
// arguments, or the first flag error.
Result<std::vector<std::string>> parseFlags(const Command& command,
                                            const std::vector<std::string>& args);

// The help screen and usage text as users see them.
std::string helpScreen(const Command& command);
std::string usageText(const Command& command);

// The manual page of a command (roff, section 1), from the same tree and
// texts as its help screen, and the page's name ("tavrin-ctl-gpu-show").
std::string manPage(const Command& command, std::string_view version, std::string_view date);
std::string manPageName(const Command& command);
// A page for a program without a command tree: its name, one-line summary
// and synopsis lines, then what the manual holds.
std::string manPage(std::string_view name, std::string_view synopsis, const Manual& manual,
                    std::string_view version, std::string_view date);
// A manual's text with "{program}" replaced by the program's name.
std::string manualText(std::string_view text, std::string_view program);

// The commands the layer adds to the root when the tree runs.
std::unique_ptr<Command> helpCommand(const Command& root);
// Adds `help`, `completion` and the hidden completion request, once.
void addBuiltinCommands(Command& root);
// Gives those their manual pages' texts and examples (for the pages only:
// it builds the completion commands, which a run does not need).
void describeBuiltinCommands(Command& root);

}  // namespace tavrin::cli
