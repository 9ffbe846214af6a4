#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// The few places where the program depends on the operating system. Each
// platform supplies its own implementation file.
namespace tavrin::platform {

// The user's home directory, or the reason it cannot be determined.
Result<std::string> homeDirectory();

// Full path of an executable found on the search path.
Result<std::string> findExecutable(std::string_view name);

// Reads standard input until its end or until `limit` bytes, never further,
// so whatever follows stays unread for the next reader.
Result<std::string> readStdin(std::size_t limit);

// Writes the two pieces to standard output in one system call where the
// system allows, so a response and its newline are not split.
Status writeStdout(std::string_view first, std::string_view second);

// True when the program was started by double-clicking it in a desktop shell
// rather than from a console.
bool startedFromDesktopShell();

}  // namespace tavrin::platform
