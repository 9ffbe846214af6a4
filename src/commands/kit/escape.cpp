/*
 * Makes one argument fit to stand as a single segment of a request path, so a slash or question
 * mark typed in it cannot split the path or begin a query.
 */
#include "commands/kit/escape.hpp"

#include "core/text.hpp"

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
    std::string out;
    out.reserve(argument.size());
    // Bytes are taken unsigned and one at a time: a two-byte UTF-8 letter gives two escapes, and
    // "a/b" gives "a%2Fb".
    for (unsigned char c : argument) {
        if (keptAsIs(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            text::appendHex(out, c, true);
        }
    }
    return out;
}

}  // namespace tavrin::cmd
