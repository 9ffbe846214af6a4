#pragma once

#include <string_view>

namespace tavrin::cmd {

// Drops characters with the Unicode White_Space property from both ends of a
// UTF-8 text; bytes that are not valid UTF-8 are not white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace tavrin::cmd
