#pragma once

#include <string_view>

namespace tavrin::json {

// True when the text holds exactly one RFC 8259 value with optional white
// space around it. Invalid UTF-8 inside strings and duplicate member names are
// allowed; an empty or white-space-only text is not valid.
bool isValid(std::string_view text);

}  // namespace tavrin::json
