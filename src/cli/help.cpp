/*
 * Renders the text that users read about commands: the usage block, the full help screen, and
 * manual pages in roff. The help screen puts a command's long text above its usage block, while
 * each manual page is built as one growing string, section by section. Both outputs read the same
 * command tree and share the helpers for long text, sorted children, use lines and default values,
 * so a change there shows in both. Text bound for a page first has its program slot filled and is
 * then escaped, with roff requests added around the escaped result. Nothing is kept between calls;
 * the help command looks up its topic in the tree when it runs.
 */
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/quoting.hpp"

namespace tavrin::cli {
namespace {

// Keeps the description column steady when all subcommand names are short; usageText widens it for
// longer names.
constexpr std::size_t kMinNameWidth = 11;

// Text that is empty or all whitespace gives an empty string, which roffParagraphs relies on to
// recognise blank lines.
std::string trimRight(std::string_view s) {
    const auto end = s.find_last_not_of(" \t\n\v\f\r");
    return std::string(end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1));
}

// Width in characters, not bytes, so that padding lines up.
std::size_t displayWidth(std::string_view s) {
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking with 0xc0 and skipping
    // 0x80 counts one per character: a two-byte é counts as 1.
    return static_cast<std::size_t>(std::ranges::count_if(
        s, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Text already at or over the width comes back whole, never cut; the early return also keeps the
// unsigned subtraction from wrapping.
std::string padRight(const std::string& s, std::size_t width) {
    const std::size_t have = displayWidth(s);
    return have >= width ? s : s + std::string(width - have, ' ');
}

// The parent's path comes before the command's own use text, so a child with use "add NAME" under
// "tool" gives "tool add NAME [flags]". The root has no parent and shows its use text alone.
std::string useLine(const Command& command) {
    std::string line = command.parent() == nullptr
                           ? command.use
                           : command.parent()->commandPath() + " " + command.use;
    // A use text that already places "[flags]" itself keeps it where it is and gets no second one.
    if (line.find("[flags]") == std::string::npos) {
        line += " [flags]";
    }
    return line;
}

// Starts with a space so that callers can append it straight to the help text. Empty, false and
// zero-duration defaults add nothing, since they tell the reader little.
std::string defaultSuffix(const Flag& flag) {
    switch (flag.type) {
        case FlagType::String:
            return flag.defaultText.empty() ? "" : " (default " + quote(flag.defaultText) + ")";
        case FlagType::Bool:
            return flag.defaultText == "false" ? "" : " (default " + flag.defaultText + ")";
        case FlagType::Duration:
            return flag.defaultText == "0s" ? "" : " (default " + flag.defaultText + ")";
        case FlagType::Int:
            // Whole-number flags show their range whatever the default is: least 1, most 64 and
            // default 8 give " (1 to 64, default 8)".
            return " (" + std::to_string(flag.range.least) + " to " +
                   std::to_string(flag.range.most) + ", default " + flag.defaultText + ")";
    }
    return "";
}

// The word after a flag that takes a value, for the kind of value: a
// directory's flag says so, since completion offers directories only.
std::string_view typeWord(const Flag& flag) {
    switch (flag.type) {
        case FlagType::String:
            return flag.takesDirectory ? "directory" : "string";
        case FlagType::Duration:
            return "duration";
        case FlagType::Int:
            return "int";
        // A bool flag gets no word, and callers take the empty result as the sign to leave out the
        // separating space too.
        case FlagType::Bool:
            break;
    }
    return "";
}

// One line per flag; help texts start three columns after the widest left
// part. No newline after the last line.
std::string flagTable(const std::vector<const Flag*>& flags) {
    // Two passes: the first builds the left parts and finds the widest, the second pads. The help
    // column depends on every row, so no row can be written before all are measured.
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const Flag* flag : flags) {
        // Both forms are eight characters long, so long names line up with or without a shorthand.
        // The std::string around the first literal matters: adding a char to a bare literal would
        // move the pointer instead of appending.
        std::string left = flag->shorthand != 0 ? std::string("  -") + flag->shorthand + ", --"
                                                : std::string("      --");
        left += flag->name;
        if (const std::string_view word = typeWord(*flag); !word.empty()) {
            left += " ";
            left += word;
        }
        // Must come before the move on the next line, which leaves the left part unspecified.
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), flag->help + defaultSuffix(*flag));
    }
    std::string table;
    for (const auto& [left, text] : rows) {
        // Continuation lines of a multi-line help text keep the text column.
        std::string right;
        for (const char c : text) {
            right += c;
            if (c == '\n') {
                right += std::string(width + 3, ' ');
            }
        }
        // With left parts of 15 and 19 characters the width is 19, so the first gets 7 spaces and
        // the second 3, and both help texts start after 22 characters.
        table += left + std::string(width - left.size() + 3, ' ') + right + "\n";
    }
    return trimRight(table);
}

// The pointers are borrowed from the command's own children and hold only while it keeps them.
// Unavailable children are included; callers filter them out.
std::vector<const Command*> sortedChildren(const Command& command) {
    std::vector<const Command*> children;
    for (const auto& child : command.commands()) {
        children.push_back(child.get());
    }
    std::ranges::sort(children,
                      [](const Command* a, const Command* b) { return a->name() < b->name(); });
    return children;
}

// Text for roff: backslashes doubled, hyphens made literal, and a line that
// would start with a control character protected.
std::string roff(std::string_view text) {
    std::string out;
    // Starts true because the text may be placed at the start of an output line. Where it is not,
    // the added \& has no width and prints nothing.
    bool lineStart = true;
    for (char c : text) {
        // The guard goes out before the character itself, so ".x-y" becomes "\&.x\-y" and is
        // printed rather than read as a request.
        if (lineStart && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

// The long text the help screen and manual page show: the command's own, or
// its manual's, or its short text.
std::string_view longTextOf(const Command& command) {
    // The result is a view into the command or its manual, so it must not outlive them. It is
    // empty only when all three texts are.
    if (!command.longText.empty()) {
        return command.longText;
    }
    if (command.manual != nullptr && !command.manual->longText.empty()) {
        return command.manual->longText;
    }
    return command.shortText;
}

// Paragraphs of a help text; blank lines start new ones.
std::string roffParagraphs(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    bool blank = false;
    // The comparison includes text.size() so that the last line is handled even without a newline
    // after it; start then becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string line = trimRight(text.substr(start, end - start));
        if (line.empty()) {
            // A break is only remembered here and written when the next non-empty line comes.
            // Leading and trailing blank lines therefore leave no stray .PP, and a run of blank
            // lines gives just one.
            blank = !out.empty();
        } else {
            if (blank) {
                out += ".PP\n";
                blank = false;
            }
            // Indented lines (examples) keep their layout.
            out += line.starts_with(" ") ? ".nf\n" + roff(line) + "\n.fi\n" : roff(line) + "\n";
        }
        start = end + 1;
    }
    return out;
}

std::string roffFlags(const std::vector<const Flag*>& flags) {
    std::string out;
    for (const Flag* flag : flags) {
        // .TP takes the next output line as the tag and what follows as its indented body, so the
        // shorthand, name and type word must stay on one line.
        out += ".TP\n";
        if (flag->shorthand != 0) {
            out += "\\fB\\-" + std::string(1, flag->shorthand) + "\\fR, ";
        }
        out += "\\fB\\-\\-" + roff(flag->name) + "\\fR";
        if (const std::string_view word = typeWord(*flag); !word.empty()) {
            out += " \\fI" + std::string(word) + "\\fR";
        }
        out += "\n" + roff(flag->help + defaultSuffix(*flag)) + "\n";
    }
    return out;
}

}  // namespace

// "tool remote add" becomes "tool-remote-add". Headers, command lists and cross-references all
// take page names from here, so they agree with each other.
std::string manPageName(const Command& command) {
    std::string name = command.commandPath();
    std::ranges::replace(name, ' ', '-');
    return name;
}

namespace {

}  // namespace

// Replaces each "{program}" slot. The search goes on after the slot in the source text, so a
// program name put in is never scanned again; text without a slot comes back unchanged.
std::string manualText(std::string_view text, std::string_view program) {
    constexpr std::string_view slot = "{program}";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(slot); at != std::string_view::npos;
         at = text.find(slot, from)) {
        out.append(text.substr(from, at - from)).append(program);
        from = at + slot.size();
    }
    return out.append(text.substr(from));
}

namespace {

std::string expand(std::string_view text, std::string_view program) {
    return manualText(text, program);
}

std::string pageHeader(std::string_view name, std::string_view program, std::string_view version,
                       std::string_view date) {
    std::string title(name);
    // Uppercases ASCII letters only, without asking the locale, so the bytes of multi-byte
    // characters pass through unchanged.
    std::ranges::transform(title, title.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return ".TH \"" + title + "\" \"1\" \"" + std::string(date) + "\" \"" +
           std::string(program) + " " + std::string(version) + "\" \"User Commands\"\n";
}

// Lines kept as they are, set off from the text.
std::string roffBlock(std::string_view text) {
    // Trimming first drops the text's own final newline, which would otherwise leave an empty line
    // inside the unfilled block before .fi.
    return ".RS 4\n.nf\n" + roff(trimRight(text)) + "\n.fi\n.RE\n";
}

// The manual's own sections, then its examples, each file an example reads
// shown before it.
std::string roffManual(const Manual& manual, std::string_view program) {
    std::string out;
    for (const ManualSection& section : manual.sections) {
        out += ".SH " + std::string(section.title) + "\n" +
               roffParagraphs(expand(section.text, program));
        for (const ManualItem& item : section.items) {
            // Later paragraphs of an item keep its indent.
            std::string text = roffParagraphs(expand(item.text, program));
            // A .PP would reset the indent that .TP sets, so it becomes .IP. Both are three
            // characters long, so the newline stays in place, and searching again from the same
            // position finds the next one.
            for (std::size_t at = text.find(".PP\n"); at != std::string::npos;
                 at = text.find(".PP\n", at)) {
                text.replace(at, 3, ".IP");
            }
            out += ".TP\n\\fB" + roff(expand(item.term, program)) + "\\fR\n" + text;
        }
    }
    if (!manual.examples.empty()) {
        out += ".SH EXAMPLES\n";
        // A file is shown once, before the first example that reads it.
        std::vector<const ExampleFile*> shown;
        for (const Example& example : manual.examples) {
            out += ".PP\n" + roff(expand(example.explanation, program)) + "\n";
            for (const ExampleFile& file : example.files) {
                // Name and text must both match, so two examples may use the same file name with
                // different contents and each version is shown.
                const bool seen = std::ranges::any_of(shown, [&file](const ExampleFile* other) {
                    return other->name == file.name && other->text == file.text;
                });
                shown.push_back(&file);
                // A file with empty text is left out of the page altogether, name included.
                if (!file.text.empty() && !seen) {
                    out += ".PP\n.RS 4\n\\fI" + roff(file.name) + "\\fR:\n.RE\n" +
                           roffBlock(file.text);
                }
            }
            out += ".PP\n" + roffBlock(expand(example.line, program));
        }
    }
    return out;
}

std::string roffSeeAlso(const std::vector<std::string>& related, const Manual* manual) {
    std::vector<std::string> entries;
    for (const std::string& page : related) {
        entries.push_back("\\fB" + roff(page) + "\\fR(1)");
    }
    if (manual != nullptr) {
        for (const std::string_view page : manual->seeAlso) {
            const std::size_t open = page.find('(');
            // Splits "name(5)" so that only the name is bold. Without a parenthesis, substr takes
            // the whole entry and no section is added.
            entries.push_back("\\fB" + roff(page.substr(0, open)) + "\\fR" +
                              std::string(open == std::string_view::npos ? "" : page.substr(open)));
        }
    }
    if (entries.empty()) {
        return "";
    }
    std::string out = ".SH SEE ALSO\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Every entry but the last ends with a comma, and each stands on its own line, which roff
        // joins when it fills the paragraph.
        out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
    }
    return out;
}

// The one-line description of a command on pages: its short text, or its
// manual's summary when it has none.
std::string_view summaryOf(const Command& command) {
    // Returns a view into the command or its manual. Having neither text gives an empty
    // description, not an error.
    if (command.shortText.empty() && command.manual != nullptr) {
        return command.manual->summary;
    }
    return command.shortText;
}

}  // namespace

std::string manPage(const Command& command, std::string_view version, std::string_view date) {
    const std::string name = manPageName(command);
    const std::string program = command.root().name();
    const Manual* manual = command.manual;
    std::string page = pageHeader(name, program, version, date);
    page += ".SH NAME\n" + roff(name) + " \\- " + roff(expand(summaryOf(command), program)) + "\n";

    page += ".SH SYNOPSIS\n";
    if (command.runnable()) {
        page += ".B " + roff(useLine(command)) + "\n";
    }
    if (command.hasAvailableSubcommands()) {
        // The .br keeps the two synopsis forms on separate lines and is needed only when the
        // runnable form was written above.
        page += (command.runnable() ? ".br\n" : "") + std::string(".B ") +
                roff(command.commandPath()) + " [command]\n";
    }
    const std::string_view text = longTextOf(command);
    // The text is empty only if the command has no long or short text and its manual no long text;
    // the manual's summary then stands in, so the section still has content when there is one.
    page += ".SH DESCRIPTION\n" +
            roffParagraphs(text.empty() ? expand(summaryOf(command), program) : std::string(text));
    if (manual != nullptr && !manual->description.empty()) {
        page += ".PP\n" + roffParagraphs(expand(manual->description, program));
    }
    if (!command.aliases.empty()) {
        page += ".PP\nAliases: " + roff(command.name());
        for (const auto& alias : command.aliases) {
            page += ", " + roff(alias);
        }
        page += "\n";
    }

    // Filtered once and used twice: for the COMMANDS section here and for the cross-references at
    // the end, so both name the same pages in the same order.
    std::vector<const Command*> children;
    for (const Command* child : sortedChildren(command)) {
        if (child->isAvailable()) {
            children.push_back(child);
        }
    }
    if (!children.empty()) {
        page += ".SH COMMANDS\n";
        for (const Command* child : children) {
            page += ".TP\n\\fB" + roff(manPageName(*child)) + "\\fR(1)\n" +
                    roff(expand(summaryOf(*child), program)) + "\n";
        }
    }
    if (const auto local = command.localFlags(); !local.empty()) {
        page += ".SH OPTIONS\n" + roffFlags(local);
    }
    if (const auto inherited = command.inheritedFlags(); !inherited.empty()) {
        page += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + roffFlags(inherited);
    }
    if (manual != nullptr) {
        page += roffManual(*manual, program);
    }

    std::vector<std::string> related;
    if (command.parent() != nullptr) {
        related.push_back(manPageName(*command.parent()));
    }
    for (const Command* child : children) {
        related.push_back(manPageName(*child));
    }
    return page + roffSeeAlso(related, manual);
}

// Builds a page for something that has no Command: the name serves as page name and as program, so
// "{program}" in the manual expands to it.
std::string manPage(std::string_view name, std::string_view synopsis, const Manual& manual,
                    std::string_view version, std::string_view date) {
    std::string page = pageHeader(name, name, version, date);
    page += ".SH NAME\n" + roff(name) + " \\- " + roff(expand(manual.summary, name)) + "\n";
    page += ".SH SYNOPSIS\n";
    std::string_view rest = synopsis;
    // Each line of the synopsis becomes one bold form, with .br between them. A final newline adds
    // no empty form, and an empty synopsis leaves just the heading.
    for (bool first = true; !rest.empty(); first = false) {
        const std::size_t end = rest.find('\n');
        page += (first ? "" : ".br\n") + std::string(".B ") + roff(rest.substr(0, end)) + "\n";
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    page += ".SH DESCRIPTION\n" + roffParagraphs(expand(manual.description, name));
    return page + roffManual(manual, name) + roffSeeAlso({}, &manual);
}

std::string usageText(const Command& command) {
    const bool listsCommands = command.hasAvailableSubcommands();
    // Sections open with their own blank line and end without a newline, so any of them can be
    // absent without leaving gaps; the return adds the single final newline.
    std::string text = "Usage:";
    if (command.runnable()) {
        text += "\n  " + useLine(command);
    }
    if (listsCommands) {
        text += "\n  " + command.commandPath() + " [command]";
    }
    if (!command.aliases.empty()) {
        text += "\n\nAliases:\n  " + command.name();
        for (const auto& alias : command.aliases) {
            text += ", " + alias;
        }
    }
    if (listsCommands) {
        std::size_t width = kMinNameWidth;
        // Measured over all children, including those the list below leaves out.
        for (const auto& child : command.commands()) {
            width = std::max(width, child->name().size());
        }
        text += "\n\nAvailable Commands:";
        for (const Command* child : sortedChildren(command)) {
            // The help command is listed by name even if it does not count as available.
            if (child->isAvailable() || child->name() == "help") {
                text += "\n  " + padRight(child->name(), width) + " " + child->shortText;
            }
        }
    }
    if (const auto local = command.localFlags(); !local.empty()) {
        text += "\n\nFlags:\n" + flagTable(local);
    }
    if (const auto inherited = command.inheritedFlags(); !inherited.empty()) {
        text += "\n\nGlobal Flags:\n" + flagTable(inherited);
    }
    if (listsCommands) {
        text += "\n\nUse \"" + command.commandPath() +
                " [command] --help\" for more information about a command.";
    }
    return text + "\n";
}

std::string helpScreen(const Command& command) {
    std::string screen;
    const std::string_view text = longTextOf(command);
    if (!text.empty()) {
        screen = trimRight(text) + "\n\n";
    }
    // Tests for any children at all, not just available ones. A command that neither runs nor has
    // children shows only its long text, as a plain help topic.
    if (command.runnable() || !command.commands().empty()) {
        screen += usageText(command);
    }
    return screen;
}

std::unique_ptr<Command> helpCommand(const Command& root) {
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->longText = "Help provides help for any command in the application.\nSimply type " +
                     root.name() + " help [path to command] for full details.";
    // Captures nothing: the root is found through the running command, so the root passed to
    // helpCommand is needed only while the long text is built.
    help->run = [](const Invocation& run, const std::vector<std::string>& words) -> Status {
        Command& top = run.command().root();
        const auto found = findCommand(top, words);
        if (!found) {
            // An unknown topic writes the quoted words and the root's usage through writeErr,
            // while a found one goes through writeOut.
            run.writeErr("Unknown help topic " + quoteList(words) + "\n" + usageText(top));
            return {};
        }
        return run.writeOut(helpScreen(*found->command), "");
    };
    return help;
}

}  // namespace tavrin::cli
