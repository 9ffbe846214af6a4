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
        if (isValid(test::readFile(entry.path())) != expected) {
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

}  // namespace
}  // namespace tavrin::json
