#include "cli/command.hpp"
#include "cli/duration.hpp"
#include "cli/quoting.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"

#include <algorithm>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace tavrin::cli {

Command::Command(std::string useLine, std::string shortDescription)
    : use(std::move(useLine)), shortText(std::move(shortDescription)) {}

void Command::makeHelpFlag() const {
    if (helpFlag_ != nullptr) {
        return;
    }
    auto flag = std::make_unique<Flag>();
    flag->name = "help";
    flag->shorthand = 'h';
    flag->type = FlagType::Bool;
    flag->help = "help for " + name();
    flag->defaultText = "false";
    helpFlag_ = flag.get();
    flags_.insert(flags_.begin(), std::move(flag));
}

std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::commandPath() const {
    return parent_ == nullptr ? name() : parent_->commandPath() + " " + name();
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_ != nullptr) {
        c = c->parent_;
    }
    return *c;
}

const Command& Command::root() const { return const_cast<Command*>(this)->root(); }

Command& Command::addCommand(std::unique_ptr<Command> child) {
    commands();  // keeps attachment order when some are still to be built
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

void Command::addCommandsLater(std::function<void(Command&)> builder) {
    pendingChildren_ = std::move(builder);
}

const std::vector<std::unique_ptr<Command>>& Command::commands() const {
    if (pendingChildren_) {
        auto build = std::move(pendingChildren_);
        pendingChildren_ = nullptr;
        // Commands are only ever made mutable (owned by their parent or by
        // the caller); constness here is the accessor's, not the object's.
        auto& self = const_cast<Command&>(*this);
        const std::size_t before = children_.size();
        build(self);
        for (std::size_t i = before; i < children_.size(); ++i) {
            children_[i]->refreshHelpFlags();
        }
    }
    return children_;
}

Command* Command::findChild(std::string_view word) const {
    for (const auto& child : commands()) {
        if (child->name() == word ||
            std::ranges::find(child->aliases, word) != child->aliases.end()) {
            return child.get();
        }
    }
    return nullptr;
}

bool Command::isAvailable() const {
    if (hidden) {
        return false;
    }
    if (parent_ != nullptr && parent_->parent_ == nullptr && name() == "help") {
        return false;
    }
    return runnable() || hasAvailableSubcommands();
}

bool Command::hasAvailableSubcommands() const {
    if (pendingChildren_) {
        return true;
    }
    return std::ranges::any_of(children_, [](const auto& c) { return c->isAvailable(); });
}

Flag* Command::addFlag(Flag flag, bool persistent) {
    auto& list = persistent ? persistentFlags_ : flags_;
    list.push_back(std::make_unique<Flag>(std::move(flag)));
    return list.back().get();
}

Flag* Command::addStringFlag(std::string name, std::string defaultValue, std::string help,
                             bool persistent) {
    Flag flag;
    flag.name = std::move(name);
    flag.help = std::move(help);
    flag.defaultText = defaultValue;
    flag.text = std::move(defaultValue);
    return addFlag(std::move(flag), persistent);
}

Flag* Command::addBoolFlag(std::string name, std::string help, bool persistent, char shorthand) {
    Flag flag;
    flag.name = std::move(name);
    flag.shorthand = shorthand;
    flag.type = FlagType::Bool;
    flag.help = std::move(help);
    flag.defaultText = "false";
    return addFlag(std::move(flag), persistent);
}

Flag* Command::addDurationFlag(std::string name, std::chrono::nanoseconds defaultValue,
                               std::string help, bool persistent) {
    Flag flag;
    flag.name = std::move(name);
    flag.type = FlagType::Duration;
    flag.help = std::move(help);
    flag.defaultText = formatDuration(defaultValue);
    flag.duration = defaultValue;
    return addFlag(std::move(flag), persistent);
}

Flag* Command::findFirst(const std::function<bool(const Flag&)>& match) const {
    makeHelpFlag();
    for (const auto& f : flags_) {
        if (match(*f)) return f.get();
    }
    for (const Command* c = this; c != nullptr; c = c->parent_) {
        for (const auto& f : c->persistentFlags_) {
            if (match(*f)) return f.get();
        }
    }
    return nullptr;
}

Flag* Command::findFlag(std::string_view flagName) const {
    return findFirst([&](const Flag& f) { return f.name == flagName; });
}

Flag* Command::findShorthand(char shorthand) const {
    if (shorthand == 0) {
        return nullptr;
    }
    // A shorthand belongs to the flag that wins the name lookup.
    return findFirst(
        [&](const Flag& f) { return f.shorthand == shorthand && findFlag(f.name) == &f; });
}

namespace {

void sortByName(std::vector<const Flag*>& flags) {
    std::ranges::sort(flags, [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

}  // namespace

std::vector<const Flag*> Command::localFlags() const {
    makeHelpFlag();
    std::vector<const Flag*> result;
    std::set<std::string_view> seen;
    const std::vector<std::unique_ptr<Flag>>& own = flags_;
    for (const auto* list : {&own, &persistentFlags_}) {
        for (const auto& f : *list) {
            if (seen.insert(f->name).second) {
                result.push_back(f.get());
            }
        }
    }
    sortByName(result);
    return result;
}

std::vector<const Flag*> Command::inheritedFlags() const {
    std::set<std::string_view> seen;
    for (const Flag* f : localFlags()) {
        seen.insert(f->name);
    }
    std::vector<const Flag*> result;
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
        for (const auto& f : c->persistentFlags_) {
            if (seen.insert(f->name).second) {
                result.push_back(f.get());
            }
        }
    }
    sortByName(result);
    return result;
}

Invocation::Invocation(Command& command, Streams streams, Context context)
    : command_(&command), streams_(streams), context_(context) {}

std::ostream& Invocation::out() const {
    return streams_.out != nullptr ? *streams_.out : platform::standardOutput();
}

std::ostream& Invocation::err() const {
    return streams_.err != nullptr ? *streams_.err : platform::standardError();
}

Status Invocation::writeOut(std::string_view first, std::string_view second) const {
    Status written;
    if (streams_.out == nullptr) {
        // Straight to the descriptor: one piece for whoever reads the pipe,
        // and no copy of a response that may be 16 MiB.
        platform::flushStandardOutput();
        written = platform::writeStdout(first, second);
    } else {
        std::ostream& stream = out();
        stream.write(first.data(), static_cast<std::streamsize>(first.size()));
        stream.write(second.data(), static_cast<std::streamsize>(second.size()));
        stream.flush();
        if (!stream) {
            written = fail("write standard output: input/output error");
        }
    }
    // Output the user asked for and did not get is a failure of its own.
    if (!written) {
        written.error().usage = false;
    }
    return written;
}

void Invocation::writeErr(std::string_view text) const {
    if (streams_.err == nullptr) {
        (void)platform::writeStderr(text);  // nowhere left to report it
        return;
    }
    err() << text;
}

Result<std::string> Invocation::readIn(std::size_t limit) const {
    if (streams_.in == nullptr) {
        platform::flushStandardOutput();
        return platform::readStdin(limit);
    }
    std::istream& stream = *streams_.in;
    std::string data(limit, '\0');
    stream.read(data.data(), static_cast<std::streamsize>(limit));
    if (stream.bad()) {
        return fail("read standard input: input/output error");
    }
    data.resize(static_cast<std::size_t>(stream.gcount()));
    return data;
}

bool Invocation::inputIsTerminal() const {
    return streams_.in == nullptr && platform::stdinIsTerminal();
}

// ---- finding the command ----------------------------------------------------

namespace {

bool isBoolFlag(const Command& c, std::string_view name) {
    const Flag* f = c.findFlag(name);
    return f != nullptr && f->type == FlagType::Bool;
}

bool isBoolShorthand(const Command& c, char shorthand) {
    const Flag* f = c.findShorthand(shorthand);
    return f != nullptr && f->type == FlagType::Bool;
}

// The position of the first word that may name a subcommand of `c`: flags
// and the values they take are skipped, "--" ends the search.
std::optional<std::size_t> firstCommandWord(const Command& c,
                                            const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") {
            break;
        }
        const bool hasValue = s.find('=') != std::string::npos;
        if (s.starts_with("--") && !hasValue && !isBoolFlag(c, std::string_view(s).substr(2))) {
            ++i;  // its value
            continue;
        }
        if (s.size() == 2 && s[0] == '-' && !hasValue && !isBoolShorthand(c, s[1])) {
            ++i;
            continue;
        }
        if (!s.empty() && s[0] != '-') {
            return i;
        }
    }
    return std::nullopt;
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = a[i - 1] == b[j - 1] ? diagonal : 1 + std::min({diagonal, above, row[j - 1]});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Visible subcommands of `parent` near the mistyped word, in attachment order.
std::string suggestionBlock(const Command& parent, std::string_view word) {
    const std::string typed = text::asciiLower(word);
    std::string block;
    for (const auto& child : parent.commands()) {
        if (!child->isAvailable()) {
            continue;
        }
        const std::string candidate = text::asciiLower(child->name());
        if (levenshtein(typed, candidate) <= 2 || candidate.starts_with(typed)) {
            block += "\t" + child->name() + "\n";
        }
    }
    return block.empty() ? block : "\n\nDid you mean this?\n" + block;
}

std::unexpected<Error> unknownCommand(const Command& parent, std::string_view word) {
    return fail("unknown command " + quote(word) + " for " + quote(parent.commandPath()) +
                suggestionBlock(parent, word));
}

// The command the leading words name, and where in the words left one stood
// in place of a subcommand of it and named none. Whether that word is an
// error is for the caller: `help gpu nosuch` and completion take it as an
// argument.
struct Located {
    Found found;
    std::optional<std::size_t> unknown;
};

Located locate(Command& root, std::vector<std::string> args) {
    Command* current = &root;
    for (;;) {
        const auto at = firstCommandWord(*current, args);
        if (!at) {
            return {Found{current, std::move(args)}, std::nullopt};
        }
        Command* next = current->findChild(args[*at]);
        if (next == nullptr) {
            return {Found{current, std::move(args)}, at};
        }
        next->calledAs = args[*at];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(*at));
        current = next;
    }
}

bool rejectsUnknownWord(const Command& command, const std::vector<std::string>& rest);

}  // namespace

Result<Found> findCommand(Command& root, std::vector<std::string> args) {
    auto [found, unknown] = locate(root, std::move(args));
    if (unknown && found.command->parent() == nullptr && rejectsUnknownWord(*found.command, {})) {
        return unknownCommand(*found.command, found.rest[*unknown]);
    }
    return found;
}

// ---- flags ------------------------------------------------------------------

namespace {

Result<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        return true;
    }
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        return false;
    }
    return fail("expected true or false");
}

// Decimal digits, with a sign only where the range goes below zero; the
// message names the range, the one place it is written being the table.
Result<long long> parseInt(std::string_view v, IntRange range) {
    const auto wrong = [&] {
        return fail("must be a whole number from " + std::to_string(range.least) + " to " +
                    std::to_string(range.most));
    };
    std::string_view digits = v;
    const bool negative = !digits.empty() && digits[0] == '-' && range.least < 0;
    if (negative) {
        digits.remove_prefix(1);
    }
    // Nineteen digits still fit a long long.
    if (digits.empty() || digits.size() > 18) {
        return wrong();
    }
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return wrong();
        }
        value = value * 10 + (c - '0');
    }
    value = negative ? -value : value;
    if (value < range.least || value > range.most) {
        return wrong();
    }
    return value;
}

Status setFlag(Flag& flag, const std::string& value) {
    Status parsed;
    switch (flag.type) {
        case FlagType::String:
            flag.text = value;
            break;
        case FlagType::Bool:
            if (auto b = parseBool(value)) {
                flag.boolean = *b;
            } else {
                parsed = passUp(std::move(b));
            }
            break;
        case FlagType::Duration:
            if (auto d = parseDuration(value)) {
                flag.duration = *d;
            } else {
                parsed = passUp(std::move(d));
            }
            break;
        case FlagType::Int:
            if (auto n = parseInt(value, flag.range)) {
                flag.integer = *n;
            } else {
                parsed = passUp(std::move(n));
            }
            break;
    }
    if (!parsed) {
        return fail("invalid argument " + quote(value) + " for " + quote("--" + flag.name) +
                    " flag: " + parsed.error().message);
    }
    flag.changed = true;
    return {};
}

// Takes a flag and the value the words give it.
using FlagSink = std::function<Status(Flag&, const std::string&)>;

// "--name", "--name=value" or "--name value"; `i` moves past a consumed value.
Status parseLong(const Command& command, const std::vector<std::string>& args, std::size_t& i,
                 const FlagSink& set) {
    const std::string& word = args[i];
    const std::string_view body = std::string_view(word).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
        return fail("bad flag syntax: " + word);
    }
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    Flag* flag = command.findFlag(name);
    if (flag == nullptr) {
        return fail("unknown flag: --" + std::string(name));
    }
    std::string value;
    if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
    } else if (flag->type == FlagType::Bool) {
        value = "true";
    } else if (i + 1 < args.size()) {
        value = args[++i];
    } else {
        return fail("flag needs an argument: " + word);
    }
    return set(*flag, value);
}

// "-abc" (switches), "-f=value", "-fvalue" or "-f value".
Status parseShort(const Command& command, const std::vector<std::string>& args, std::size_t& i,
                  const FlagSink& set) {
    std::string_view group = std::string_view(args[i]).substr(1);
    while (!group.empty()) {
        const char c = group[0];
        Flag* flag = command.findShorthand(c);
        const std::string where =
            quoteByte(static_cast<unsigned char>(c)) + " in -" + std::string(group);
        if (flag == nullptr) {
            return fail("unknown shorthand flag: " + where);
        }
        std::string value;
        std::string_view rest = group.substr(1);
        if (group.size() > 2 && group[1] == '=') {
            value = group.substr(2);
            rest = {};
        } else if (flag->type == FlagType::Bool) {
            value = "true";
        } else if (group.size() > 1) {
            value = group.substr(1);
            rest = {};
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail("flag needs an argument: " + where);
        }
        TAVRIN_TRY(set(*flag, value));
        group = rest;
    }
    return {};
}

// Reads the words as the command's flags, handing each flag its value, and
// returns the positional arguments.
Result<std::vector<std::string>> readFlags(const Command& command,
                                           const std::vector<std::string>& args,
                                           const FlagSink& set) {
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word.size() < 2 || word[0] != '-') {
            positional.push_back(word);
            continue;
        }
        if (word == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              args.end());
            break;
        }
        TAVRIN_TRY(word[1] == '-' ? parseLong(command, args, i, set)
                                  : parseShort(command, args, i, set));
    }
    return positional;
}

}  // namespace

Result<std::vector<std::string>> parseFlags(const Command& command,
                                            const std::vector<std::string>& args) {
    return readFlags(command, args, setFlag);
}

namespace {

Status checkArgs(const Command& command, const std::vector<std::string>& positional) {
    switch (command.args.kind) {
        case ArgsRule::Kind::Any:
            break;
        case ArgsRule::Kind::Exact:
            if (positional.size() != static_cast<std::size_t>(command.args.count)) {
                return fail("accepts " + std::to_string(command.args.count) + " arg(s), received " +
                            std::to_string(positional.size()));
            }
            break;
        case ArgsRule::Kind::None:
            if (!positional.empty()) {
                return fail("unknown command " + quote(positional[0]) + " for " +
                            quote(command.commandPath()));
            }
            break;
    }
    return {};
}


// Whether the words would show the command's help screen, read exactly as
// its flags will be: a "--help" that is another flag's value asks nothing,
// "--help=false" takes the request back, and words that do not parse get no
// help screen either. Nothing is kept; the real parse comes later, if at all.
bool helpAsked(const Command& command, const std::vector<std::string>& args) {
    const Flag* help = command.findFlag("help");
    if (help == nullptr) {
        return false;
    }
    bool asked = help->boolean;
    const auto read = readFlags(command, args, [&](Flag& flag, const std::string& value) {
        Flag trial = flag;
        auto taken = setFlag(trial, value);
        if (taken && &flag == help) {
            asked = trial.boolean;
        }
        return taken;
    });
    return read && asked;
}

// A word in place of a subcommand that names none is an error at the root,
// which takes no arguments, and in a group below it: showing the group's help
// and ending well would let a script take a mistyped command for a done one.
// A group still shows its help when asked for it.
bool rejectsUnknownWord(const Command& command, const std::vector<std::string>& rest) {
    if (command.commands().empty()) {
        return false;
    }
    if (command.parent() == nullptr) {
        return command.args.kind == ArgsRule::Kind::Any;
    }
    return !command.runnable() && !helpAsked(command, rest);
}

// Runs the found command; a returned error is reported with its usage text.
Status runFound(Command& command, const std::vector<std::string>& rest, Streams streams,
                const std::vector<Initializer>& initializers) {
    const bool raw = command.rawArgs && command.runnable();
    TAVRIN_TRY_VALUE(const std::vector<std::string> positional,
                     raw ? Result<std::vector<std::string>>(rest) : parseFlags(command, rest));
    const Invocation run(command, streams);
    const Flag* help = command.findFlag("help");
    if (!raw && ((help != nullptr && help->boolean) || !command.runnable())) {
        return run.writeOut(helpScreen(command), "");
    }
    for (const auto& init : initializers) {
        TAVRIN_TRY(init(run));
    }
    TAVRIN_TRY(checkArgs(command, positional));
    for (Command* c = &command; c != nullptr; c = c->parent()) {
        if (c->persistentPreRun) {
            TAVRIN_TRY(c->persistentPreRun(run, positional));
            break;
        }
    }
    return command.run(run, positional);
}

}  // namespace

void Command::refreshHelpFlags() {
    if (helpFlag_ != nullptr) {
        helpFlag_->help = "help for " + name();
    }
    // Children still to be built get theirs when they are.
    for (const auto& child : children_) {
        child->refreshHelpFlags();
    }
}

Status execute(Command& root, const std::vector<std::string>& args, Streams streams,
               const std::vector<Initializer>& initializers) {
    // The built-in commands are only made when the words may need them:
    // when they stop at the root (they may name a built-in command, or the
    // root lists or suggests them). Below the root, only the commands of a
    // group are listed or suggested.
    Located located = locate(root, args);
    if (located.found.command == &root) {
        addBuiltinCommands(root);
        located = locate(root, args);
    }
    root.refreshHelpFlags();

    const Invocation report(root, streams);
    auto [found, unknown] = std::move(located);
    Command& command = *found.command;
    if (unknown && rejectsUnknownWord(command, found.rest)) {
        auto error = unknownCommand(command, found.rest[*unknown]);
        report.writeErr("Error: " + error.error().message + "\nRun '" + command.commandPath() +
                        " --help' for usage.\n");
        return error;
    }
    auto status = runFound(command, found.rest, streams, initializers);
    if (!status) {
        std::string text = "Error: " + status.error().message + "\n";
        if (status.error().usage) {
            text += usageText(command) + "\n";
        }
        report.writeErr(text);
    }
    return status;
}

}  // namespace tavrin::cli
