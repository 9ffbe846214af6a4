/*
 * Rewrites arbitrary bytes as printable text with backslash escapes. quote and shown both go
 * through appendAll, which decodes one UTF-8 sequence at a time and sends valid characters to
 * appendEscaped and bad bytes to appendHexByte.
 */
#include "core/quote.hpp"

#include "core/text.hpp"

namespace tavrin::text {

namespace {

// Printable in the sense of the quoting rules: graphic characters and the
// ASCII space. Outside Latin-1 only the common invisible and private-use
// characters are singled out.
bool printable(char32_t r) {
    // Besides ASCII controls this covers DEL, the C1 controls, the no-break space and the soft
    // hyphen.
    if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) {
        return false;
    }
    if (r < 0x100) {
        return true;
    }
    return !(r == 0x061c || r == 0x1680 || r == 0x180e || (r >= 0x2000 && r <= 0x200f) ||
             (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f) || r == 0x3000 ||
             (r >= 0xe000 && r <= 0xf8ff) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) ||
             r == 0xfffe || r == 0xffff || r >= 0xf0000);
}

}  // namespace

void appendEscaped(std::string& out, char32_t r, char quoteChar) {
    // This test comes first because the quote mark and the backslash are printable and would
    // otherwise go out bare.
    if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (printable(r)) {
        appendUtf8(out, r);
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < 0x20 || r == 0x7f) {
        appendHexByte(out, static_cast<unsigned char>(r));
        return;
    }
    const int digits = r < 0x10000 ? 4 : 8;
    out += digits == 4 ? "\\u" : "\\U";
    for (int shift = (digits - 2) * 4; shift >= 0; shift -= 8) {
        text::appendHex(out, static_cast<unsigned char>(r >> shift), false);
    }
}

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    appendHex(out, b, false);
}

namespace {

void appendAll(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8 d = decodeUtf8(text, i);
        if (!d.valid) {
            appendHexByte(out, static_cast<unsigned char>(text[i]));
        } else {
            appendEscaped(out, d.rune, '"');
        }
        i += d.width;
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    appendAll(out, text);
    out += '"';
    return out;
}

// The limit counts characters before escaping, so the result can be longer than limit. The cut
// falls between decoded characters and never splits a UTF-8 sequence or an escape.
std::string shown(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
        end += decodeUtf8(text, end).width;
    }
    std::string out;
    appendAll(out, text.substr(0, end));
    if (end < text.size()) {
        out += "...";
    }
    return out;
}

}  // namespace tavrin::text
