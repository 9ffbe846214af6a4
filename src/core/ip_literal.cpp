/*
 * Turns IPv4 and IPv6 literals into bytes in network order without calling the platform's own
 * parser. parse tries the dotted quad first and falls back to parseV6, which itself uses parseV4
 * for a dotted tail. Each parser must consume the whole text; a leftover character makes the
 * result empty. No state is kept between calls.
 */
#include "core/ip_literal.hpp"

#include <algorithm>
#include <cstddef>

#include "core/text.hpp"

namespace tavrin::ip {

std::optional<V4> parseV4(std::string_view text) {
    V4 out{};
    std::size_t fields = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = pos;
        unsigned value = 0;
        // Stopping after four digits keeps value at 9999 or less, so long input cannot overflow
        // it, and a fourth digit fails the checks below anyway.
        while (end < text.size() && text::isDigit(text[end]) && end - pos < 4) {
            value = value * 10 + static_cast<unsigned>(text[end] - '0');
            ++end;
        }
        const std::size_t digits = end - pos;
        if (digits == 0 || value > 255 || (digits > 1 && text[pos] == '0')) {
            return std::nullopt;
        }
        out[fields++] = static_cast<unsigned char>(value);
        if (end == text.size()) {
            return fields == 4 ? std::optional(out) : std::nullopt;
        }
        // Refusing a dot after the fourth field also keeps the write to out in bounds on the next
        // round.
        if (text[end] != '.' || fields == 4) {
            return std::nullopt;
        }
        // After a trailing dot, pos equals the size, and the next round fails because it finds no
        // digit.
        pos = end + 1;
    }
}

std::optional<V6> parseV6(std::string_view text) {
    V6 out{};
    std::size_t filled = 0;
    // Where "::" stands, counted in bytes written before it.
    std::optional<std::size_t> gap;
    std::size_t pos = 0;
    if (text.starts_with("::")) {
        gap = 0;
        pos = 2;
    } else if (text.starts_with(':')) {
        return std::nullopt;
    }
    while (pos < text.size()) {
        std::size_t end = pos;
        unsigned value = 0;
        // Reads a group of up to four hexadecimal digits; a fifth is refused even when the group
        // starts with zeros.
        while (end < text.size() && text::hexValue(text[end]) >= 0) {
            if (end - pos == 4) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(text::hexValue(text[end]));
            ++end;
        }
        if (end < text.size() && text[end] == '.') {
            // Only the last 32 bits may be written as an IPv4 address.
            auto v4 = parseV4(text.substr(pos));
            if (!v4 || filled + 4 > out.size()) {
                return std::nullopt;
            }
            // The quad is parsed again from pos, because its first field was just read as
            // hexadecimal; that value is dropped.
            std::ranges::copy(*v4, out.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += 4;
            break;
        }
        if (end == pos || filled + 2 > out.size()) {
            return std::nullopt;
        }
        out[filled++] = static_cast<unsigned char>(value >> 8);
        out[filled++] = static_cast<unsigned char>(value & 0xff);
        if (end == text.size()) {
            break;
        }
        if (text[end] != ':' || end + 1 == text.size()) {
            return std::nullopt;  // a stray character or a single trailing colon
        }
        pos = end + 1;
        if (text[pos] == ':') {
            if (gap) {
                return std::nullopt;
            }
            gap = filled;
            ++pos;
        }
    }
    if (!gap) {
        return filled == out.size() ? std::optional(out) : std::nullopt;
    }
    // "::" stands for at least one group of zeros.
    if (filled == out.size()) {
        return std::nullopt;
    }
    // Moves what was written after the gap to the end and clears the space it leaves. For "1::2",
    // gap is 2 and filled is 4, so bytes 2-3 move to 14-15 and bytes 2-13 become zero. The copy
    // runs backward because source and target can overlap.
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(*gap);
    const auto written = out.begin() + static_cast<std::ptrdiff_t>(filled);
    std::copy_backward(begin, written, out.end());
    std::fill(begin, out.end() - (written - begin), static_cast<unsigned char>(0));
    return out;
}

std::optional<V6> parse(std::string_view text) {
    // An IPv4 literal has no colon and an IPv6 literal needs one, so the order of the two attempts
    // cannot change a result.
    if (auto v4 = parseV4(text)) {
        V6 out{};
        out[10] = 0xff;
        out[11] = 0xff;
        std::ranges::copy(*v4, out.begin() + 12);
        return out;
    }
    return parseV6(text);
}

}  // namespace tavrin::ip
