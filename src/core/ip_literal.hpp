#pragma once

#include <array>
#include <optional>
#include <string_view>

// IP address literals read by fixed rules, the same on every platform: an
// IPv4 dotted quad of four decimal fields 0-255 without leading zeros, or the
// IPv6 text form of RFC 4291 with at most one "::" and an optional IPv4
// dotted quad as its last 32 bits. Nothing around it is accepted: no
// brackets, zone, port or blanks.
namespace tavrin::ip {

using V4 = std::array<unsigned char, 4>;
using V6 = std::array<unsigned char, 16>;

std::optional<V4> parseV4(std::string_view text);
std::optional<V6> parseV6(std::string_view text);

// Either form as 16 bytes; an IPv4 literal as ::ffff:a.b.c.d.
std::optional<V6> parse(std::string_view text);

}  // namespace tavrin::ip
