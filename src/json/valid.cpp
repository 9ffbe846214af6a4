#include "json/valid.hpp"
#include "json/scan.hpp"

#include <cstdint>
#include <cstring>
#include <new>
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

// Inline with the word's length known, the comparison is one or two loads.
template <std::size_t N>
[[gnu::always_inline]] inline std::size_t scanLiteral(std::string_view t, std::size_t i,
                                                      const char (&word)[N]) {
    constexpr std::size_t size = N - 1;
    return t.size() - i >= size && std::memcmp(t.data() + i, word, size) == 0 ? i + size : npos;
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

// Over the whole text, the verdict. Over a prefix, the walk keeps each state
// it reaches before the prefix's end and stops, without a verdict, where the
// prefix no longer tells: a token reaching the end may read on differently
// once more text is there. Every scan looks only at bytes up to where it
// stops, so a state kept on a prefix is the one the whole text reaches.
template <bool Whole>
bool Validation::walk(std::string_view t) {
    const std::size_t n = t.size();
    std::vector<char>& open = open_;
    std::size_t i = at_;
    // Between two kept states at most one container opens or closes: that
    // is what a stop on a prefix undoes.
    // Kept in locals, which stay in registers, and stored once at the stop.
    std::size_t keptAt = at_;
    bool keptDue = valueDue_;
    std::size_t depth = open.size();  // open.size(), without reading the vector
    std::size_t keptDepth = depth;
    char keptTop = 0;
    const auto keep = [&](std::size_t at, bool valueDue) {
        if constexpr (!Whole) {
            if (at < n) {
                keptAt = at;
                keptDue = valueDue;
                keptDepth = depth;
            }
        }
    };
    const auto stop = [&] {
        if constexpr (!Whole) {
            if (depth > keptDepth) {
                open.pop_back();
            } else if (depth < keptDepth) {
                open.push_back(keptTop);  // within the capacity it had
            }
            at_ = keptAt;
            valueDue_ = keptDue;
        }
        return false;
    };
    if (!valueDue_) {
        goto valueEnded;
    }
    i = skipSpaceAt(t, i);
    while (true) {
        // A value is due at i.
        keep(i, true);
        if (i >= n) {
            return stop();
        }
        switch (t[i]) {
            case '{':
                i = skipSpaceAt(t, i + 1);
                if (i < n && t[i] == '}') {
                    ++i;
                    break;
                }
                open.push_back('}');
                ++depth;
                i = scanMemberName(t, i);
                if (i == npos) {
                    return stop();
                }
                continue;
            case '[':
                i = skipSpaceAt(t, i + 1);
                if (i < n && t[i] == ']') {
                    ++i;
                    break;
                }
                open.push_back(']');
                ++depth;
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
            return stop();
        }
    valueEnded:
        // A value ended: close containers until another value is due.
        while (true) {
            keep(i, false);
            i = skipSpaceAt(t, i);
            if (open.empty()) {
                if constexpr (Whole) {
                    return i == n;
                } else {
                    return stop();  // what follows the value is judged on the whole
                }
            }
            if (i >= n) {
                return stop();
            }
            if (t[i] == ',') {
                i = skipSpaceAt(t, i + 1);
                if (open.back() == '}') {
                    i = scanMemberName(t, i);
                    if (i == npos) {
                        return stop();
                    }
                }
                break;
            }
            if (t[i] != open.back()) {
                return stop();
            }
            if constexpr (!Whole) {
                keptTop = open.back();
            }
            open.pop_back();
            --depth;
            ++i;
        }
    }
}

void Validation::advance(std::string_view textSoFar) noexcept {
    // A token may run through many pieces (a long string). It is walked
    // again only once the text has grown by as much as was walked in vain,
    // which keeps all the walking within about twice the text.
    if (!advancing_ || textSoFar.size() - tried_ < tried_ - at_) {
        return;
    }
    tried_ = textSoFar.size();
    try {
        walk<false>(textSoFar);
    } catch (const std::bad_alloc&) {
        // The stack may be half changed: the whole text is walked at the end.
        open_.clear();
        at_ = 0;
        valueDue_ = true;
        advancing_ = false;
    }
}

bool Validation::finish(std::string_view whole) { return walk<true>(whole); }

bool isValid(std::string_view t) { return Validation().finish(t); }

}  // namespace tavrin::json
