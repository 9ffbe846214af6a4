/*
 * Tests the JSON reader on two levels: filling a record from a table of named fields, and pulling
 * values one by one. In the first, readRecord matches each member's name against the table and
 * lets that field's function read the value into a variable it captured. In the second, the tests
 * call the reader directly and must follow the order of the document. Error messages are compared
 * in full, so their wording is part of what is checked.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.hpp"

namespace tavrin::json {
namespace {

// A record with a text, an integer, a name with an underscore and a nested
// record; fields start from non-empty values so untouched ones show.
struct Sample {
    std::string kind = "pre";
    std::int64_t count = 7;
    std::string taskId = "pre";
    std::string code = "pre";

    // Compares all four fields, so a case also fails when a member it doesn't mention was changed.
    bool operator==(const Sample&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Sample.
void PrintTo(const Sample& s, std::ostream* os) {
    *os << "{kind=" << s.kind << " count=" << s.count << " task_id=" << s.taskId
        << " code=" << s.code << "}";
}

// The fields are written straight into s as they are read. After a failure s may hold some of the
// new values, so the caller compares it only on success.
Status readSample(std::string_view text, Sample& s) {
    auto reader = Reader::open(text);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    // The nested record writes into the same Sample. This table comes first because the "error"
    // entry below captures it by reference and uses it while the outer record is being read.
    const Field inner[] = {
        {"code", [&](Reader& r) { return readText(r, s.code, "code"); }},
    };
    const Field fields[] = {
        {"kind", [&](Reader& r) { return readText(r, s.kind, "kind"); }},
        {"count", [&](Reader& r) { return readInteger(r, s.count, "count"); }},
        {"task_id", [&](Reader& r) { return readText(r, s.taskId, "task_id"); }},
        {"error", [&](Reader& r) { return readRecord(r, inner); }},
    };
    return readRecord(*reader, fields);
}

// An expected value starts from the defaults and states just what the text changes: for a text
// that sets only "kind", count must still be 7.
Sample with(auto change) {
    Sample s;
    change(s);
    return s;
}

TEST(JsonReader, RecordCases) {
    // Nested 50000 deep under a name the table doesn't know. The reader has to skip it without
    // running out of stack and still read the "kind" that follows.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    const struct {
        std::string text;
        std::optional<Sample> want;  // empty: reading fails with `error`
        std::string error;
    } cases[] = {
        {R"({"kind":"a","count":5})", with([](Sample& s) {
             s.kind = "a";
             s.count = 5;
         }),
         ""},
        {R"({"KIND":"a","Count":5})", with([](Sample& s) {
             s.kind = "a";
             s.count = 5;
         }),
         ""},
        // KELVIN SIGN folds onto k, LONG S onto s, escaped or raw.
        {R"({"\u212Aind":"a"})", with([](Sample& s) { s.kind = "a"; }), ""},
        {"{\"\xE2\x84\xAAIND\":\"a\"}", with([](Sample& s) { s.kind = "a"; }), ""},
        {"{\"ta\xC5\xBFk_ID\":\"x\"}", with([](Sample& s) { s.taskId = "x"; }), ""},
        {R"({"task-id":"x","taskid":"y"})", Sample{}, ""},
        {R"({"kind":"a","KIND":"b","kind":"c"})", with([](Sample& s) { s.kind = "c"; }), ""},
        {R"({"kind":null,"count":null,"error":null})", Sample{}, ""},
        {" null ", Sample{}, ""},
        {R"({})", Sample{}, ""},
        {R"({"error":{"CODE":"not_found","more":[1,{"code":2}]}})",
         with([](Sample& s) { s.code = "not_found"; }), ""},
        {R"({"x":[[{"kind":[1,{"b":null}]}]],"y":{"kind":5},"kind":"a"})",
         with([](Sample& s) { s.kind = "a"; }), ""},
        {R"({"deep":)" + deep + R"(,"kind":"a"})", with([](Sample& s) { s.kind = "a"; }), ""},
        {R"({"count":9223372036854775807})", with([](Sample& s) { s.count = 9223372036854775807; }),
         ""},
        {R"({"count":-9223372036854775808})", with([](Sample& s) { s.count = INT64_MIN; }), ""},
        {R"({"count":-0})", with([](Sample& s) { s.count = 0; }), ""},
        {R"({"count":9223372036854775808})", std::nullopt,
         R"(json: number out of range for the integer field "count")"},
        {R"({"count":-9223372036854775809})", std::nullopt,
         R"(json: number out of range for the integer field "count")"},
        {R"({"count":1.0})", std::nullopt,
         R"(json: cannot read a number with a fraction or exponent into the integer field "count")"},
        {R"({"count":1e2})", std::nullopt,
         R"(json: cannot read a number with a fraction or exponent into the integer field "count")"},
        {R"({"count":"5"})", std::nullopt,
         R"(json: cannot read a string into the integer field "count")"},
        {R"({"kind":5})", std::nullopt, R"(json: cannot read a number into the text field "kind")"},
        {R"({"kind":["a"]})", std::nullopt,
         R"(json: cannot read an array into the text field "kind")"},
        {R"({"kind":false})", std::nullopt,
         R"(json: cannot read a boolean into the text field "kind")"},
        {R"({"error":"x"})", std::nullopt, "json: cannot read a string into a record"},
        {R"([])", std::nullopt, "json: cannot read an array into a record"},
        {R"("s")", std::nullopt, "json: cannot read a string into a record"},
        {R"(12)", std::nullopt, "json: cannot read a number into a record"},
        {R"(true)", std::nullopt, "json: cannot read a boolean into a record"},
        {R"({"kind":"a")", std::nullopt, "json: invalid JSON"},
        {"", std::nullopt, "json: invalid JSON"},
    };
    for (const auto& c : cases) {
        // The deeply nested case is over 100000 characters long, so the trace shows just its
        // beginning.
        SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(0, 200) : c.text);
        Sample got;
        auto status = readSample(c.text, got);
        if (c.want) {
            ASSERT_TRUE(status) << status.error().message;
            EXPECT_EQ(got, *c.want);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().message, c.error);
        }
    }
}

TEST(JsonReader, ExactNameWinsOverFoldedOne) {
    std::string folded = "-";
    std::string exact = "-";
    // The folding entry stands first on purpose. "code" also folds onto "Code" but must go to its
    // exact match, the second entry; "CODE" matches neither exactly and goes to the first.
    const Field fields[] = {
        {"Code", [&](Reader& r) { return readText(r, folded, "Code"); }},
        {"code", [&](Reader& r) { return readText(r, exact, "code"); }},
    };
    auto reader = Reader::open(R"({"code":"a","CODE":"b"})");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(readRecord(*reader, fields));
    EXPECT_EQ(exact, "a");
    EXPECT_EQ(folded, "b");
}

TEST(JsonReader, NameMatching) {
    // Bytes that form no valid UTF-8 match only themselves, and a character cut short, as in
    // "k\xE2\x84", must not be dropped or folded.
    const struct {
        std::string member;
        std::string field;
        bool match;
    } cases[] = {
        {"code", "code", true},
        {"CoDe", "code", true},
        {"\xE2\x84\xAA", "k", true},
        {"\xE2\x84\xAA", "K", true},
        {"\xC5\xBF", "S", true},
        {"account_id", "ACCOUNT_ID", true},
        {"account-id", "account_id", false},
        {"code", "codes", false},
        {"k\xE2\x84", "k", false},
        {"\xff", "\xff", true},
        {"\xff", "\xfe", false},
        {"\xc3\xa9", "\xc3\x89", false},  // only folds that reach ASCII letters count
    };
    for (const auto& c : cases) {
        // PrintToString shows raw bytes as escapes, which keeps a failure readable.
        EXPECT_EQ(nameMatches(c.member, c.field), c.match)
            << testing::PrintToString(c.member) << " vs " << testing::PrintToString(c.field);
    }
}

TEST(JsonReader, StringDecoding) {
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u20AC\ud83d\ude00")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {R"("\ud800x")", "\xEF\xBF\xBDx"},
        {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
        {"\"\xff\xfe\xc3\"", "\xff\xfe\xc3"},
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        auto reader = Reader::open(c.text);
        ASSERT_TRUE(reader) << c.text;
        auto s = reader->readString();
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(*s, c.want) << c.text;
    }
}

TEST(JsonReader, PullsArraysAndObjects) {
    auto reader = Reader::open(R"( [ 1 , "two" , {"a":[true,null], "b":-2.5e3} , false , [] ] )");
    ASSERT_TRUE(reader);
    Reader& r = *reader;
    ASSERT_TRUE(r.beginArray());
    // The comparison with true checks two things: the call succeeded, and there is another
    // element. It also moves the reader onto that element, so it comes before each read.
    ASSERT_EQ(r.nextElement(), true);
    EXPECT_EQ(r.readInt(), 1);
    ASSERT_EQ(r.nextElement(), true);
    EXPECT_EQ(r.readString(), "two");
    ASSERT_EQ(r.nextElement(), true);
    ASSERT_TRUE(r.beginObject());
    std::string name;
    ASSERT_EQ(r.nextMember(name), true);
    EXPECT_EQ(name, "a");
    EXPECT_EQ(r.peek(), Type::Array);
    // Skipping passes over the whole array, so the next call finds "b" and not something inside
    // "a".
    ASSERT_TRUE(r.skip());
    ASSERT_EQ(r.nextMember(name), true);
    EXPECT_EQ(name, "b");
    // The number comes back as written, with its exponent, not converted.
    EXPECT_EQ(r.readNumberText(), "-2.5e3");
    // The false also closes the object; there is no separate call for that, and nextElement
    // carries on in the outer array.
    ASSERT_EQ(r.nextMember(name), false);
    ASSERT_EQ(r.nextElement(), true);
    EXPECT_EQ(r.readBool(), false);
    ASSERT_EQ(r.nextElement(), true);
    ASSERT_TRUE(r.beginArray());
    // The first false ends the empty inner array, the second the outer one.
    ASSERT_EQ(r.nextElement(), false);
    ASSERT_EQ(r.nextElement(), false);
    // The document is used up.
    EXPECT_FALSE(r.skip());
}

// Keeps only the failure of a read, for a table of failing reads.
template <class T>
Status status(const Result<T>& result) {
    // The value is dropped, so reads of different types fit the one return type that the table
    // below needs.
    if (result) {
        return {};
    }
    return std::unexpected(result.error());
}

TEST(JsonReader, StrictTypesAndOrder) {
    const struct {
        std::string text;
        // A plain function pointer: the lambdas in the table convert to it because they capture
        // nothing.
        Status (*read)(Reader&);
        std::string error;
    } cases[] = {
        {"1", [](Reader& r) -> Status { return status(r.readString()); },
         "json: expected a string, found a number"},
        {"\"1\"", [](Reader& r) -> Status { return status(r.readInt()); },
         "json: expected a number, found a string"},
        {"1.5", [](Reader& r) -> Status { return status(r.readInt()); },
         "json: expected an integer, found a number with a fraction or exponent"},
        {"-9223372036854775809", [](Reader& r) -> Status { return status(r.readInt()); },
         "json: integer out of the signed 64-bit range"},
        {"null", [](Reader& r) -> Status { return status(r.readBool()); },
         "json: expected a boolean, found null"},
        {"{}", [](Reader& r) -> Status { return r.readNull(); },
         "json: expected null, found an object"},
        {"[]", [](Reader& r) -> Status { return r.beginObject(); },
         "json: expected an object, found an array"},
        {"{\"a\":1}",
         [](Reader& r) -> Status {
             if (auto ok = r.beginObject(); !ok) {
                 return ok;
             }
             // Inside an object the reader expects nextMember, so asking for an array element is
             // an error of order, not of type.
             return status(r.nextElement());
         },
         "json: reader used out of order"},
        {"{\"a\":1}",
         [](Reader& r) -> Status {
             if (auto ok = r.beginObject(); !ok) {
                 return ok;
             }
             // Even a value of the right type is refused here, because the name "a" in front of it
             // has not been read yet.
             return status(r.readInt());
         },
         "json: reader used out of order"},
    };
    for (const auto& c : cases) {
        auto reader = Reader::open(c.text);
        ASSERT_TRUE(reader) << c.text;
        // This local hides the status helper for the rest of the loop body.
        auto status = c.read(*reader);
        ASSERT_FALSE(status) << c.text;
        EXPECT_EQ(status.error().message, c.error) << c.text;
    }
}

}  // namespace
}  // namespace tavrin::json
