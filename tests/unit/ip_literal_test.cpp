/*
 * Checks the address parser against tables of texts with their expected bytes and, except on
 * Windows, against the C library's inet_pton. Both sides are brought to one 16-byte form, so that
 * verdict and bytes can be compared together. The last test walks through all short texts over a
 * small alphabet to find disagreements the tables don't list.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/ip_literal.hpp"

namespace tavrin::ip {
namespace {

// The C library's parser is the reference where it is glibc's; Windows'
// own parser follows other rules.
#ifndef _WIN32
constexpr bool kCompareWithCLibrary = true;

// What the C library's parser makes of the text, in the same 16-byte form.
std::optional<V6> systemParse(const std::string& text) {
    V6 out{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}
#else
constexpr bool kCompareWithCLibrary = false;
// Keeps the shared tests compiling; they ask kCompareWithCLibrary before they use the result.
std::optional<V6> systemParse(const std::string&) { return std::nullopt; }
#endif

V6 bytes(std::initializer_list<int> values) {
    V6 out{};
    // Values fill the address from the front and the rest stays zero, so bytes({0, 1}) is "1::".
    // The index is not checked: give at most 16 values.
    std::size_t i = 0;
    for (int v : values) {
        out[i++] = static_cast<unsigned char>(v);
    }
    return out;
}

TEST(IpLiteral, AcceptsTheTextFormsWithTheirBytes) {
    struct Case {
        std::string text;
        V6 address;
    };
    // In "2001:DB8:0:ffff::a:b" the four groups in front fill bytes 0 to 7 and the two at the back
    // bytes 12 to 15, which leaves bytes 8 to 11 zero for the "::".
    const std::vector<Case> cases = {
        {"0.0.0.0", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0})},
        {"192.0.2.255", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 255})},
        {"::", bytes({})},
        {"::1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"1::", bytes({0, 1})},
        {"1::2", bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
        {"2001:DB8:0:ffff::a:b",
         bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0x0a, 0, 0x0b})},
        {"1:2:3:4:5:6:7:8", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"1:2:3:4:5:6:7::", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0})},
        {"::2:3:4:5:6:7:8", bytes({0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
        {"0000:00:0::0ABC", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc})},
        {"::ffff:1.2.3.4", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})},
        {"::1.2.3.4", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})},
        {"1:2:3:4:5:6:1.2.3.4", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
        {"1:2:3:4:5::1.2.3.4", bytes({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        auto parsed = parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.address) << c.text;
        if (kCompareWithCLibrary) {
            EXPECT_EQ(systemParse(c.text), c.address) << c.text;
        }
    }
}

TEST(IpLiteral, RefusesWhatTheCLibraryRefuses) {
    const std::vector<std::string> cases = {
        "",
        "1.2.3.04",
        "1.2.3.256",
        "1.2.3",
        "1.2.3.4.",
        ".1.2.3.4",
        "1.2.3.4.5",
        "1..2.3",
        "0x1.2.3.4",
        "1.2.3.4 ",
        " 1.2.3.4",
        "1:2::3::4",
        "1::2::3",
        ":::",
        ":1::",
        "1:",
        "::1:",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "12345::",
        "g::",
        "1:2:3:4:5:6:1.2.3.4:1",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1:2:3:4:5:6::1.2.3.4",
        "::1.2.3.04",
        "::1.2.3",
        "::a.2.3.4",
        "fe80::1%eth0",
        "[::1]",
        "[::1]:443",
        "1.2.3.4:80",
        std::string("::1\0", 4),
        std::string("1.2.3.4\0", 8),
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(parse(text)) << text;
        // The C library stops at a NUL and would judge only what is before it.
        if (kCompareWithCLibrary && text.find('\0') == std::string::npos) {
            EXPECT_FALSE(systemParse(text)) << text;
        }
    }
}

TEST(IpLiteral, FormsAreKeptApart) {
    EXPECT_TRUE(parseV4("10.0.0.1"));
    EXPECT_FALSE(parseV6("10.0.0.1"));
    EXPECT_TRUE(parseV6("::ffff:10.0.0.1"));
    EXPECT_FALSE(parseV4("::ffff:10.0.0.1"));
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(parseV4("10.0.0.1"), (V4{10, 0, 0, 1}));
}

#ifndef _WIN32
// Every text of up to eight characters from the characters that matter
// gets the C library's verdict and bytes.
TEST(IpLiteral, AgreesWithTheCLibraryOnEveryShortText) {
    constexpr std::string_view kAlphabet = "0:.1f";
    std::string text;
    std::size_t compared = 0;
    std::size_t accepted = 0;
    // A lambda can't name itself, so it receives itself as a parameter in order to recurse.
    auto visit = [&](auto& self, std::size_t length) -> void {
        auto ours = parse(text);
        auto theirs = systemParse(text);
        ASSERT_EQ(ours, theirs) << "\"" << text << "\"";
        ++compared;
        accepted += ours.has_value();
        if (length == 8) {
            return;
        }
        for (char c : kAlphabet) {
            text.push_back(c);
            self(self, length + 1);
            text.pop_back();
            // A failed ASSERT leaves just the current call, so each level has to look for it and
            // return too; otherwise the walk would go on and repeat the failure.
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
    };
    visit(visit, 0);
    // Five characters at lengths 0 to 8 give 1 + 5 + 25 + ... + 390625 = 488281 texts, which
    // proves that the walk was complete.
    EXPECT_EQ(compared, 488281u);
    // Agreement alone would also hold if both parsers refused everything.
    EXPECT_GT(accepted, 100u);
}
#endif

}  // namespace
}  // namespace tavrin::ip
