// The duration forms of flag values and help tables.

#include "cli/duration.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

#include <cstdint>

namespace tavrin::cli {
namespace {

using text::isDigit;

// The duration parser's own quoting: every control or non-ASCII byte as \x.
std::string quoteForDuration(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x80) {
            text::appendHexByte(out, b);
            continue;
        }
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    out += '"';
    return out;
}

// 2^63, the size of the most negative nanosecond count and one more than the largest positive one.
// Parsing works on unsigned magnitudes up to this value and settles the sign at the end.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

std::uint64_t unitOf(std::string_view u) {
    if (u == "ns") return 1;
    // Two characters look alike here and both are accepted: the micro sign U+00B5 and the Greek
    // letter mu U+03BC, each in UTF-8.
    if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
    if (u == "ms") return 1'000'000;
    if (u == "s") return 1'000'000'000;
    if (u == "m") return 60'000'000'000;
    if (u == "h") return 3'600'000'000'000;
    // No unit has the length 0, so the parser can use it to mean an unknown name.
    return 0;
}

// Digits of the fraction, from the right, without trailing zeros; `v` keeps
// the whole part.
void appendFraction(std::string& tail, std::uint64_t& v, int precision) {
    // Stays false through the trailing zeros. With v = 1500 and precision 3 the digits read are 0,
    // 0, 5, so ".5" goes in front of the unit and v is left at 1. If all digits are zero, not even
    // the point is written.
    bool print = false;
    std::string digits;
    for (int i = 0; i < precision; ++i) {
        const auto digit = v % 10;
        print = print || digit != 0;
        if (print) {
            digits.insert(digits.begin(), static_cast<char>('0' + digit));
        }
        v /= 10;
    }
    if (print) {
        tail.insert(0, "." + digits);
    }
}

}  // namespace

// Reads an optional sign and then one or more groups of number and unit, which are added up:
// "1h30m" is 3,600,000,000,000 + 1,800,000,000,000 ns. Units may come in any order and may repeat.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
    // The text is consumed from the front while parsing, so the full input is kept for the error
    // messages.
    const std::string_view orig = text;
    auto invalid = [&] { return fail("invalid duration " + quoteForDuration(orig)); };
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Zero is the one number allowed without a unit; the sign is already gone, so "+0" and "-0"
    // pass too.
    if (text == "0") {
        return std::chrono::nanoseconds{0};
    }
    if (text.empty()) {
        return invalid();
    }
    std::uint64_t total = 0;
    while (!text.empty()) {
        if (!(text[0] == '.' || isDigit(text[0]))) {
            return invalid();
        }
        std::uint64_t whole = 0;
        std::size_t i = 0;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            // Checked before multiplying, so the product cannot wrap; the test after it catches a
            // last digit that goes over the limit.
            if (whole > kLimit / 10) {
                return invalid();
            }
            whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
            if (whole > kLimit) {
                return invalid();
            }
        }
        const bool pre = i > 0;
        text.remove_prefix(i);

        std::uint64_t fraction = 0;
        double scale = 1;
        bool post = false;
        if (!text.empty() && text[0] == '.') {
            text.remove_prefix(1);
            bool overflow = false;
            for (i = 0; i < text.size() && isDigit(text[i]); ++i) {
                // Digits beyond what fits are still consumed but no longer counted. The scale
                // stops growing with them, so the fraction only loses precision and the input is
                // not rejected.
                if (overflow) {
                    continue;
                }
                if (fraction > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t next =
                    fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
                if (next > kLimit) {
                    overflow = true;
                    continue;
                }
                fraction = next;
                scale *= 10;
            }
            post = i > 0;
            text.remove_prefix(i);
        }
        // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
        if (!pre && !post) {
            return invalid();
        }

        // A unit runs up to the next digit or point, so in "1h30m" the first one is "h". Anything
        // else, blanks included, becomes part of the name and fails the lookup.
        for (i = 0; i < text.size() && text[i] != '.' && !isDigit(text[i]); ++i) {
        }
        if (i == 0) {
            return fail("time: missing unit in duration " + quoteForDuration(orig));
        }
        const std::string_view unitName = text.substr(0, i);
        text.remove_prefix(i);
        const std::uint64_t unit = unitOf(unitName);
        if (unit == 0) {
            return fail("time: unknown unit " + quoteForDuration(unitName) + " in duration " +
                        quoteForDuration(orig));
        }
        // Dividing the limit instead of multiplying first keeps the test itself from overflowing.
        if (whole > kLimit / unit) {
            return invalid();
        }
        whole *= unit;
        if (fraction > 0) {
            // For "1.5h" the fraction is 5 and the scale 10, so 5 * (3,600,000,000,000 / 10) adds
            // 1,800,000,000,000 ns. The cast drops any part below one nanosecond.
            whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                                (static_cast<double>(unit) / scale));
            if (whole > kLimit) {
                return invalid();
            }
        }
        total += whole;
        if (total > kLimit) {
            return invalid();
        }
    }
    if (negative) {
        // -2^63 is representable; negate through unsigned arithmetic.
        return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
    }
    // Without a minus sign 2^63 is one too many for the signed count, so only the negative form
    // may reach it.
    if (total > kLimit - 1) {
        return invalid();
    }
    return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string formatDuration(std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    const bool negative = count < 0;
    std::uint64_t u = static_cast<std::uint64_t>(count);
    if (negative) {
        // Negating as unsigned also works for the smallest count, whose magnitude 2^63 has no
        // positive signed value.
        u = ~u + 1;
    }
    std::string tail;
    if (u < 1'000'000'000) {
        if (u == 0) {
            return "0s";
        }
        // Below one second a single unit is used, the largest that leaves a nonzero whole part:
        // 1,500,000 ns becomes "1.5ms".
        int precision = 0;
        if (u < 1'000) {
            tail = "ns";
        } else if (u < 1'000'000) {
            precision = 3;
            tail = "\xc2\xb5s";
        } else {
            precision = 6;
            tail = "ms";
        }
        appendFraction(tail, u, precision);
        tail.insert(0, std::to_string(u));
    } else {
        tail = "s";
        // The text is built from right to left, and u turns from nanoseconds into seconds, then
        // minutes, then hours. For 5400 s this gives "0s", then "30m0s", then "1h30m0s": lower
        // units are kept even when zero, higher ones are left out. Hours are not split into days.
        appendFraction(tail, u, 9);
        tail.insert(0, std::to_string(u % 60));
        u /= 60;
        if (u > 0) {
            tail.insert(0, std::to_string(u % 60) + "m");
            u /= 60;
            if (u > 0) {
                tail.insert(0, std::to_string(u) + "h");
            }
        }
    }
    return negative ? "-" + tail : tail;
}

}  // namespace tavrin::cli
