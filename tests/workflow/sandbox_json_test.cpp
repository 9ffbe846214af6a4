// The sandbox's own JSON reading: it judges what clients send, so what it
// accepts and refuses matters as much as the server's answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.hpp"

namespace sandbox::json {
namespace {

// Only acceptance is compared here, so the wording of a refusal is free to change; the text of a
// failing case is printed.
TEST(SandboxJson, AcceptsOneValueAndRefusesEverythingElse) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The two nesting rows bracket the depth limit: 64 arrays inside one another are read, 66 are
    // refused, and 65 is left open.
    const std::vector<Case> cases = {
        {R"({"a":[1,-2.5e+3,true,false,null,"x"]})", true},
        {" \t\r\n[] \n", true},
        {"0", true},
        {"-0.0e0", true},
        {"", false},
        {"   ", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"-", false},
        {"1e", false},
        {"+1", false},
        {"[1,]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {"[1] [2]", false},
        {"tru", false},
        {"\"tab\tinside\"", false},
        {R"("bad \x escape")", false},
        {R"("\u12")", false},
        {"\"unterminated", false},
        {std::string(64, '[') + std::string(64, ']'), true},
        {std::string(66, '[') + std::string(66, ']'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text).has_value(), c.valid) << c.text;
    }
}

TEST(SandboxJson, ReadsStringsNumbersAndRepeatedMembers) {
    auto v = parse(R"({"s":"a\"b\\c\/\n\u00e9\ud83d\ude00\ud800x","n":12,"n2":1.5,"big":)"
                   R"(99999999999999999999,"k":1,"k":2})");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->find("s")->string(), "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80x");
    EXPECT_EQ(v->find("n")->integer(), 12);
    EXPECT_EQ(v->find("n2")->integer(), std::nullopt);
    EXPECT_EQ(v->find("n2")->numberText(), "1.5");
    // Twenty nines exceed the largest 64-bit integer, about 9.2e18, so the answer is empty rather
    // than wrapped or clamped.
    EXPECT_EQ(v->find("big")->integer(), std::nullopt);
    // A repeated name keeps its last value and its first place.
    EXPECT_EQ(v->find("k")->integer(), 2);
    EXPECT_EQ(dump(*parse(R"({"k":1,"m":0,"k":2})")), R"({"k":2,"m":0})");
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(SandboxJson, WritesEscapedTextAndCanonicalOrder) {
    Value v = Value::object();
    v.set("z", "line\nbreak \"quoted\" \x01");
    v.set("a", Value::array().push(1).push(nullptr).push(true));
    // dump keeps the order of insertion, z before a, while canonical sorts the names.
    EXPECT_EQ(dump(v), R"({"z":"line\nbreak \"quoted\" \u0001","a":[1,null,true]})");
    EXPECT_EQ(canonical(v), R"({"a":[1,null,true],"z":"line\nbreak \"quoted\" \u0001"})");
    // Order and spacing do not change the canonical form.
    EXPECT_EQ(canonical(*parse(R"({ "b": {"y":1, "x":2}, "a": 0 })")),
              canonical(*parse(R"({"a":0,"b":{"x":2,"y":1}})")));
}

}  // namespace
}  // namespace sandbox::json
