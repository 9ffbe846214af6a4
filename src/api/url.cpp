/*
 * Splits URL text into its parts without decoding percent escapes, and parses IP literals through
 * ip::parse. parseUrl peels one shrinking view in a fixed order: fragment, scheme, query, then
 * authority, and what remains is the path. splitHostPort fills the host and port of the same
 * result, and the small predicates decide which bytes a piece may hold. A failure at any step
 * drops the parts gathered so far and yields nullopt.
 */
#include "api/url.hpp"

#include "core/ip_literal.hpp"
#include "core/text.hpp"

namespace tavrin::api {

namespace {

using text::hexValue;
using text::isDigit;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// compare below 0x20 and be refused as a control.
bool hasControl(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            return true;
        }
    }
    return false;
}

// Every '%' starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        // An escape needs two more characters: in "%4" index 2 equals the size and fails, in "%41"
        // it is the last digit.
        if (i + 2 >= text.size()) {
            return false;
        }
        if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
            return false;
        }
        i += 2;
    }
    return true;
}

// Characters a host may hold besides letters, digits and non-ASCII bytes. A
// percent escape in a host may only stand for a non-ASCII byte or a '%'.
bool validHost(std::string_view host) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:[]<>\"";
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size()) {
                return false;
            }
            const int hi = hexValue(host[i + 1]);
            const int lo = hexValue(host[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            // A high digit below 8 means an ASCII byte, so "%41" and an escaped slash, "%2F", are
            // refused while "%C3" and "%25" pass.
            if (hi < 8 && !(hi == 2 && lo == 5)) {
                return false;
            }
            i += 2;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c) ||
            allowed.find(c) != std::string_view::npos) {
            continue;
        }
        return false;
    }
    return true;
}

// Empty text passes, which is what lets "host:" through with an empty port.
bool allDigits(std::string_view text) {
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

// Splits host and port; false when the port is not numeric or a bracket is
// left open.
bool splitHostPort(std::string_view hostPort, UrlParts& parts) {
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give
        // "::1", and the rest, ":8080", gives the port.
        parts.host = std::string(hostPort.substr(1, close - 1));
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':' || !allDigits(after.substr(1))) {
                return false;
            }
            parts.port = std::string(after.substr(1));
        }
        return validHost(parts.host);
    }
    std::string_view host = hostPort;
    // The last colon splits, so a host may itself hold colons: "a:b:80" gives "a:b" and "80".
    const std::size_t colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = hostPort.substr(colon + 1);
        if (!allDigits(port)) {
            return false;
        }
        parts.port = std::string(port);
        host = hostPort.substr(0, colon);
    }
    parts.host = std::string(host);
    return validHost(parts.host);
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
    if (hasControl(text)) {
        return std::nullopt;
    }
    UrlParts parts;
    std::string_view rest = text;

    // The fragment goes first because it may hold any other delimiter: in "a#b?c" the '?' belongs
    // to the fragment and there is no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validEscapes(fragment)) {
            return std::nullopt;
        }
        parts.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }

    // A scheme is a letter followed by letters, digits, '+', '-' or '.', up
    // to the first ':'; any other character first means there is none.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (isAlpha(c)) {
            continue;
        }
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) {
                break;
            }
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return std::nullopt;
            }
            // Whatever precedes the colon counts, so "localhost:8080" reads as scheme "localhost"
            // with path "8080".
            parts.scheme = text::asciiLower(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }

    // Cut before the authority is sought, so in "//h?x=/y" the slash stays in the query and the
    // host is "h". A bare '?' sets an empty query, which differs from none.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.starts_with("//")) {
        parts.hasAuthority = true;
        rest = rest.substr(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            parts.userInfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        if (!splitHostPort(authority, parts)) {
            return std::nullopt;
        }
    } else if (parts.scheme.empty()) {
        // Without a scheme, a ':' in the first segment would read as one.
        const std::string_view first = rest.substr(0, rest.find('/'));
        // "a_b:c" ends here: the underscore stopped the scheme scan, yet the colon comes before
        // any slash. "/a:b" passes because its first segment is empty.
        if (first.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }

    if (!validEscapes(rest)) {
        return std::nullopt;
    }
    parts.path = std::string(rest);
    return parts;
}

std::optional<IpAddress> parseIp(std::string_view text) { return ip::parse(text); }

}  // namespace tavrin::api
