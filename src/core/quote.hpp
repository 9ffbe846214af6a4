#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How text that the program did not write itself (words typed by the user,
// texts from a server or a file) is shown in messages: control and invisible
// characters escaped, so none of it can drive a terminal.
namespace tavrin::text {

// A double-quoted string with backslash escapes: "a\tb\x1b".
std::string quote(std::string_view text);

// The same escapes without the quotes, at most `limit` characters of the
// text (then "..."), for a value that stands in a fixed message.
std::string shown(std::string_view text, std::size_t limit = 80);

// One character as it appears inside a quote with the given quote mark.
void appendEscaped(std::string& out, char32_t rune, char quoteMark);
// A byte as \xNN.
void appendHexByte(std::string& out, unsigned char b);

}  // namespace tavrin::text
