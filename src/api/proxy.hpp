#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::api {

// The proxy settings of the environment that apply to HTTPS requests.
struct ProxyEnv {
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
};

// The proxy to reach host:port through (an HTTPS request), as a URL with its
// scheme, or the empty text for a direct connection. Loopback addresses and
// localhost are always reached directly, and so are hosts that NO_PROXY
// names: "*" for all, an IP address or CIDR range, or a domain (".example.com"
// and "*.example.com" match below it; "example.com" matches itself as well),
// each optionally with ":port". A proxy given without a scheme is an HTTP
// proxy. Fails when the proxy is needed and its value is not a URL, or its
// scheme is none that can carry the request.
Result<std::string> proxyFor(const ProxyEnv& env, std::string_view host, std::string_view port);

}  // namespace tavrin::api
