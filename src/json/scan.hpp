#pragma once

// The byte scanning that the validity check and the reader share; only the
// json units include it. The parts that must inline into their callers are
// here, the rest is in valid.cpp.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::json::scan {

using text::hexValue;
using text::isDigit;

inline constexpr std::size_t npos = std::string_view::npos;

// White space by byte value: one load instead of four comparisons.
inline constexpr auto kSpaceTable = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) {
        table[c] = true;
    }
    return table;
}();

inline bool isSpace(char c) { return kSpaceTable[static_cast<unsigned char>(c)]; }

// Large answers are checked at memory speed: strings and runs of white space
// are scanned a block at a time, with SSE2 where the target has it (every
// x86-64) and 64-bit words everywhere else and for the tail.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t loadWord(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = std::byteswap(w);
    }
    return w;
}

inline constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7fULL;

// High bit set in exactly the bytes below `bound` (1 to 0x80); no carry
// crosses from one byte into the next.
constexpr std::uint64_t bytesBelow(std::uint64_t w, std::uint8_t bound) {
    return ~(((w & kLows) + kOnes * static_cast<std::uint8_t>(0x80 - bound)) | w) & kHighs;
}

constexpr std::uint64_t bytesEqual(std::uint64_t w, char c) {
    return bytesBelow(w ^ (kOnes * static_cast<std::uint8_t>(c)), 1);
}

// Offset of the first byte in [i, n) that ends the plain run of a string (a
// quote, a backslash or a control byte), or n; a word at a time.
[[gnu::noinline]] std::size_t findStringStopWords(const char* t, std::size_t i, std::size_t n);

// The same, 16 bytes at a time while they last.
[[gnu::always_inline]] inline std::size_t findStringStop(const char* t, std::size_t i,
                                                         std::size_t n) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        // A byte is a control byte when max(b, 0x1f) == 0x1f, unsigned.
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                         _mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
        if (const int mask = _mm_movemask_epi8(stop); mask != 0) [[likely]] {
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        }
    }
#endif
    return findStringStopWords(t, i, n);
}

// The end of a run of white space that starts at i.
[[gnu::noinline]] std::size_t skipSpaceRun(std::string_view t, std::size_t i);

// Most tokens follow no white space at all, or one byte of it: those are
// decided here without a call.
[[gnu::always_inline]] inline std::size_t skipSpaceAt(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    if (i < n && !isSpace(t[i])) {
        return i;
    }
    if (i + 1 < n && !isSpace(t[i + 1])) {
        return i + 1;
    }
    return skipSpaceRun(t, i);
}

// Scans a string whose opening quote is just before i; returns the position
// after the closing quote, or npos when the string is malformed.
[[gnu::always_inline]] inline std::size_t scanString(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    while (i < n) {
        i = findStringStop(t.data(), i, n);
        if (i >= n) {
            break;
        }
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') {
            return i + 1;
        }
        if (c != '\\') {
            return npos;  // a control byte
        }
        if (++i >= n) {
            return npos;
        }
        switch (t[i]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++i;
                break;
            case 'u':
                if (n - i < 5) {
                    return npos;
                }
                for (std::size_t k = 1; k <= 4; ++k) {
                    if (hexValue(t[i + k]) < 0) {
                        return npos;
                    }
                }
                i += 5;
                break;
            default:
                return npos;
        }
    }
    return npos;
}

// Scans a number starting at i; returns the position after it, or npos.
std::size_t scanNumber(std::string_view t, std::size_t i);

}  // namespace tavrin::json::scan
