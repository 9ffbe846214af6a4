#pragma once

#include <string>
#include <string_view>

namespace tavrin::cmd {

// One positional argument as one path segment: letters, digits and
// - . _ ~ $ & + : = @ stay, every other byte becomes %XX (upper-case hex).
std::string escapeSegment(std::string_view argument);

}  // namespace tavrin::cmd
