#include "core/lower_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace tavrin::text {

namespace {

// Code points first, first + step, ... (count of them) map to themselves
// plus delta.
struct LowerRun {
    char32_t first;
    std::uint8_t step;
    std::uint8_t count;
    std::int32_t delta;
};

// Constant data, so a run pays nothing for it until a key needs it. The
// table is generated (scripts/gen-lower-case-table.py) and kept in the
// repository, so a build needs no character database.
constexpr LowerRun kLowerRuns[] = {
#include "core/lower_case_table.inc"
};

static_assert(std::ranges::is_sorted(kLowerRuns, {}, &LowerRun::first));

}  // namespace

char32_t simpleLower(char32_t rune) {
    if (rune < 0x80) {
        return static_cast<char32_t>(asciiLower(static_cast<char>(rune)));
    }
    // The last run starting at or before the code point is the only candidate.
    const auto* after =
        std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), rune,
                         [](char32_t r, const LowerRun& run) { return r < run.first; });
    if (after == std::begin(kLowerRuns)) {
        return rune;
    }
    const LowerRun& run = *(after - 1);
    const char32_t offset = rune - run.first;
    if (offset % run.step != 0 || offset / run.step >= run.count) {
        return rune;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(rune) + run.delta);
}

std::string simpleLower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const Utf8 u = decodeUtf8(s, i);
        if (!u.valid) {
            out += s[i];
        } else if (u.rune < 0x80) {
            out += asciiLower(s[i]);
        } else {
            appendUtf8(out, simpleLower(u.rune));
        }
        i += u.width;
    }
    return out;
}

}  // namespace tavrin::text
