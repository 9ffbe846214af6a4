/*
 * Percent-encodes one URL path segment byte by byte: ASCII letters, digits and the marks listed in
 * keptAsIs stay, other bytes become % and two upper-case hex digits. A slash (0x2F) becomes %2F.
 */
#include "cmd/services/escape.hpp"

namespace tavrin::cmd {

namespace {

bool keptAsIs(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '$':
        case '&':
        case '+':
        case ':':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string escapeSegment(std::string_view argument) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(argument.size());
    // Unsigned, so a byte such as 0xC3 is not negative and c >> 4 stays within the 16 digits.
    for (unsigned char c : argument) {
        if (keptAsIs(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace tavrin::cmd
