#pragma once

#include <string>
#include <string_view>
#include <vector>

// Windows' rules for command lines and program search, as plain text work
// so that they are tested on every platform. Strings are UTF-8.
namespace tavrin::platform::windows_rules {

// One argument written so that the C runtime's parser of the started
// program (and CommandLineToArgvW) reads back exactly these bytes: left as
// it is when it has no blank or quote and is not empty; otherwise quoted,
// with each quote escaped and the backslashes before a quote, or before the
// closing quote, doubled.
std::string quoteArgument(std::string_view arg);

// A whole command line: the program name (quoted when it holds a blank; it
// is read without escapes), then each argument quoted as above.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

// A drive letter with a separator ("C:\", "c:/") or a UNC start ("\\", "//").
// "C:x" and "\x" depend on the current drive or its directory, so neither
// is absolute.
bool isAbsolutePath(std::string_view path);

// Where a program called `name` is looked for, in order: with ".exe" added
// unless it ends so already, in every absolute directory of the search path
// (entries split at ';', surrounding quotes taken off; empty and relative
// ones skipped, as they would mean the working directory). A name with a
// separator or a drive is taken as a path and is the only candidate. Batch
// files and other PATHEXT kinds are not run: the command interpreter would
// read their arguments by other rules.
std::vector<std::string> executableCandidates(std::string_view name, std::string_view searchPath);

}  // namespace tavrin::platform::windows_rules
