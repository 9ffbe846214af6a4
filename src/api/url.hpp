#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::api {

// The parts of an absolute or relative URL of the form
// scheme://userinfo@host:port/path?query#fragment, split as written.
struct UrlParts {
    std::string scheme;  // lower case; empty when the text has none
    bool hasAuthority = false;
    std::optional<std::string> userInfo;  // present when the authority holds an '@'
    std::string host;                     // brackets of an IPv6 literal removed
    std::string port;                     // digits only; may be empty
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Splits a URL. Fails (nullopt) on control characters, a ':' where a scheme
// should start, a bad percent escape in the host, path or fragment, a host
// character that a URL cannot hold, a non-numeric port or an unclosed '['.
std::optional<UrlParts> parseUrl(std::string_view text);

// Parses an IPv4 or IPv6 literal into its 16-byte form (IPv4 as ::ffff:a.b.c.d).
using IpAddress = std::array<unsigned char, 16>;
std::optional<IpAddress> parseIp(std::string_view text);

}  // namespace tavrin::api
