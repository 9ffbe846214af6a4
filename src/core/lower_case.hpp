#pragma once

#include <string>
#include <string_view>

namespace tavrin::text {

// The Unicode simple lower-case mapping of one code point (one code point
// to one, no context), or the code point itself.
char32_t simpleLower(char32_t rune);

// Lower-cases UTF-8 text code point by code point with simpleLower. Bytes
// that are not valid UTF-8 are kept as they are.
std::string simpleLower(std::string_view s);

}  // namespace tavrin::text
