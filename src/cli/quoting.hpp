#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cli {

// The quoting forms of messages: a double-quoted string with backslash
// escapes, a single-quoted character, and a bracketed word list in back
// quotes ([`a` `b`], double quotes for a word back quotes cannot hold).
std::string quote(std::string_view text);
std::string quoteList(const std::vector<std::string>& words);
std::string quoteByte(unsigned char c);

}  // namespace tavrin::cli
