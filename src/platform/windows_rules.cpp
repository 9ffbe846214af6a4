/*
 * Plain string functions that build a Windows command line and list the paths where a program may
 * be found. commandLine quotes the program name by a simpler rule of its own and sends each
 * argument through quoteArgument. executableCandidates completes the name with withExe and filters
 * the search path with isAbsolutePath. The functions share no state, so they can be called in any
 * order.
 */
#include "platform/windows_rules.hpp"

#include "core/text.hpp"

namespace tavrin::platform::windows_rules {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string withExe(std::string_view name) {
    constexpr std::string_view kExe = ".exe";
    // The name must be longer than the extension: a bare ".exe" becomes ".exe.exe". The test also
    // keeps the substr offset from wrapping on short names.
    if (name.size() > kExe.size() &&
        text::equalsIgnoreCase(name.substr(name.size() - kExe.size()), kExe)) {
        return std::string(name);
    }
    return std::string(name) + std::string(kExe);
}

}  // namespace

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    // Backslashes are held back until the next character shows how many to write. For a\"b the run
    // of one before the quote becomes three, giving "a\\\"b".
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each backslash before a quote is doubled, then one escapes it.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += c;
        backslashes = 0;
    }
    // The closing quote must not be escaped by the argument's own backslashes.
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    // An empty name is quoted too, or the first argument would be read as the program.
    if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
        line = "\"" + std::string(program) + "\"";
    } else {
        line = std::string(program);
    }
    for (const std::string& arg : args) {
        line += ' ';
        line += quoteArgument(arg);
    }
    return line;
}

bool isAbsolutePath(std::string_view path) {
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) {
        return true;
    }
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

std::vector<std::string> executableCandidates(std::string_view name, std::string_view searchPath) {
    if (name.empty()) {
        return {};
    }
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        return {withExe(name)};
    }
    const std::string file = withExe(name);
    std::vector<std::string> out;
    while (true) {
        const auto semicolon = searchPath.find(';');
        std::string_view dir = searchPath.substr(0, semicolon);
        // A lone quote is both front and back, hence the size test.
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
            dir = dir.substr(1, dir.size() - 2);
        }
        // This also rules out an empty entry, so dir.back() below has a character to read.
        if (isAbsolutePath(dir)) {
            out.push_back(std::string(dir) + (isSeparator(dir.back()) ? "" : "\\") + file);
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        searchPath.remove_prefix(semicolon + 1);
    }
    return out;
}

}  // namespace tavrin::platform::windows_rules
