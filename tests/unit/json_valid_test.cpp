#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "scratch.hpp"

namespace tavrin::json {
namespace {

namespace fs = std::filesystem;

// The implementation-defined cases we refuse: text in UTF-16 and a leading
// byte-order mark. Every other i_ case is accepted.
const std::set<std::string> kRefusedImplementationCases = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

// Runs every case of the suite whose name starts with the prefix and lists
// those whose verdict differs from the expected one.
void checkSuite(const std::string& prefix) {
    const fs::path dir = JSON_TEST_SUITE_DIR;
    ASSERT_TRUE(fs::is_directory(dir)) << "the JSON test suite belongs in " << dir;
    int count = 0;
    std::vector<std::string> wrong;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        ++count;
        bool expected = prefix == "y_";
        if (prefix == "i_") {
            expected = !kRefusedImplementationCases.contains(name);
        }
        if (isValid(test::readFile(entry.path().string())) != expected) {
            wrong.push_back(name);
        }
    }
    EXPECT_GT(count, 0) << "no " << prefix << " cases in " << dir;
    EXPECT_TRUE(wrong.empty()) << "wrong verdict for " << testing::PrintToString(wrong);
}

TEST(JsonValid, SuiteAcceptsEveryMustAcceptCase) { checkSuite("y_"); }
TEST(JsonValid, SuiteRefusesEveryMustRefuseCase) { checkSuite("n_"); }
TEST(JsonValid, SuiteImplementationCasesRefuseOnlyUtf16AndBom) {
    const fs::path dir = JSON_TEST_SUITE_DIR;
    for (const auto& name : kRefusedImplementationCases) {
        EXPECT_TRUE(fs::exists(dir / name)) << name << " missing from the suite";
    }
    checkSuite("i_");
}

TEST(JsonValid, EdgeCases) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {" \t\r\n", false},
        {"\f1", false},  // form feed is not white space in JSON
        {" null \n", true},
        {"1 x", false},
        {"1 2", false},
        {"{} {}", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\"}", false},
        {"{1:2}", false},
        {"{\"a\":1,\"a\":2}", true},
        {"1e400", true},
        {"-0.0E-0", true},
        {"01", false},
        {"-", false},
        {"1.", false},
        {".5", false},
        {"+1", false},
        {"\"\\ud800\"", true},
        {"\"\\u12\"", false},
        {"\"\\x\"", false},
        {"\"\xff\xfe\"", true},
        {"\"\x7f\"", true},
        {"\"\x1f\"", false},
        {"\"a\0b\""s, false},
        {"1\0"s, false},
        {"\0"s, false},
        {"[\"unterminated]", false},
        {"tru", false},
        {"nulll", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValid(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

// Strings and white space are scanned in blocks of 16 and 8 bytes; a byte
// that matters must be found at every offset, near block ends and in the tail.
TEST(JsonValid, StringBytesAreJudgedAtEveryOffset) {
    using namespace std::string_literals;
    const struct {
        std::string inner;  // placed inside a string between runs of 'a'
        bool valid;
    } cases[] = {
        {"b", true},        {" ", true},
        {"\x7f", true},     {"\x80", true},
        {"\xff\xfe", true}, {"\xe2\x82\xac", true},
        {"\\\"", true},     {"\\\\", true},
        {"\\u00e9", true},  {"\\/\\b\\f\\n\\r\\t", true},
        {"\x01", false},    {"\x1f", false},
        {"\t", false},      {"\n", false},
        {"\0"s, false},     {"\"", false},  // ends the string early; the rest is stray
        {"\\", false},                      // escapes the closing quote, leaving the string open
        {"\\x", false},     {"\\u12g4", false},
    };
    for (const auto& c : cases) {
        for (std::size_t before = 0; before <= 40; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 33}) {
                const std::string text =
                    "\"" + std::string(before, 'a') + c.inner + std::string(after, 'a') + "\"";
                EXPECT_EQ(isValid(text), c.valid) << testing::PrintToString(text);
                // The same string as a member name and as an element.
                EXPECT_EQ(isValid("{" + text + ":1}"), c.valid) << testing::PrintToString(text);
                EXPECT_EQ(isValid("[" + text + ",2]"), c.valid) << testing::PrintToString(text);
            }
        }
    }
}

TEST(JsonValid, WhiteSpaceRunsEndAtTheFirstOtherByte) {
    using namespace std::string_literals;
    const struct {
        std::string stray;  // placed inside a run of white space, or none
        bool valid;
    } cases[] = {
        {"", true},
        {" ", true},
        {"\t", true},
        {"\n", true},
        {"\r", true},
        // Bytes one bit away from white space must not pass for it.
        {"!", false},
        {"\x0b", false},
        {"\x0c", false},
        {"\x08", false},
        {"\0"s, false},
        {"\xa0", false},
        {"x", false},
    };
    for (const auto& c : cases) {
        for (const char space : {' ', '\t', '\n', '\r'}) {
            for (std::size_t before = 0; before <= 40; ++before) {
                for (std::size_t after : {0, 1, 8, 15, 16, 17, 40}) {
                    const std::string run =
                        std::string(before, space) + c.stray + std::string(after, space);
                    EXPECT_EQ(isValid("[" + run + "1" + run + "]"), c.valid)
                        << testing::PrintToString(run);
                    EXPECT_EQ(isValid(run + "{" + run + "\"k\"" + run + ":" + run + "true" + run +
                                      "}" + run),
                              c.valid)
                        << testing::PrintToString(run);
                }
            }
        }
    }
}

TEST(JsonValid, DeepNestingNeedsNoRecursion) {
    const std::size_t depth = 100000;
    const std::string open(depth, '[');
    EXPECT_FALSE(isValid(open));
    EXPECT_TRUE(isValid(open + std::string(depth, ']')));
    EXPECT_FALSE(isValid(open + std::string(depth - 1, ']')));

    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) {
        objects += "{\"a\":";
    }
    objects += "1" + std::string(depth, '}');
    EXPECT_TRUE(isValid(objects));
}

// A text checked piece by piece as it arrives gets isValid's verdict, wherever
// the pieces end: inside a string or escape, between the bytes of a UTF-8
// character, inside a number or literal, or next to a bracket that opens or
// closes a container.
TEST(JsonValid, PiecewiseCheckAgreesWhereverThePiecesEnd) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{\"id\":12345,\"name\":\"instance-1\",\"ok\":true,\"n\":null,\"f\":false}", true},
        {"[\"" + std::string(40, 'a') + "\\\"\\u00e9\\n" + std::string(20, 'b') + "\"]", true},
        {"[\"\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9\"]", true},
        {" [ [ [ 1 , 2 ] ] , { \"a\" : [ ] , \"b\" : { } } ] \n", true},
        {"[-0.5e+10,1E3,0,-12.25]", true},
        {"\"" + std::string(100, 'x') + "\"", true},
        {"123", true},
        {"true", true},
        {"[1,2]]", false},
        {"[1,2] x", false},
        {"{\"a\":1}{", false},
        {"[\"a\x01b\"]", false},
        {"[\"\\x\"]", false},
        {"[\"\\u12g4\"]", false},
        {"[1.]", false},
        {"[tru]", false},
        {"[nul,1]", false},
        {"{\"a\" 1}", false},
        {"[[1],2", false},
        {"[\"" + std::string(40, 'a'), false},
        {"12 3", false},
        {"[1]\0"s, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(isValid(c.text), c.valid) << testing::PrintToString(c.text);
        // Two pieces, split at every byte.
        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            Validation v;
            v.advance(std::string_view(c.text).substr(0, split));
            EXPECT_EQ(v.finish(c.text), c.valid)
                << testing::PrintToString(c.text) << " split at " << split;
        }
        // Many pieces of one size, each prefix given as it grows.
        for (std::size_t size : {1, 2, 3, 7, 16, 17}) {
            Validation v;
            for (std::size_t end = size; end < c.text.size(); end += size) {
                v.advance(std::string_view(c.text).substr(0, end));
            }
            EXPECT_EQ(v.finish(c.text), c.valid)
                << testing::PrintToString(c.text) << " in pieces of " << size;
        }
    }
}

// A string longer than many pieces is walked again only as the text doubles,
// and still judged right at every kind of ending.
TEST(JsonValid, PiecewiseCheckOfOneLongString) {
    const std::string body(1 << 20, 'a');
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"[\"" + body + "\"]", true},
        {"[\"" + body + "\\u00e9\"]", true},
        {"[\"" + body + "\x01\"]", false},
        {"[\"" + body + "\"", false},
    };
    for (const auto& c : cases) {
        Validation v;
        for (std::size_t end = 1000; end < c.text.size(); end += 1000) {
            v.advance(std::string_view(c.text).substr(0, end));
        }
        EXPECT_EQ(v.finish(c.text), c.valid) << c.text.substr(c.text.size() - 8);
    }
}

}  // namespace
}  // namespace tavrin::json
