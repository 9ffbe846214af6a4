#pragma once

// Shared by the fuzz targets: a property that must hold aborts the run with
// a message, which libFuzzer reports as a finding with its input.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

inline std::string_view asText(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each byte `separator`.
inline std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
inline bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t rune = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            n = 1;
            rune = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 2;
            rune = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 3;
            rune = b & 0x07;
        } else {
            return false;
        }
        if (i + n >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xc0) != 0x80) return false;
            rune = (rune << 6) | (c & 0x3f);
        }
        if ((n == 2 && rune < 0x800) || (n == 3 && (rune < 0x10000 || rune > 0x10ffff)) ||
            (rune >= 0xd800 && rune <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Whether a byte could drive a terminal: C0 controls, DEL, and the C1
// controls U+0080 to U+009F as UTF-8 (0xC2 0x80 to 0xC2 0x9F).
inline bool holdsControl(std::string_view text, bool tabAllowed = false) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && !(tabAllowed && b == '\t')) || b == 0x7f) return true;
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            return true;
        }
    }
    return false;
}

// The text cut into consecutive slices, empty ones included, their lengths
// drawn from `key`: a reader fed in pieces must say what it says of the
// whole, wherever the cuts fall.
inline std::vector<std::string_view> slices(std::string_view text, std::uint64_t key) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        // A small generator of our own: the cuts must not move with the
        // standard library's.
        key = key * 6364136223846793005u + 1442695040888963407u;
        const std::size_t length = std::min<std::size_t>(text.size(), (key >> 33) % 67);
        out.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace tavrin::fuzz
