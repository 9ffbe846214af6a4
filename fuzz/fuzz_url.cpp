// The base-URL check and the proxy decision. Input: base URL, then proxy,
// no-proxy list, host and port, separated by line breaks.

#include <cstdint>

#include "api/proxy.hpp"
#include "api/client.hpp"
#include "api/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto parts = fuzz::split(fuzz::asText(data, size), '\n');
    parts.resize(5);
    auto base = api::requestBase(parts[0]);
    if (base) {
        // What requests go to: the base, the prefix and a path, as text.
        auto parsed = api::parseUrl(*base + std::string(api::kApiPrefix) + "accounts");
        fuzz::require(parsed.has_value(), "a request URL under an accepted base parses");
        fuzz::require(!parsed->userInfo.has_value(), "an accepted base has no credentials");
        fuzz::require(parsed->scheme == "https", "an accepted base is https");
        fuzz::require(!parsed->host.empty(), "an accepted base has a host");
    }
    if (auto ip = api::parseIp(parts[3])) {
        (void)ip;
    }
    const api::ProxyEnv env{parts[1], parts[2]};
    auto proxy = api::proxyFor(env, parts[3], parts[4]);
    if (proxy && (parts[3] == "localhost" || parts[3] == "127.0.0.1" || parts[3] == "::1")) {
        fuzz::require(proxy->empty(), "loopback is never proxied");
    }
    return 0;
}
