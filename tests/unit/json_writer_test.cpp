/*
 * Drives a JSON writer through its calls and compares the exact text it produces, compact and
 * indented. A shared sample document feeds the two layout tests, while the other tests build small
 * writers for quoting, numbers and empty containers. The writer takes events in document order: a
 * container is opened, filled and closed, and inside an object a key comes before its value.
 * Accepted doubles are also read back through the reader, so the text has to give the same value
 * again and not merely look right.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.hpp"

namespace tavrin::json {
namespace {

// {"a":{},"b":[1,true,null,"x",{"c":[]},[2.5]],"d":{"e":{"f":-3}}}
std::string writeSample(Writer::Style style) {
    Writer w(style);
    // No call here writes a comma, colon or line break; the writer derives them from the order of
    // the calls, so a moved or dropped call changes the separators too.
    w.beginObject();
    w.key("a");
    w.beginObject();
    w.endObject();
    w.key("b");
    w.beginArray();
    w.integer(1);
    w.boolean(true);
    w.null();
    w.string("x");
    w.beginObject();
    w.key("c");
    w.beginArray();
    w.endArray();
    w.endObject();
    w.beginArray();
    // The number is handed over as text and comes out as given, without passing through a double.
    w.rawNumber("2.5");
    w.endArray();
    w.endArray();
    w.key("d");
    w.beginObject();
    w.key("e");
    w.beginObject();
    w.key("f");
    w.integer(-3);
    w.endObject();
    w.endObject();
    w.endObject();
    return w.take();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
    EXPECT_EQ(writeSample(Writer::Style::Compact),
              R"({"a":{},"b":[1,true,null,"x",{"c":[]},[2.5]],"d":{"e":{"f":-3}}})");
}

// Each level adds two spaces, an empty object or array stays closed on its own line as {} or [],
// and no line break follows the last brace.
TEST(JsonWriter, IndentedLayout) {
    const std::string want =
        "{\n"
        "  \"a\": {},\n"
        "  \"b\": [\n"
        "    1,\n"
        "    true,\n"
        "    null,\n"
        "    \"x\",\n"
        "    {\n"
        "      \"c\": []\n"
        "    },\n"
        "    [\n"
        "      2.5\n"
        "    ]\n"
        "  ],\n"
        "  \"d\": {\n"
        "    \"e\": {\n"
        "      \"f\": -3\n"
        "    }\n"
        "  }\n"
        "}";
    const std::string got = writeSample(Writer::Style::Indented);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(isValid(got));
}

TEST(JsonWriter, EmptyDocuments) {
    for (auto style : {Writer::Style::Compact, Writer::Style::Indented}) {
        Writer object(style);
        object.beginObject();
        object.endObject();
        EXPECT_EQ(object.text(), "{}");
        Writer array(style);
        array.beginArray();
        array.endArray();
        EXPECT_EQ(array.text(), "[]");
    }
}

TEST(JsonWriter, QuotingEscapes) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain / text", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\b\f", R"("\u0008\u000c")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        // Each byte that is not valid UTF-8 becomes one U+FFFD.
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // Starting from "x" shows that the quoted text is appended and that what the caller
        // already had is kept.
        std::string out = "x";
        appendQuoted(out, c.in);
        EXPECT_EQ(out, "x" + c.want) << testing::PrintToString(c.in);
    }

    // Keys are quoted by the same rule.
    Writer w;
    w.beginObject();
    w.key("<k>");
    w.string("&");
    w.endObject();
    EXPECT_EQ(w.text(), R"({"\u003ck\u003e":"\u0026"})");
}

TEST(JsonWriter, Numbers) {
    const struct {
        double value;
        std::string want;
    } cases[] = {
        {3.0, "3"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {-0.0, "-0"},
        {123456789.125, "123456789.125"},
    };
    for (const auto& c : cases) {
        Writer w;
        w.beginArray();
        ASSERT_TRUE(w.number(c.value));
        w.endArray();
        EXPECT_EQ(w.text(), "[" + c.want + "]");

        auto reader = Reader::open(w.text());
        ASSERT_TRUE(reader) << w.text();
        ASSERT_TRUE(reader->beginArray());
        // The result can be an error as well as true or false, so comparing with true rules out
        // both a failed read and an early end of the array.
        ASSERT_EQ(reader->nextElement(), true);
        auto literal = reader->readNumberText();
        ASSERT_TRUE(literal);
        // Comparing doubles treats -0.0 and 0.0 as equal, so the sign of "-0" is checked only by
        // the text comparison above.
        EXPECT_EQ(std::stod(std::string(*literal)), c.value);
    }

    const struct {
        double value;
        std::string error;
    } refused[] = {
        {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& c : refused) {
        Writer w;
        // The array is opened first so that the text afterwards shows that a refused number leaves
        // no partial output: it must still be just the bracket.
        w.beginArray();
        auto status = w.number(c.value);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, c.error);
        EXPECT_EQ(w.text(), "[");  // nothing written for the refused value
    }
}

TEST(JsonWriter, IntegerBounds) {
    Writer w;
    w.beginArray();
    // The smallest value has no positive counterpart in 64 bits, so code that negated it before
    // printing the digits would overflow.
    w.integer(std::numeric_limits<std::int64_t>::min());
    w.integer(std::numeric_limits<std::int64_t>::max());
    w.endArray();
    EXPECT_EQ(w.text(), "[-9223372036854775808,9223372036854775807]");
}

}  // namespace
}  // namespace tavrin::json
