#include "api/proxy.hpp"
#include "core/text.hpp"

#include "api/url.hpp"

namespace tavrin::api {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool isV4(const IpAddress& ip) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (ip[i] != 0) {
            return false;
        }
    }
    return ip[10] == 0xff && ip[11] == 0xff;
}

// 127.0.0.0/8 (also in its IPv4-mapped IPv6 form) and ::1.
bool isLoopback(const IpAddress& ip) {
    static constexpr IpAddress v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (isV4(ip) && ip[12] == 127) || ip == v6Loopback;
}

// "addr/bits" with an IPv4 or IPv6 address; bits counted in the family's own
// width.
struct Cidr {
    IpAddress network;
    int bits;  // over the 16-byte form
};

std::optional<Cidr> parseCidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto ip = parseIp(text.substr(0, slash));
    std::string_view digits = text.substr(slash + 1);
    if (!ip || digits.empty() || digits.size() > 3) {
        return std::nullopt;
    }
    int bits = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        bits = bits * 10 + (c - '0');
    }
    // An IPv6 spelling of an IPv4-mapped address still counts 128 bits.
    const bool v4Written = text.substr(0, slash).find(':') == std::string_view::npos;
    const int width = v4Written ? 32 : 128;
    if (bits > width) {
        return std::nullopt;
    }
    return Cidr{*ip, bits + (128 - width)};
}

bool cidrContains(const Cidr& cidr, const IpAddress& ip) {
    int bits = cidr.bits;
    for (std::size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((ip[i] & mask) != (cidr.network[i] & mask)) {
            return false;
        }
    }
    return true;
}

// One NO_PROXY entry split into host and optional port; false when the entry
// holds no host.
bool splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
    port = {};
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) {
            host = entry;
            return true;
        }
        host = entry.substr(1, close - 1);
        std::string_view after = entry.substr(close + 1);
        if (after.starts_with(':')) {
            port = after.substr(1);
        }
        return !host.empty();
    }
    const std::size_t colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
        return !host.empty();
    }
    host = entry;  // a bare name or an IPv6 address without brackets
    return !host.empty();
}

bool excluded(std::string_view noProxy, const std::string& host, std::string_view port) {
    const std::optional<IpAddress> ip = parseIp(host);
    std::size_t start = 0;
    while (start <= noProxy.size()) {
        std::size_t comma = noProxy.find(',', start);
        if (comma == std::string_view::npos) {
            comma = noProxy.size();
        }
        const std::string entry = text::asciiLower(trim(noProxy.substr(start, comma - start)));
        start = comma + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return true;
        }
        if (auto cidr = parseCidr(entry)) {
            if (ip && cidrContains(*cidr, *ip)) {
                return true;
            }
            continue;
        }
        std::string_view entryHost;
        std::string_view entryPort;
        if (!splitEntry(entry, entryHost, entryPort)) {
            continue;
        }
        const bool portMatches = entryPort.empty() || entryPort == port;
        if (auto entryIp = parseIp(entryHost)) {
            if (ip && *ip == *entryIp && portMatches) {
                return true;
            }
            continue;
        }
        // "*.example.com" and ".example.com" cover names below the domain;
        // "example.com" covers the domain itself too.
        std::string_view domain = entryHost;
        if (domain.starts_with("*.")) {
            domain.remove_prefix(1);
        }
        const bool matchSelf = !domain.starts_with('.');
        std::string suffix;
        suffix.reserve(domain.size() + 1);
        if (matchSelf) {
            suffix.push_back('.');
        }
        suffix.append(domain);
        const bool nameMatches = host.ends_with(suffix) || (matchSelf && host == domain);
        if (nameMatches && portMatches) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<std::string> proxyFor(const ProxyEnv& env, std::string_view host, std::string_view port) {
    if (env.httpsProxy.empty()) {
        return std::string();
    }
    std::string name = text::asciiLower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (name == "localhost") {
        return std::string();
    }
    if (auto ip = parseIp(name); ip && isLoopback(*ip)) {
        return std::string();
    }
    if (excluded(env.noProxy, name, port)) {
        return std::string();
    }

    // A value without a scheme names an HTTP proxy. One that does not parse
    // even so fails the request: a proxy that is set may be the only way
    // out that policy allows, so it is never bypassed.
    std::string proxy = env.httpsProxy;
    if (proxy.find("://") == std::string::npos) {
        proxy = "http://" + env.httpsProxy;
    }
    const auto parts = parseUrl(proxy);
    if (!parts || parts->scheme.empty() || !parts->hasAuthority || parts->host.empty()) {
        return fail("unusable proxy setting");
    }
    const std::string scheme = parts->scheme;
    const std::string rest = proxy.substr(proxy.find("://"));
    if (scheme == "http" || scheme == "https" || scheme == "socks5h") {
        return scheme + rest;
    }
    if (scheme == "socks5") {
        // Names are resolved by the proxy, not here.
        return "socks5h" + rest;
    }
    return fail("unsupported proxy scheme " + scheme);
}

}  // namespace tavrin::api
