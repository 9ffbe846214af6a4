#include "json/valid.hpp"
#include "json/scan.hpp"

#include <cstdint>
#include <vector>

namespace tavrin::json {

namespace scan {

[[gnu::noinline]] std::size_t findStringStopWords(const char* t, std::size_t i, std::size_t n) {
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = loadWord(t + i);
        const std::uint64_t stop = bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20);
        if (stop != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
        }
    }
    while (i < n) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"' || c == '\\' || c < 0x20) {
            break;
        }
        ++i;
    }
    return i;
}

[[gnu::noinline]] std::size_t skipSpaceRun(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    const char* p = t.data();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')),
                                                        _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
                                           _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')),
                                                        _mm_cmpeq_epi8(b, _mm_set1_epi8('\r'))));
        const auto other = static_cast<unsigned>(~_mm_movemask_epi8(space)) & 0xffffU;
        if (other != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(other));
        }
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = loadWord(p + i);
        const std::uint64_t space =
            bytesEqual(w, ' ') | bytesEqual(w, '\n') | bytesEqual(w, '\t') | bytesEqual(w, '\r');
        const std::uint64_t other = ~space & kHighs;
        if (other != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(other) / 8);
        }
    }
    while (i < n && isSpace(t[i])) {
        ++i;
    }
    return i;
}

std::size_t scanNumber(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    if (i < n && t[i] == '-') {
        ++i;
    }
    if (i >= n || !isDigit(t[i])) {
        return npos;
    }
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(t[i])) {
            ++i;
        }
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (i >= n || !isDigit(t[i])) {
            return npos;
        }
        while (i < n && isDigit(t[i])) {
            ++i;
        }
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        if (i >= n || !isDigit(t[i])) {
            return npos;
        }
        while (i < n && isDigit(t[i])) {
            ++i;
        }
    }
    return i;
}

}  // namespace scan

namespace {

using scan::npos;
using scan::scanNumber;
using scan::scanString;
using scan::skipSpaceAt;

std::size_t scanLiteral(std::string_view t, std::size_t i, std::string_view word) {
    return t.substr(i, word.size()) == word ? i + word.size() : npos;
}

// Scans `"name" :` and the white space after it, starting at i.
std::size_t scanMemberName(std::string_view t, std::size_t i) {
    if (i >= t.size() || t[i] != '"') {
        return npos;
    }
    i = scanString(t, i + 1);
    if (i == npos) {
        return npos;
    }
    i = skipSpaceAt(t, i);
    if (i >= t.size() || t[i] != ':') {
        return npos;
    }
    return skipSpaceAt(t, i + 1);
}

}  // namespace

bool isValid(std::string_view t) {
    const std::size_t n = t.size();
    // Open containers, innermost last: the only memory the check needs.
    std::vector<char> open;
    std::size_t i = skipSpaceAt(t, 0);
    while (true) {
        // A value is due at i.
        if (i >= n) {
            return false;
        }
        switch (t[i]) {
            case '{':
                i = skipSpaceAt(t, i + 1);
                if (i < n && t[i] == '}') {
                    ++i;
                    break;
                }
                open.push_back('}');
                i = scanMemberName(t, i);
                if (i == npos) {
                    return false;
                }
                continue;
            case '[':
                i = skipSpaceAt(t, i + 1);
                if (i < n && t[i] == ']') {
                    ++i;
                    break;
                }
                open.push_back(']');
                continue;
            case '"':
                i = scanString(t, i + 1);
                break;
            case 't':
                i = scanLiteral(t, i, "true");
                break;
            case 'f':
                i = scanLiteral(t, i, "false");
                break;
            case 'n':
                i = scanLiteral(t, i, "null");
                break;
            default:
                i = scanNumber(t, i);
                break;
        }
        if (i == npos) {
            return false;
        }
        // A value ended: close containers until another value is due.
        while (true) {
            i = skipSpaceAt(t, i);
            if (open.empty()) {
                return i == n;
            }
            if (i >= n) {
                return false;
            }
            if (t[i] == ',') {
                i = skipSpaceAt(t, i + 1);
                if (open.back() == '}') {
                    i = scanMemberName(t, i);
                    if (i == npos) {
                        return false;
                    }
                }
                break;
            }
            if (t[i] != open.back()) {
                return false;
            }
            open.pop_back();
            ++i;
        }
    }
}

}  // namespace tavrin::json
