#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavrin::json {

// True when the text holds exactly one RFC 8259 value with optional white
// space around it. Invalid UTF-8 inside strings and duplicate member names are
// allowed; an empty or white-space-only text is not valid.
bool isValid(std::string_view text);

// isValid for a text that arrives in pieces: each piece is checked while the
// next is awaited, so that little is left to check once the whole is there.
class Validation {
  public:
    // Checks on as far as `textSoFar` allows: everything given before, and
    // more. Running out of memory only leaves the work to finish.
    void advance(std::string_view textSoFar) noexcept;
    // isValid(whole), where every text advanced over was a prefix of it.
    bool finish(std::string_view whole);

  private:
    template <bool Whole>
    bool walk(std::string_view text);

    // Where the check stands: the containers open at `at_` (innermost
    // last), and whether a value begins there or one has just ended.
    std::vector<char> open_;
    std::size_t at_ = 0;
    bool valueDue_ = true;
    std::size_t tried_ = 0;  // the text's length at the last advance
    bool advancing_ = true;
};

}  // namespace tavrin::json
