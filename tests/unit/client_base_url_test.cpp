#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/url.hpp"
#include "core/build_info.hpp"

namespace tavrin::api {
namespace {

constexpr std::string_view kBadBase = "api-url must be an HTTPS URL without credentials";

TEST(ClientBaseUrl, AcceptedBasesAndWhatTheyBecome) {
    const std::string origin(build::DefaultOrigin);
    struct Case {
        std::string apiUrl;
        std::string base;
    };
    const Case cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"https://api.example.com/", "https://api.example.com"},
        {"https://api.example.com///", "https://api.example.com"},
        {"https://api.example.com/api/v1", "https://api.example.com"},
        {"https://api.example.com/api/v1/", "https://api.example.com"},
        {"https://api.example.com/api/v1//", "https://api.example.com"},
        // Only one prefix goes, and only in lower case.
        {"https://api.example.com/api/v1/api/v1", "https://api.example.com/api/v1"},
        {"https://api.example.com/API/V1", "https://api.example.com/API/V1"},
        {"https://api.example.com/Api/v1", "https://api.example.com/Api/v1"},
        // Another path stays.
        {"https://api.example.com/gateway", "https://api.example.com/gateway"},
        {"https://api.example.com/gateway/api/v1", "https://api.example.com/gateway"},
        // The scheme in any case; ports, queries and fragments are allowed.
        {"HTTPS://api.example.com", "HTTPS://api.example.com"},
        {"hTTpS://api.example.com/api/v1", "hTTpS://api.example.com"},
        {"https://api.example.com:8443", "https://api.example.com:8443"},
        {"https://api.example.com:", "https://api.example.com:"},
        {"https://[::1]:8443/api/v1", "https://[::1]:8443"},
        {"https://api.example.com?tenant=1", "https://api.example.com?tenant=1"},
        {"https://api.example.com/api/v1?x", "https://api.example.com/api/v1?x"},
        {"https://api.example.com#top", "https://api.example.com#top"},
        {"https://api.example.com/a%20b", "https://api.example.com/a%20b"},
        // Nothing left: the default origin.
        {"", origin},
        {"/", origin},
        {"////", origin},
    };
    for (const Case& c : cases) {
        auto base = requestBase(c.apiUrl);
        ASSERT_TRUE(base.has_value()) << c.apiUrl << ": " << base.error().message;
        EXPECT_EQ(*base, c.base) << c.apiUrl;
    }
}

TEST(ClientBaseUrl, RejectedBases) {
    const std::string rejected[] = {
        "http://api.example.com",
        "ftp://api.example.com",
        "api.example.com",
        "api.example.com/api/v1",
        "//api.example.com",
        "https://",
        "https:",
        "https:///api/v1",
        "https:api.example.com",
        "https://:443",
        // Any user-info, even an empty one.
        "https://user@api.example.com",
        "https://user:secret@api.example.com",
        "https://@api.example.com",
        "https://a@b@api.example.com/api/v1",
        // Not a URL at all.
        "https://api.example.com:https",
        "https://api example.com",
        "https://api.example.com/%zz",
        "https://api.example.com/%4",
        "https://api.example.com#%g0",
        "https://[::1",
        "://api.example.com",
        " https://api.example.com",
        "https://api.example.com\n",
        "https://api.example.com/\tx",
        std::string("https://api.example.com\0", 24),
    };
    for (const std::string& apiUrl : rejected) {
        auto base = requestBase(apiUrl);
        ASSERT_FALSE(base.has_value()) << apiUrl << " gave " << *base;
        EXPECT_EQ(base.error().message, kBadBase) << apiUrl;
    }
}

TEST(ClientBaseUrl, UrlParts) {
    auto parts = parseUrl("HTTPS://user:pw@Example.com:8443/a/b%2Fc?q=1&r#frag");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_TRUE(parts->hasAuthority);
    EXPECT_EQ(parts->userInfo, "user:pw");
    EXPECT_EQ(parts->host, "Example.com");
    EXPECT_EQ(parts->port, "8443");
    EXPECT_EQ(parts->path, "/a/b%2Fc");
    EXPECT_EQ(parts->query, "q=1&r");
    EXPECT_EQ(parts->fragment, "frag");

    parts = parseUrl("https://[2001:db8::1]/");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->host, "2001:db8::1");
    EXPECT_EQ(parts->port, "");
    EXPECT_FALSE(parts->userInfo.has_value());

    // A query ends the authority even without a path.
    parts = parseUrl("https://h?x=/y");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->host, "h");
    EXPECT_EQ(parts->path, "");
    EXPECT_EQ(parts->query, "x=/y");

    // No scheme: a plain path, unless its first segment holds a colon.
    parts = parseUrl("proxy.local/x");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->scheme, "");
    EXPECT_FALSE(parts->hasAuthority);
    EXPECT_FALSE(parseUrl("1proxy:3128").has_value());
}

TEST(ClientBaseUrl, IpLiterals) {
    auto v4 = parseIp("127.0.0.1");
    auto mapped = parseIp("::ffff:127.0.0.1");
    ASSERT_TRUE(v4.has_value());
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*v4, *mapped);
    EXPECT_TRUE(parseIp("::1").has_value());
    for (std::string_view bad :
         {"", "localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "[::1]", "::1%eth0", "1.2.3.4 "}) {
        EXPECT_FALSE(parseIp(bad).has_value()) << bad;
    }
    EXPECT_FALSE(parseIp(std::string_view("1.2.3.4\0x", 9)).has_value());
}

}  // namespace
}  // namespace tavrin::api
