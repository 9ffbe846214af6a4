#include <gtest/gtest.h>

#include <chrono>

#include "cli/duration.hpp"
#include "cli/quoting.hpp"

namespace tavrin::cli {
namespace {

using namespace std::chrono_literals;

TEST(CliQuote, EscapesLikeMessagesExpect) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"\xff", R"("\xff")"},
        {"\xc3", R"("\xc3")"},                  // truncated sequence
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
        {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in), c.out) << c.out;
    }
    EXPECT_EQ(quoteByte('x'), "'x'");
    EXPECT_EQ(quoteByte('\''), R"('\'')");
    EXPECT_EQ(quoteByte('"'), R"('"')");
    EXPECT_EQ(quoteByte('\n'), R"('\n')");
    EXPECT_EQ(quoteByte(0x01), R"('\x01')");
    EXPECT_EQ(quoteByte(0xe9), "'\xc3\xa9'");  // a byte reads as the character of that number
}

TEST(CliQuote, WordListBackQuotesWhatItCan) {
    EXPECT_EQ(quoteList({"nope", "x y", "tab\there"}), "[`nope` `x y` `tab\there`]");
    EXPECT_EQ(quoteList({"a`b", "c\x01", "\xff", "\xef\xbb\xbf"}),
              R"(["a`b" "c\x01" "\xff" "\ufeff"])");
    // Found by fuzz_escape: a C1 control or a bidirectional override stood
    // bare in back quotes, where a terminal reads it.
    EXPECT_EQ(quoteList({"\xc2\x9b"
                         "31m",
                         "a\xe2\x80\xae"
                         "b",
                         "caf\xc3\xa9", "back\\slash"}),
              "[\"\\u009b31m\" \"a\\u202eb\" `caf\xc3\xa9` `back\\slash`]");
    EXPECT_EQ(quoteList({}), "[]");
}

TEST(CliDuration, ParsesUnitsFractionsAndSigns) {
    struct Case {
        std::string in;
        std::chrono::nanoseconds out;
    };
    const Case cases[] = {
        {"10m", 10min},
        {"1h30m", 90min},
        {"1.5s", 1500ms},
        {"300ms", 300ms},
        {".5s", 500ms},
        {"1.s", 1s},
        {"0", 0s},
        {"-0", 0s},
        {"+5s", 5s},
        {"-1m", -1min},
        {"1us", 1us},
        {"1\xc2\xb5s", 1us},
        {"1\xce\xbcs", 1us},
        {"7ns", 7ns},
        {"1h1m1.000000001s", 3661s + 1ns},
        {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
    };
    for (const auto& c : cases) {
        const auto d = parseDuration(c.in);
        ASSERT_TRUE(d) << c.in << ": " << d.error().message;
        EXPECT_EQ(*d, c.out) << c.in;
    }
}

TEST(CliDuration, RejectsWithTheParserReason) {
    struct Case {
        std::string in;
        std::string message;
    };
    const Case cases[] = {
        {"", R"(invalid duration "")"},
        {"-", R"(invalid duration "-")"},
        {"soon", R"(invalid duration "soon")"},
        {".", R"(invalid duration ".")"},
        {"1h.m", R"(invalid duration "1h.m")"},
        {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
        {"5", R"(time: missing unit in duration "5")"},
        {"1m5", R"(time: missing unit in duration "1m5")"},
        {"5x", R"(time: unknown unit "x" in duration "5x")"},
        {"1\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
        {"2562048h", R"(invalid duration "2562048h")"},
        {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
    };
    for (const auto& c : cases) {
        const auto d = parseDuration(c.in);
        ASSERT_FALSE(d) << c.in;
        EXPECT_EQ(d.error().message, c.message);
    }
}

TEST(CliDuration, FormatsWithTheLargestUnitsFirst) {
    struct Case {
        std::chrono::nanoseconds in;
        std::string out;
    };
    const Case cases[] = {
        {0s, "0s"},
        {1ns, "1ns"},
        {1500ns, "1.5\xc2\xb5s"},
        {300ms, "300ms"},
        {1500ms, "1.5s"},
        {10min, "10m0s"},
        {90min, "1h30m0s"},
        {-90s, "-1m30s"},
        {1h + 1ns, "1h0m0.000000001s"},
        {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDuration(c.in), c.out);
    }
}

}  // namespace
}  // namespace tavrin::cli
