#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Byte-level text helpers that several modules need alike.
namespace tavrin::text {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Lower-cases ASCII letters only; other bytes, UTF-8 included, stay.
inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

// Upper-cases ASCII letters only; other bytes, UTF-8 included, stay.
inline std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = asciiUpper(c);
    }
    return out;
}

// Equal once ASCII letters are folded; other bytes must match exactly.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// The value of one hexadecimal digit, or -1.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends the two hexadecimal digits of a byte.
inline void appendHex(std::string& out, unsigned char b, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

// One UTF-8 sequence. A byte that does not start a valid sequence (overlong
// forms, surrogates and values above U+10FFFF included) is invalid with a
// width of one and U+FFFD as rune, so each bad byte is handled on its own.
struct Utf8 {
    char32_t rune;
    std::size_t width;
    bool valid;
};

inline Utf8 decodeUtf8(std::string_view s, std::size_t pos) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    const auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
        return pos + k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    const auto bits = [&](std::size_t k) { return static_cast<char32_t>(at(k) & 0x3Fu); };
    const unsigned b0 = at(0);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1, 0x80, 0xBF)) {
            return {(b0 & 0x1Fu) << 6 | bits(1), 2, true};
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
            return {(b0 & 0x0Fu) << 12 | bits(1) << 6 | bits(2), 3, true};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
            return {(b0 & 0x07u) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3), 4, true};
        }
    }
    return {0xFFFD, 1, false};
}

// Appends the UTF-8 form of a code point.
inline void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

}  // namespace tavrin::text
