#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/proxy.hpp"
#include "commands/app/settings_clients.hpp"
#include "scratch.hpp"

namespace tavrin::api {
namespace {

TEST(ClientProxy, Decisions) {
    const std::string proxy = "http://proxy.internal:3128";
    struct Case {
        std::string httpsProxy;
        std::string noProxy;
        std::string host;
        std::string port;
        std::string expected;  // empty: direct
    };
    const Case cases[] = {
        // No proxy configured.
        {"", "", "api.example.com", "443", ""},
        {"", "*", "api.example.com", "443", ""},
        // The proxy value as given, an HTTP proxy when it has no scheme.
        {proxy, "", "api.example.com", "443", proxy},
        {"proxy.internal:3128", "", "api.example.com", "443", proxy},
        {"HTTP://proxy.internal:3128", "", "api.example.com", "443", proxy},
        {"https://proxy.internal:8443", "", "api.example.com", "443",
         "https://proxy.internal:8443"},
        {"http://user:pw@proxy.internal:3128", "", "api.example.com", "443",
         "http://user:pw@proxy.internal:3128"},
        // SOCKS5 proxies resolve names themselves.
        {"socks5://proxy.internal:1080", "", "api.example.com", "443",
         "socks5h://proxy.internal:1080"},
        // Never for loopback or localhost, whatever NO_PROXY says.
        {proxy, "", "127.0.0.1", "443", ""},
        {proxy, "", "127.200.3.4", "8443", ""},
        {proxy, "", "::1", "443", ""},
        {proxy, "", "[::1]", "443", ""},
        {proxy, "", "::ffff:127.0.0.1", "443", ""},
        {proxy, "", "localhost", "443", ""},
        {proxy, "", "LocalHost", "443", ""},
        {proxy, "", "128.0.0.1", "443", proxy},
        {proxy, "", "localhost.example.com", "443", proxy},
        // NO_PROXY: everything.
        {proxy, "*", "api.example.com", "443", ""},
        {proxy, "other.com, *", "api.example.com", "443", ""},
        // A bare domain covers itself and the names below it.
        {proxy, "example.com", "example.com", "443", ""},
        {proxy, "example.com", "api.example.com", "443", ""},
        {proxy, "example.com", "notexample.com", "443", proxy},
        {proxy, "example.com", "example.com.evil.net", "443", proxy},
        // A leading dot or "*." covers only the names below it.
        {proxy, ".example.com", "example.com", "443", proxy},
        {proxy, ".example.com", "api.example.com", "443", ""},
        {proxy, "*.example.com", "example.com", "443", proxy},
        {proxy, "*.example.com", "a.b.example.com", "443", ""},
        // Names compared without regard to case; entries trimmed; empty
        // entries skipped.
        {proxy, " Example.COM ,other.net", "API.example.com", "443", ""},
        {proxy, ",, ,", "api.example.com", "443", proxy},
        // With a port, only that port.
        {proxy, "example.com:8443", "api.example.com", "443", proxy},
        {proxy, "example.com:8443", "api.example.com", "8443", ""},
        {proxy, ":443", "api.example.com", "443", proxy},
        // IP addresses and ranges.
        {proxy, "192.0.2.7", "192.0.2.7", "443", ""},
        {proxy, "192.0.2.7", "192.0.2.8", "443", proxy},
        {proxy, "192.0.2.7:443", "192.0.2.7", "443", ""},
        {proxy, "192.0.2.7:443", "192.0.2.7", "8443", proxy},
        {proxy, "192.0.2.0/24", "192.0.2.200", "443", ""},
        {proxy, "192.0.2.0/24", "192.0.3.1", "443", proxy},
        {proxy, "192.0.2.0/24", "api.example.com", "443", proxy},
        {proxy, "2001:db8::1", "2001:db8::1", "443", ""},
        {proxy, "[2001:db8::1]:443", "[2001:db8::1]", "443", ""},
        {proxy, "[2001:db8::1]:443", "2001:db8::1", "8443", proxy},
        {proxy, "2001:db8::/32", "2001:db8:ffff::5", "443", ""},
        {proxy, "2001:db8::/32", "2001:db9::5", "443", proxy},
        // An IP entry does not match a name, nor a name an address.
        {proxy, "192.0.2.7", "api.example.com", "443", proxy},
    };
    for (const Case& c : cases) {
        auto got = proxyFor(ProxyEnv{c.httpsProxy, c.noProxy}, c.host, c.port);
        ASSERT_TRUE(got.has_value()) << c.httpsProxy << " | " << c.noProxy << " | " << c.host;
        EXPECT_EQ(*got, c.expected)
            << c.httpsProxy << " | " << c.noProxy << " | " << c.host << ":" << c.port;
    }
}

TEST(ClientProxy, UnusableSchemeFails) {
    auto got = proxyFor(ProxyEnv{"ftp://proxy.internal:21", ""}, "api.example.com", "443");
    EXPECT_FALSE(got.has_value());
    // Only when it would be used.
    got = proxyFor(ProxyEnv{"ftp://proxy.internal:21", ""}, "127.0.0.1", "443");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
}

TEST(ClientProxy, MalformedValueFailsInsteadOfGoingDirect) {
    // A set proxy that cannot be used must not be bypassed.
    const std::string values[] = {
        " http://127.0.0.1:1", "::not a url::",       "http://",
        "http://user@",        "proxy internal:3128", "http://proxy.internal:port",
    };
    for (const std::string& value : values) {
        auto got = proxyFor(ProxyEnv{value, ""}, "api.example.com", "443");
        EXPECT_FALSE(got.has_value()) << "'" << value << "' gave '" << got.value_or("") << "'";
        // Only when it would be used.
        got = proxyFor(ProxyEnv{value, ""}, "localhost", "443");
        ASSERT_TRUE(got.has_value()) << value;
        EXPECT_EQ(*got, "");
        got = proxyFor(ProxyEnv{value, "example.com"}, "api.example.com", "443");
        ASSERT_TRUE(got.has_value()) << value;
        EXPECT_EQ(*got, "");
    }
}

TEST(ClientProxy, EnvironmentUpperCaseFirstAndNoAllProxy) {
#ifdef _WIN32
    GTEST_SKIP() << "variable names are case-insensitive on Windows: both spellings are one";
#endif
    test::ScopedEnv env;
    env.set("HTTPS_PROXY", "http://upper:1");
    env.set("https_proxy", "http://lower:2");
    env.set("NO_PROXY", "upper.example");
    env.set("no_proxy", "lower.example");
    env.set("ALL_PROXY", "http://all:3");
    env.set("all_proxy", "http://all:4");
    env.set("HTTP_PROXY", "http://plain:5");
    ProxyEnv got = cmd::proxyEnvFromProcess();
    EXPECT_EQ(got.httpsProxy, "http://upper:1");
    EXPECT_EQ(got.noProxy, "upper.example");

    // An empty upper-case variable counts as unset.
    env.set("HTTPS_PROXY", "");
    env.set("NO_PROXY", std::nullopt);
    got = cmd::proxyEnvFromProcess();
    EXPECT_EQ(got.httpsProxy, "http://lower:2");
    EXPECT_EQ(got.noProxy, "lower.example");

    env.set("https_proxy", std::nullopt);
    got = cmd::proxyEnvFromProcess();
    EXPECT_EQ(got.httpsProxy, "");
}

}  // namespace
}  // namespace tavrin::api
