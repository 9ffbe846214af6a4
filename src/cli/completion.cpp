/*
 * Answers a shell's question about which words could come next on the command line. A generated
 * script runs the hidden request, whose handler passes the typed words to complete(); that finds
 * the command they lead to and picks one source of candidates: a waiting flag's value, flag names,
 * subcommands or the command's own argument hook. The result is printed as one candidate per line
 * followed by a directive line, the form the scripts parse. Words produced by hooks are filtered
 * before they are offered, while names from the command tree are only matched against the partial
 * word. The same tree walk serves help topics, and the visible command that prints the scripts is
 * built here too.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <ostream>

#include "cli/options.hpp"
#include "cli/status_line.hpp"

namespace tavrin::cli {

namespace {

constexpr std::size_t kDescriptionLength = 80;

// substr stops at the end of the word, so a prefix longer than the word compares unequal, and an
// empty prefix matches every word.
bool startsWith(std::string_view word, std::string_view prefix) {
    return word.substr(0, prefix.size()) == prefix;
}

// The flag that the previous word names and that still waits for its
// value, if any.
const Flag* pendingFlag(const Command& command, const std::vector<std::string>& rest) {
    if (rest.empty()) {
        return nullptr;
    }
    const std::string& last = rest.back();
    const Flag* flag = nullptr;
    // A bare "--" names no flag, and a word such as "--out=x" already carries its value, so
    // neither leaves a flag waiting.
    if (startsWith(last, "--") && last.size() > 2 && last.find('=') == std::string::npos) {
        flag = command.findFlag(std::string_view(last).substr(2));
    } else if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
        // Only a dash and a single letter count: "-o" can wait for a value, while a longer word
        // such as "-ofile" is not looked up at all.
        flag = command.findShorthand(last[1]);
    }
    // A Bool flag is complete without a value, so the word after it is completed as an ordinary
    // one.
    return flag != nullptr && flag->type != FlagType::Bool ? flag : nullptr;
}

std::vector<Candidate> flagCandidates(const Command& command, std::string_view partial) {
    std::vector<const Flag*> flags = command.localFlags();
    const auto inherited = command.inheritedFlags();
    flags.insert(flags.end(), inherited.begin(), inherited.end());
    // The two lists are sorted together after merging, so local and inherited flags come out
    // interleaved by name.
    std::ranges::sort(flags, [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::vector<Candidate> out;
    for (const Flag* flag : flags) {
        std::string word = "--" + flag->name;
        if (startsWith(word, partial)) {
            out.push_back({std::move(word), flag->help});
        }
    }
    return out;
}

std::vector<Candidate> subcommandCandidates(const Command& command, std::string_view partial) {
    std::vector<const Command*> children;
    for (const auto& child : command.commands()) {
        // The root's help command is offered even when isAvailable() turns it down; a command
        // named "help" deeper in the tree gets no such exception.
        const bool rootHelp = command.parent() == nullptr && child->name() == "help";
        if (child->isAvailable() || rootHelp) {
            children.push_back(child.get());
        }
    }
    std::ranges::sort(children,
                      [](const Command* a, const Command* b) { return a->name() < b->name(); });
    std::vector<Candidate> out;
    for (const Command* child : children) {
        if (startsWith(child->name(), partial)) {
            out.push_back({child->name(), child->shortText});
            // Once the name has matched, the aliases are skipped, so one command never appears
            // twice for the same partial word.
            continue;
        }
        // An alias is offered only when it is what the user is typing.
        for (const std::string& alias : child->aliases) {
            if (startsWith(alias, partial)) {
                out.push_back({alias, child->shortText});
                break;
            }
        }
    }
    return out;
}

// What a hook found, kept to the words that fit the partial one and that a
// shell can insert as they are.
std::vector<Candidate> offered(std::vector<Candidate> found, std::string_view partial) {
    // Hooks receive the partial word but need not honour it, so the prefix is checked again here.
    // The vector is taken by value so that kept candidates can be moved out.
    std::vector<Candidate> out;
    for (Candidate& c : found) {
        if (startsWith(c.value, partial) && insertableWord(c.value)) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

// Descriptions come from servers too: one short printable line.
std::string cleanDescription(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Tab separates a value from its description and newline ends a candidate, so either one
        // inside a description would break the output format. Bytes from 0x80 up are kept, which
        // leaves UTF-8 text whole at this step.
        out += b < 0x20 || b == 0x7f ? ' ' : c;
    }
    return displayText(out, kDescriptionLength);
}

Status runCompleteRequest(const Invocation& run, const std::vector<std::string>& words) {
    Command& self = run.command();
    // Both request names run this handler; the name the user's script called decides whether
    // descriptions are printed.
    const bool descriptions = self.calledAs != kCompleteRequestNoDesc;
    const Completion result = complete(self.root(), words);
    std::string out;
    for (const Candidate& c : result.candidates) {
        out += c.value;
        if (descriptions && !c.description.empty()) {
            out += '\t';
            out += cleanDescription(c.description);
        }
        out += '\n';
    }
    // The directive has to be the last line, since the scripts take it from there and drop output
    // whose last line lacks the colon. With NoFiles alone the line is ":4".
    out += ":" + std::to_string(result.directive) + "\n";
    // The shell reads what it gets; a failed write has no one to be told.
    (void)run.writeOut(out, "");
    // This goes to the error stream, which the scripts discard, so it shows only when the request
    // is run by hand.
    run.writeErr(
        "Completion ended with directive: " + std::string(directiveName(result.directive)) + "\n");
    return {};
}

struct ScriptOptions {
    bool noDescriptions = false;
};

constexpr Option<ScriptOptions> kScriptOptions[] = {
    {.name = "no-descriptions",
     .help = "disable completion descriptions",
     .field = field<&ScriptOptions::noDescriptions>},
};

}  // namespace

std::string directiveName(unsigned directive) {
    if (directive == kDirectiveDefault) {
        return "Default";
    }
    static const std::pair<unsigned, const char*> kNames[] = {
        {kDirectiveError, "Error"},
        {kDirectiveNoSpace, "NoSpace"},
        {kDirectiveNoFiles, "NoFiles"},
        {kDirectiveFiles, "Files"},
        {kDirectiveDirectories, "Directories"},
    };
    std::string name;
    // Names come out in table order: 6 has bits 2 and 4 set and gives "NoSpace|NoFiles".
    for (const auto& [bit, text] : kNames) {
        if ((directive & bit) != 0) {
            name += name.empty() ? "" : "|";
            name += text;
        }
    }
    // Reached empty only when no known bit is set, as with 32. An unknown bit beside a known one
    // is dropped: 36 gives "NoFiles".
    return name.empty() ? "Unknown" : name;
}

bool insertableWord(std::string_view value) {
    // A leading dash would make the inserted word read as a flag, and an empty word would insert
    // nothing.
    if (value.empty() || value[0] == '-') {
        return false;
    }
    for (char c : value) {
        // This is a list of what is allowed, so anything not named fails, including '/', ':', '='
        // and every non-ASCII byte.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+' ||
                        c == '@' || c == ',' || c == '%';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The checks run from the most specific to the most general, and the first that applies decides. A
// default Completion has no candidates and carries NoFiles, so each early "return {}" also keeps
// the shell from falling back to file names.
Completion complete(Command& root, const std::vector<std::string>& words) {
    const std::string partial = words.empty() ? std::string() : words.back();
    // With no words the range is empty; stepping back from end() of an empty vector would be
    // undefined.
    std::vector<std::string> prior(words.begin(), words.empty() ? words.end() : words.end() - 1);

    auto found = findCommand(root, prior);
    if (!found) {
        return {};
    }
    Command& command = *found->command;
    if (command.rawArgs) {
        return {};
    }
    // This comes before the test for a leading dash, because whatever follows a flag that needs a
    // value is that value, even when it starts with '-'.
    if (const Flag* flag = pendingFlag(command, found->rest)) {
        if (flag->takesDirectory) {
            return {{}, kDirectiveDirectories};
        }
        // A flag with neither a path nor a hook gets NoFiles and no candidates, so the shell does
        // not suggest files for a value that is not one.
        if (flag->takesFile || !flag->completeValue) {
            return {{}, flag->takesFile ? kDirectiveFiles : kDirectiveNoFiles};
        }
        // The flags typed before this one count, as they do for arguments.
        const std::vector<std::string> before(found->rest.begin(), found->rest.end() - 1);
        auto positional = parseFlags(command, before);
        if (!positional) {
            return {};
        }
        return {offered(flag->completeValue(command, *positional, partial), partial),
                kDirectiveNoFiles};
    }
    // A lone "-" matches every flag, since all candidates start with "--". A word like "-x" or
    // "--name=v" matches none.
    if (startsWith(partial, "-")) {
        return {flagCandidates(command, partial), kDirectiveNoFiles};
    }

    // Flags typed so far count (an --api-url typed on the line is the one
    // the candidates come from); a line that does not parse offers nothing.
    auto positional = parseFlags(command, found->rest);
    if (!positional) {
        return {};
    }
    // Subcommands are offered only for the first positional word; after that the command's own
    // argument rule applies.
    if (command.hasAvailableSubcommands() && positional->empty()) {
        return {subcommandCandidates(command, partial), kDirectiveNoFiles};
    }
    // With an Exact count of 2, one word typed leaves room (1 < 2) and two do not. Without room
    // neither the hook nor the path fallback runs, and the result stays empty with NoFiles.
    const bool roomLeft = command.args.kind == ArgsRule::Kind::Any ||
                          (command.args.kind == ArgsRule::Kind::Exact &&
                           positional->size() < static_cast<std::size_t>(command.args.count));
    Completion result;
    if (command.completeArgs && roomLeft) {
        result.candidates = offered(command.completeArgs(command, *positional, partial), partial);
    }
    // Paths are a fallback: one usable candidate from the hook is enough to keep the directive at
    // NoFiles.
    if (result.candidates.empty() && roomLeft && command.argPaths != PathKind::None) {
        result.directive =
            command.argPaths == PathKind::File ? kDirectiveFiles : kDirectiveDirectories;
    }
    return result;
}

bool completesDirectories(const Command& root) {
    if (root.argPaths == PathKind::Directory) {
        return true;
    }
    for (const Flag* flag : root.localFlags()) {
        if (flag->takesDirectory) {
            return true;
        }
    }
    return std::ranges::any_of(root.commands(),
                               [](const auto& child) { return completesDirectories(*child); });
}

std::vector<Candidate> completeHelpTopics(const Command& help,
                                          const std::vector<std::string>& words,
                                          std::string_view partial) {
    // Starts at the root and goes one level down per word, so no words at all lists the top-level
    // commands, and one unknown word ends the walk with nothing.
    const Command* topic = &help.root();
    for (const std::string& word : words) {
        topic = topic->findChild(word);
        if (topic == nullptr) {
            return {};
        }
    }
    return subcommandCandidates(*topic, partial);
}

std::unique_ptr<Command> completionCommand(const Command& root) {
    // A copy of the name, because the lambdas below hold it and run after this function has
    // returned.
    const std::string program = root.name();
    auto group = std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell");
    group->longText = "Generate the autocompletion script for " + program +
                      " for the specified shell.\n"
                      "See each sub-command's help for details on how to use the generated "
                      "script.\n";
    group->args = ArgsRule::none();
    group->addCommandsLater([program](Command& completion) {
        // The pointers captured below refer to string literals, so they stay valid for as long as
        // the subcommands do.
        for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
            auto sub = std::make_unique<Command>(
                shell, "Generate the autocompletion script for " + std::string(shell));
            sub->args = ArgsRule::none();
            setRun(*sub, kScriptOptions,
                   [shell, program](const Invocation& run, const ScriptOptions& options,
                                    const std::vector<std::string>&) -> Status {
                       // Worked out when a script is asked for, not when the command is built,
                       // because the search may visit the whole tree.
                       const bool directories = completesDirectories(run.command().root());
                       return run.writeOut(
                           completionScript(shell, program, !options.noDescriptions, directories),
                           "");
                   });
            completion.addCommand(std::move(sub));
        }
    });
    return group;
}

std::unique_ptr<Command> completeRequestCommand() {
    auto request = std::make_unique<Command>(
        std::string(kCompleteRequest), "Request shell completion choices for the given words");
    request->aliases = {std::string(kCompleteRequestNoDesc)};
    request->hidden = true;
    // The words belong to the line being completed, not to this command, so they must reach
    // complete() unparsed, flags and all.
    request->rawArgs = true;
    request->run = runCompleteRequest;
    return request;
}

}  // namespace tavrin::cli
