/*
 * Checks two input readers against tables of literal cases: readAccountIds turns a JSON list into
 * ID texts or an error with a message, and trimWhiteSpace strips UTF-8 white space from both ends.
 */
#include <gtest/gtest.h>

#include "commands/account/listing.hpp"
#include "commands/auth/key_input.hpp"

namespace tavrin::cmd {
namespace {

TEST(AccountListing, IdsAreNumberText) {
    struct Case {
        std::string body;
        std::vector<std::string> ids;
    };
    // Number text is kept as written, so 12.0 does not become 12. The key matches whatever its
    // letter case, the last duplicate wins, and a null or absent id holds its place as an empty
    // string.
    const Case cases[] = {
        {R"([{"id":12,"name":"a"},{"id":"13"}])", {"12", "13"}},
        {R"([{"ID":12.0},{"Id":1e3},{"id":-4}])", {"12.0", "1e3", "-4"}},
        {R"([null,{"id":null},{},{"id":1,"id":2}])", {"", "", "", "2"}},
        {"null", {}},
        {"[]", {}},
        {R"([{"other":{"id":true,"deep":[1,{"x":null}]},"id":5}])", {"5"}},
    };
    for (const auto& c : cases) {
        auto ids = readAccountIds(c.body);
        ASSERT_TRUE(ids.has_value()) << c.body << ": " << ids.error().message;
        EXPECT_EQ(*ids, c.ids) << c.body;
    }
}

TEST(AccountListing, WrongShapesFailWithTheReadersError) {
    // An empty quoted id fails, although an absent one passes above.
    for (std::string body :
         {R"([{"id":true}])", R"([{"id":"abc"}])", R"([{"id":"012"}])", R"([{"id":" 7"}])",
          R"([{"id":"7 "}])", R"([{"id":""}])", R"([{"id":{}}])", R"([{"id":[1]}])", R"([1])",
          R"(["x"])", R"({"accounts":[{"id":1}]})", "", "[", R"([{"id":1}] x)"}) {
        auto ids = readAccountIds(body);
        ASSERT_FALSE(ids.has_value()) << body;
        EXPECT_FALSE(ids.error().message.empty());
    }
}

TEST(KeyInput, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The bytes C2 A0, E3 80 80, E2 80 A8 and C2 85 are U+00A0, U+3000, U+2028 and U+0085.
    const Case cases[] = {
        {"key\n", "key"},
        {"key\r\n", "key"},
        {" \t\v\fkey with spaces \r\n", "key with spaces"},
        {"\xC2\xA0\xE3\x80\x80key\xE2\x80\xA8\xC2\x85", "key"},
        {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // zero-width space is not White_Space
        {"\xA0key\xC2", "\xA0key\xC2"},          // stray bytes are not white space
        {" \n\t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimWhiteSpace(c.in), c.out);
    }
}

}  // namespace
}  // namespace tavrin::cmd
