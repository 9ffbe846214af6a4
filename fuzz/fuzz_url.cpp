// The base-URL check and the proxy decision. Input: base URL, then proxy,
// no-proxy list, host and port, separated by line breaks.

#include <cstdint>

#include "cmd/client/proxy.hpp"
#include "cmd/client/request.hpp"
#include "cmd/client/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto parts = fuzz::split(fuzz::asText(data, size), '\n');
    parts.resize(5);
    auto base = client::requestBase(parts[0]);
    if (base) {
        auto parsed = client::parseUrl(*base);
        fuzz::require(parsed.has_value(), "an accepted base parses");
        fuzz::require(!parsed->userInfo.has_value(), "an accepted base has no credentials");
        fuzz::require(parsed->scheme == "https", "an accepted base is https");
        fuzz::require(!base->ends_with("/"), "an accepted base has no trailing slash");
    }
    if (auto ip = client::parseIp(parts[3])) {
        (void)ip;
    }
    const client::ProxyEnv env{parts[1], parts[2]};
    auto proxy = client::proxyFor(env, parts[3], parts[4]);
    if (proxy && (parts[3] == "localhost" || parts[3] == "127.0.0.1" || parts[3] == "::1")) {
        fuzz::require(proxy->empty(), "loopback is never proxied");
    }
    return 0;
}
