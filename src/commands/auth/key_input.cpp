#include "commands/auth/key_input.hpp"

#include <array>

namespace tavrin::cmd {

namespace {

// The UTF-8 forms of every White_Space code point. Each starts with a lead
// byte, so a match at either end is always a whole character.
constexpr std::array<std::string_view, 25> whiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (auto ws : whiteSpace) {
            if (text.starts_with(ws)) {
                text.remove_prefix(ws.size());
                trimmed = true;
            }
        }
    }
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        for (auto ws : whiteSpace) {
            if (text.ends_with(ws)) {
                text.remove_suffix(ws.size());
                trimmed = true;
            }
        }
    }
    return text;
}

}  // namespace tavrin::cmd
