/*
 * Checks the Windows rules for building a command line and for finding a program, as plain string
 * functions that need no Windows to run. Quoted arguments are compared with fixed texts and then
 * read back by readArguments, a separate parser written here, so a quoting mistake shows as a
 * changed argument list. On Windows the system's own parser reads the same line as a second
 * witness. The search tests list the candidate files a PATH value gives and which paths count as
 * absolute.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_rules.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace tavrin::platform::windows_rules {
namespace {

// The arguments after the program name, read by the C runtime's rules:
// 2n backslashes and a quote give n backslashes and open or close quoting,
// 2n+1 give n backslashes and a literal quote, other backslashes are
// literal, and blanks outside quotes separate.
std::vector<std::string> readArguments(std::string_view line) {
    std::size_t pos = 0;
    // The program name follows a simpler rule than the arguments: in quotes it runs to the next
    // quote, otherwise to the first blank, and backslashes mean nothing special. The blank after
    // it is left for the main loop, which skips it because no argument has begun.
    if (!line.empty() && line[0] == '"') {
        pos = line.find('"', 1);
        pos = pos == std::string_view::npos ? line.size() : pos + 1;
    } else {
        pos = line.find_first_of(" \t");
        pos = pos == std::string_view::npos ? line.size() : pos;
    }
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    while (pos < line.size()) {
        const char c = line[pos];
        if (c == '\\') {
            // The whole run is counted first, since its meaning depends on what follows. Three
            // backslashes and a quote give one backslash and a literal quote; two and a quote give
            // one backslash and leave the quote for the next turn, where it toggles quoting.
            std::size_t count = 0;
            while (pos < line.size() && line[pos] == '\\') {
                ++count;
                ++pos;
            }
            if (pos < line.size() && line[pos] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                    ++pos;
                }
            } else {
                current.append(count, '\\');
            }
            inArgument = true;
            // pos already stands behind the run, so the increment at the bottom would swallow a
            // character, such as the quote just left for the next turn.
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            // A quote alone begins an argument, which is how "" yields an empty one instead of
            // vanishing.
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) {
                args.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
        ++pos;
    }
    // The last argument has no blank behind it to push it. An unclosed quote ends here too, with
    // what was gathered so far.
    if (inArgument) {
        args.push_back(current);
    }
    return args;
}

#ifdef _WIN32
// What Windows' own parser makes of the line, program name included.
std::vector<std::string> systemArguments(const std::string& line) {
    auto toWide = [](const std::string& s) {
        // One wide unit per byte is enough room, since UTF-8 text never needs more UTF-16 units
        // than it has bytes; the call's return value then gives the true length.
        std::wstring w(s.size(), L'\0');
        w.resize(static_cast<std::size_t>(MultiByteToWideChar(
            CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
        return w;
    };
    auto toUtf8 = [](const wchar_t* w) {
        // A UTF-16 unit takes at most three bytes in UTF-8, so this is ample, with one more for
        // the terminator. The length -1 makes the returned count include that terminator, hence
        // the 1 taken off.
        std::string s(4 * wcslen(w) + 1, '\0');
        s.resize(static_cast<std::size_t>(
            WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), static_cast<int>(s.size()), nullptr,
                                nullptr)) -
                 1);
        return s;
    };
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(toWide(line).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(toUtf8(argv[i]));
    }
    // The array and its strings are a single allocation, so one call frees them, after the strings
    // have been copied out.
    LocalFree(argv);
    return out;
}
#endif

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    // Backslashes are doubled only in front of a quote. In a\"b the one becomes two, and a third
    // escapes the quote. The end of "dir with\" is doubled too, or it would escape the closing
    // quote, while an argument that needs no quotes keeps its last backslash single.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"-p", "-p"},
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"trailing\\", "trailing\\"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"new\nline", "\"new\nline\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"dir with\\", "\"dir with\\\\\""},
        {"two\\\\ back\\\\", "\"two\\\\ back\\\\\\\\\""},
        {"\\\\server\\share x", "\"\\\\server\\share x\""},
        {"\"", "\"\\\"\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
    }
}

TEST(WindowsCommandLine, ArgumentsReadBackExactly) {
    const std::vector<std::string> args = {
        "-p",          "22",      "-l",           "user",     "--",
        "203.0.113.7", "",        "a b",          "a\"b",     "a\\\"b",
        "end\\",       "end\\\\", "sp ace\\",     "\\\\\"\"", "\"quoted\"",
        " ",           "\t",      "x\\y\\\\z w",  "\\",       "caf\xc3\xa9",
    };
    const std::string line = commandLine("ssh", args);
    EXPECT_TRUE(line.starts_with("ssh -p 22 -l user -- 203.0.113.7 \"\" \"a b\" ")) << line;
    EXPECT_EQ(readArguments(line), args) << line;
    // An unquoted program path would end at its first blank, and "Files\ssh.exe" would come back
    // as an extra argument.
    EXPECT_EQ(readArguments(commandLine("C:\\Program Files\\ssh.exe", {"x y"})),
              std::vector<std::string>{"x y"});
    EXPECT_EQ(commandLine("C:\\Program Files\\ssh.exe", {}), "\"C:\\Program Files\\ssh.exe\"");
#ifdef _WIN32
    std::vector<std::string> expected = {"ssh"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(systemArguments(line), expected) << line;
#endif
}

TEST(WindowsSearchPath, OnlyAbsoluteDirectoriesAndExeFiles) {
    struct Case {
        std::string name;
        std::string searchPath;
        std::vector<std::string> candidates;
    };
    const std::vector<Case> cases = {
        {"ssh",
         "C:\\Windows\\System32;C:\\Windows\\System32\\OpenSSH\\",
         {"C:\\Windows\\System32\\ssh.exe", "C:\\Windows\\System32\\OpenSSH\\ssh.exe"}},
        {"ssh", ";.;bin;C:relative;\\rooted;..\\up;c:/tools/", {"c:/tools/ssh.exe"}},
        {"ssh", "\"C:\\Program Files\\Git\\usr\\bin\";\\\\server\\share\\bin",
         {"C:\\Program Files\\Git\\usr\\bin\\ssh.exe", "\\\\server\\share\\bin\\ssh.exe"}},
        {"ssh.EXE", "D:\\x", {"D:\\x\\ssh.EXE"}},
        {"ssh.bat", "D:\\x", {"D:\\x\\ssh.bat.exe"}},
        {"ssh", "", {}},
        {"", "C:\\x", {}},
        {"C:\\tools\\ssh", "C:\\x", {"C:\\tools\\ssh.exe"}},
        {"sub/ssh.exe", "C:\\x", {"sub/ssh.exe"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executableCandidates(c.name, c.searchPath), c.candidates)
            << c.name << " in " << c.searchPath;
    }
}

TEST(WindowsSearchPath, AbsolutePaths) {
    struct Case {
        std::string path;
        bool absolute;
    };
    // "C:" and "C:x" depend on the current directory of that drive and "\x" on the current drive,
    // so none of them is absolute. A drive must be a letter, and a path still in quotes does not
    // count.
    const std::vector<Case> cases = {
        {"C:\\", true},  {"z:/x", true},     {"\\\\srv\\s", true}, {"//srv/s", true},
        {"C:", false},   {"C:x", false},     {"\\x", false},       {"x\\y", false},
        {"", false},     {"1:\\x", false},   {".\\x", false},      {"\"C:\\x\"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
    }
}

}  // namespace
}  // namespace tavrin::platform::windows_rules
