/*
 * Checks the four configuration decoders, YAML, TOML, JSON and dotenv, each of which turns text
 * into a map of typed values or returns an error. The tests render the map as text through showMap
 * and compare strings, so one expected line covers the types, the nesting and the folded keys. The
 * formats differ on purpose in what the tables spell out: a repeated key fails in YAML and TOML,
 * while in JSON and dotenv the later one wins. Each test decodes its own text, and nothing is
 * shared between them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "settings/decode_formats.hpp"

namespace tavrin::settings {
namespace {

using testing_config::show;

// Folds success and failure into one string, so a table can list an expected error beside expected
// maps; the "error: " prefix keeps the two apart.
std::string showMap(const Result<Map>& m) {
    return m ? show(Value(*m)) : "error: " + m.error().message;
}

// Fixes the argument's type at 64 bits, so that a plain literal such as 42 makes an integer value.
Value i64(std::int64_t i) { return Value(i); }

// ---- YAML ------------------------------------------------------------------

struct ScalarCase {
    std::string yaml;  // what follows "v: "
    Value want;
};

// A value's type comes from its spelling alone. Text that fits no form is kept as text instead of
// failing, which is why most near misses here expect their own characters back.
TEST(ConfigYaml, ScalarTypingFollowsTheCoreSchema) {
    const double inf = std::numeric_limits<double>::infinity();
    // A leading zero does not mean octal: 017 is 17, while 0o17 is 8 + 7 = 15. The 0x and 0o
    // prefixes must be lower case and take no sign, so 0X1F and -0x1F stay text. An integer too
    // large for 64 bits can still be read as a float, but 1e999 is beyond a double too and stays
    // text.
    const std::vector<ScalarCase> cases = {
        // null forms
        {"", Value()},
        {"~", Value()},
        {"null", Value()},
        {"Null", Value()},
        {"NULL", Value()},
        {"nULL", Value("nULL")},
        // truth values; the YAML 1.1 words stay text
        {"true", Value(true)},
        {"True", Value(true)},
        {"TRUE", Value(true)},
        {"false", Value(false)},
        {"False", Value(false)},
        {"FALSE", Value(false)},
        {"tRUE", Value("tRUE")},
        {"yes", Value("yes")},
        {"no", Value("no")},
        {"on", Value("on")},
        {"off", Value("off")},
        {"y", Value("y")},
        // integers
        {"42", i64(42)},
        {"-7", i64(-7)},
        {"+5", i64(5)},
        {"017", i64(17)},
        {"0o17", i64(15)},
        {"0x1F", i64(31)},
        {"0xff", i64(255)},
        {"0X1F", Value("0X1F")},
        {"0O17", Value("0O17")},
        {"0o8", Value("0o8")},
        {"0x", Value("0x")},
        {"-0x1F", Value("-0x1F")},
        {"1_000", Value("1_000")},
        {"9223372036854775807", i64(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", i64(std::numeric_limits<std::int64_t>::min())},
        // out of the 64-bit range: decimal reads as a float, hex/octal stay text
        {"99999999999999999999", Value(1e20)},
        {"0x10000000000000000", Value("0x10000000000000000")},
        {"0o7777777777777777777777", Value("0o7777777777777777777777")},
        // floats
        {"1.5", Value(1.5)},
        {"-1.5E-2", Value(-0.015)},
        {".5", Value(0.5)},
        {"1.", Value(1.0)},
        {"1e3", Value(1000.0)},
        {"+2.5e+1", Value(25.0)},
        {".inf", Value(inf)},
        {"+.Inf", Value(inf)},
        {"-.INF", Value(-inf)},
        {"1e999", Value("1e999")},
        {".", Value(".")},
        {"1e", Value("1e")},
        {"e3", Value("e3")},
        // no timestamps or other 1.1 types in the core schema
        {"2024-01-31", Value("2024-01-31")},
        {"12:30:00", Value("12:30:00")},
        {"https://example.test/a?b=1&c", Value("https://example.test/a?b=1&c")},
        // quoted and block scalars are text, whatever they look like
        {"\"42\"", Value("42")},
        {"'true'", Value("true")},
        {"\"null\"", Value("null")},
        {"''", Value("")},
        {"\"0x1F\"", Value("0x1F")},
        {"|\n  line", Value("line\n")},
        // explicit core tags
        {"!!str 5", Value("5")},
        {"!!str true", Value("true")},
        {"!!float 3", Value(3.0)},
        {"!!int 0x10", i64(16)},
        {"!!bool FALSE", Value(false)},
        {"!!null ~", Value()},
        {"!custom 12", Value("12")},
    };
    for (const auto& c : cases) {
        // The scalar is put behind a key because a document has to be a mapping at the top.
        auto m = decodeYaml("v: " + c.yaml + "\n");
        ASSERT_TRUE(m) << c.yaml << ": " << m.error().message;
        // Presence is checked first, so that an empty value has to appear as null and not as a
        // missing key.
        ASSERT_TRUE(m->contains("v")) << c.yaml;
        EXPECT_EQ(show(m->at("v")), show(c.want)) << "scalar: " << c.yaml;
    }
}

TEST(ConfigYaml, NotANumberIsADouble) {
    for (const char* text : {".nan", ".NaN", ".NAN"}) {
        auto m = decodeYaml(std::string("v: ") + text);
        ASSERT_TRUE(m);
        // Reads the stored alternative directly: NaN is not equal to itself, so the type is
        // checked here and the value with isnan.
        const double* d = std::get_if<double>(&m->at("v").data);
        ASSERT_NE(d, nullptr) << text;
        EXPECT_TRUE(std::isnan(*d)) << text;
    }
    // Three spellings count as not a number. ".Nan" is not among them and stays text.
    EXPECT_EQ(show(decodeYaml("v: .Nan")->at("v")), show(Value(".Nan")));
}

TEST(ConfigYaml, ExplicitTagThatDoesNotFitFails) {
    // Untagged, each of these would be read as some other type. A tag is a demand, so a value that
    // does not fit it is an error and does not fall back to text. "yes" fails under !!bool for the
    // same reason that it is text above.
    for (const char* text : {"v: !!int abc", "v: !!bool yes", "v: !!float x", "v: !!null 0"}) {
        EXPECT_FALSE(decodeYaml(text)) << text;
    }
}

TEST(ConfigYaml, KeysAreLowerCasedAtEveryDepthAlsoInsideLists) {
    // Mixes the places where a key can sit: at the top, in nested mappings, in a mapping inside a
    // list and in flow style. Values such as B must keep their capitals.
    auto m = decodeYaml(
        "API_KEY: secret\n"
        "Outer:\n"
        "  Inner: 1\n"
        "  DEEP:\n"
        "    Leaf: x\n"
        "Items:\n"
        "  - Name: a\n"
        "    Nested: {K: v}\n"
        "  - ~\n"
        "  - [B, 2]\n"
        "Empty: {}\n");
    // The keys appear in sorted order, not in that of the document, so "empty" comes second
    // although it was written last.
    EXPECT_EQ(showMap(m),
              "{api_key=text:\"secret\", empty={}, "
              "items=[{name=text:\"a\", nested={k=text:\"v\"}}, null, [text:\"B\", int:2]], "
              "outer={deep={leaf=text:\"x\"}, inner=int:1}}");
}

TEST(ConfigYaml, TopLevelMustBeAMapping) {
    // An empty file, one with just a comment and an explicit null all mean no settings, not an
    // error.
    EXPECT_EQ(showMap(decodeYaml("")), "{}");
    EXPECT_EQ(showMap(decodeYaml("# only a comment\n")), "{}");
    EXPECT_EQ(showMap(decodeYaml("~\n")), "{}");
    EXPECT_FALSE(decodeYaml("just text\n"));
    EXPECT_FALSE(decodeYaml("42\n"));
    EXPECT_FALSE(decodeYaml("- a\n- b\n"));
}

TEST(ConfigYaml, DuplicateKeysFail) {
    // The repeated key need not follow the first directly; another key stands between the two
    // here.
    EXPECT_FALSE(decodeYaml("a: 1\nb: 2\na: 3\n"));
    EXPECT_FALSE(decodeYaml("outer:\n  x: 1\n  x: 2\n"));
    EXPECT_FALSE(decodeYaml("api_key: 1\nAPI_KEY: 2\n")) << "equal once case is ignored";
    EXPECT_FALSE(decodeYaml("a: 1\n\"a\": 2\n")) << "quoting does not make another key";
    // The same name in different mappings is no duplicate.
    EXPECT_EQ(showMap(decodeYaml("a: {x: 1}\nb: {x: 2}\n")), "{a={x=int:1}, b={x=int:2}}");
}

TEST(ConfigYaml, MalformedDocumentsFailWithoutThrowing) {
    EXPECT_FALSE(decodeYaml("a: [1, 2\n"));
    EXPECT_FALSE(decodeYaml("a: b: c\n"));
    // A list is valid as a YAML key, but the result is a map keyed by text, so it is refused.
    EXPECT_FALSE(decodeYaml("? [1, 2]\n: complex key\n"));
    // An alias inside its own anchor makes a cycle; it must fail, not recurse.
    EXPECT_FALSE(decodeYaml("a: &x [*x]\n"));
}

TEST(ConfigYaml, AliasesAreResolved) {
    // The copy is the decoded mapping, with its own key already in lower case.
    EXPECT_EQ(showMap(decodeYaml("base: &b {Url: u}\ncopy: *b\n")),
              "{base={url=text:\"u\"}, copy={url=text:\"u\"}}");
}

TEST(ConfigYaml, JsonTextReadsBack) {
    // What the configuration writer produces must decode as YAML.
    auto m = decodeYaml(
        "{\n  \"account_id\": \"\",\n  \"api_url\": \"https://h/a?x=1\\u0026y=2\",\n"
        "  \"debug\": false,\n  \"n\": 3,\n  \"nested\": {\n    \"k\": [\n      1.5\n    ]\n  "
        "}\n}");
    EXPECT_EQ(showMap(m),
              "{account_id=text:\"\", api_url=text:\"https://h/a?x=1&y=2\", debug=bool:false, "
              "n=int:3, nested={k=[double:1.5]}}");
}

// ---- TOML ------------------------------------------------------------------

TEST(ConfigToml, TypesTablesAndLowerCasing) {
    // The dotted heading has to open two nested maps, and each repeated [[Hosts]] block adds one
    // map to a list. An array may mix types.
    auto m = decodeToml(R"(API_KEY = "secret"
Count = 42
Ratio = 0.25
Debug = true
Tags = ["a", 1, false]
Inline = { Key = "v" }

[Server.Primary]
Host = "h"

[[Hosts]]
Name = "one"
[[Hosts]]
Name = "two"
)");
    // Sorted by folded key, so the tables stand among the plain values rather than after them.
    EXPECT_EQ(showMap(m),
              "{api_key=text:\"secret\", count=int:42, debug=bool:true, "
              "hosts=[{name=text:\"one\"}, {name=text:\"two\"}], inline={key=text:\"v\"}, "
              "ratio=double:0.25, server={primary={host=text:\"h\"}}, "
              "tags=[text:\"a\", int:1, bool:false]}");
}

TEST(ConfigToml, DatesAndTimesKeepTheirTextForm) {
    // The last line checks the form that is kept: the blank between date and time becomes a T, and
    // the fraction .120 loses its closing zero.
    auto m = decodeToml(R"(offset = 1979-05-27T00:32:00.999999-07:00
utc = 1979-05-27T07:32:00Z
local = 1979-05-27T07:32:00
day = 1979-05-27
clock = 07:32:00
space = 1979-05-27 07:32:00.120+05:30
)");
    // These values show as "other", not "text", so a date written without quotes remains distinct
    // from a quoted string.
    EXPECT_EQ(showMap(m),
              "{clock=other:\"07:32:00\", day=other:\"1979-05-27\", "
              "local=other:\"1979-05-27T07:32:00\", "
              "offset=other:\"1979-05-27T00:32:00.999999-07:00\", "
              "space=other:\"1979-05-27T07:32:00.12+05:30\", utc=other:\"1979-05-27T07:32:00Z\"}");
}

TEST(ConfigToml, KeysEqualButForCaseFail) {
    // TOML itself treats keys that differ in case as different, so this clash arises from the
    // folding and has to be found by the decoder.
    EXPECT_FALSE(decodeToml("a = 1\nA = 2\n"));
    // The clash counts for table names as well as for keys, even when the tables' contents do not
    // overlap.
    EXPECT_FALSE(decodeToml("[T]\nx = 1\n[t]\ny = 2\n"));
    EXPECT_FALSE(decodeToml("[t]\nKey = 1\nkey = 2\n"));
    EXPECT_TRUE(decodeToml("[a]\nx = 1\n[b]\nX = 2\n")) << "same name in different tables";
}

TEST(ConfigToml, MalformedDocumentsFail) {
    EXPECT_FALSE(decodeToml("a = 1\na = 2\n"));
    EXPECT_FALSE(decodeToml("a = \n"));
    EXPECT_FALSE(decodeToml("[unclosed\n"));
    // A line in YAML style must fail rather than be skipped, or a setting in the wrong format
    // would be lost without notice.
    EXPECT_FALSE(decodeToml("api_key: yaml-style\n"));
    EXPECT_EQ(showMap(decodeToml("")), "{}");
}

// Inputs that once reached the parser's assertions or an unreachable branch
// (the last ones hold U+00A1, U+021A, U+FCFF and U+3001).
TEST(ConfigToml, InputsTheParserCannotTakeAreRefusedFirst) {
    // The refusal covers text that would be valid by the language's rules: an accented letter in a
    // comment is turned down just like one in a key. Each literal is made a std::string so that
    // the loop can bind to one type.
    for (const std::string& text :
         {std::string("[{\x1e"), std::string("[:}"), std::string("a = \"x\x01\""),
          std::string("\xc2\xa1`8"), std::string("# caf\xc3\xa9\n"),
          std::string("nullurl = 2ht\"tBBBps://ex/\xc8\x9a\xc7\x9et\"tps://ex\n"),
          std::string("a \xef\xb3\xbf"), std::string("a = '\xe3\x80\x81'")}) {
        EXPECT_FALSE(decodeToml(text)) << testing::PrintToString(text);
    }
    // Other non-ASCII text stays welcome in strings and comments.
    auto m = decodeToml(
        "# \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac\nname = \"\xe2\x82\xac \\\" "
        "\xe6\x97\xa5\"\nlit = 'x\xf0\x9f\x99\x82'\n");
    ASSERT_TRUE(m) << m.error().message;
    // The display puts text between quotes without escaping it, so the quote inside name appears
    // bare in the expected line.
    EXPECT_EQ(showMap(m),
              "{lit=text:\"x\xF0\x9F\x99\x82\", name=text:\"\xE2\x82\xAC \" \xE6\x97\xA5\"}");
}

// ---- JSON ------------------------------------------------------------------

TEST(ConfigJson, TypesNumbersAndLowerCasing) {
    // Int and Neg are the ends of the 64-bit range, and Big is one above it, where the value turns
    // into a double. A fraction or an exponent makes a double too, even for whole values such as
    // 1.0 and 1e2.
    auto m = decodeJson(R"({
  "API_KEY": "secret",
  "Int": 9223372036854775807,
  "Neg": -9223372036854775808,
  "Big": 9223372036854775808,
  "Frac": 1.0,
  "Exp": 1e2,
  "Flag": true,
  "Nothing": null,
  "List": [{"Inner": 1}, null, "x"],
  "Outer": {"Deep": {"Leaf": "v"}},
  "Empty": {}
})");
    // Big shows the rounding that comes with a double: 9.2233720368547758e+18.
    EXPECT_EQ(showMap(m),
              "{api_key=text:\"secret\", big=double:9.2233720368547758e+18, empty={}, "
              "exp=double:100, flag=bool:true, frac=double:1, int=int:9223372036854775807, "
              "list=[{inner=int:1}, null, text:\"x\"], neg=int:-9223372036854775808, "
              "nothing=null, outer={deep={leaf=text:\"v\"}}}");
}

TEST(ConfigJson, LaterDuplicateWinsAlsoAcrossCase) {
    EXPECT_EQ(showMap(decodeJson(R"({"a": 1, "b": 2, "a": 3})")), "{a=int:3, b=int:2}");
    // The two spellings fold to one key, and the order in the text decides, not the spelling: the
    // second value stays.
    EXPECT_EQ(showMap(decodeJson(R"({"API_KEY": "first", "api_key": "second"})")),
              "{api_key=text:\"second\"}");
    // The later value replaces the earlier one whole, also when a text gives way to an object.
    EXPECT_EQ(showMap(decodeJson(R"({"api_key": "first", "Api_Key": {"x": 1}})")),
              "{api_key={x=int:1}}");
}

TEST(ConfigJson, TopLevelObjectOrNull) {
    EXPECT_EQ(showMap(decodeJson("null")), "{}");
    EXPECT_EQ(showMap(decodeJson(" {} ")), "{}");
    // Empty input is an error in JSON, while the other three decoders return an empty map for it.
    // A trailing comma and a second document after the first fail as well.
    for (const char* text : {"[]", "\"text\"", "1", "true", "", "{", "{\"a\":1,}", "{} {}"}) {
        EXPECT_FALSE(decodeJson(text)) << text;
    }
}

TEST(ConfigJson, NumberBeyondDoubleFails) {
    // Too large a number is refused here instead of becoming infinity or text, whereas the YAML
    // decoder keeps 1e999 as text.
    EXPECT_FALSE(decodeJson(R"({"a": 1e999})"));
    EXPECT_EQ(showMap(decodeJson(R"({"a": 1e-999})")), "{a=double:0}") << "underflow is zero";
}

// ---- dotenv ----------------------------------------------------------------

struct DotenvCase {
    std::string text;
    std::string want;  // shown map
};

TEST(ConfigDotenv, LinesQuotingAndComments) {
    const std::vector<DotenvCase> cases = {
        {"API_KEY=secret\n", "{api_key=text:\"secret\"}"},
        {"A=1\nB=true\n", "{a=text:\"1\", b=text:\"true\"}"},
        {"  # comment\n\nA=x\n   \n#B=y", "{a=text:\"x\"}"},
        {"export API_KEY=k\n", "{api_key=text:\"k\"}"},
        {"export\tA=k\n", "{a=text:\"k\"}"},
        {"export=v\n", "{export=text:\"v\"}"},
        {"A = spaced value  \n", "{a=text:\"spaced value\"}"},
        {"A=value # comment\n", "{a=text:\"value\"}"},
        {"A=value#not-a-comment\n", "{a=text:\"value#not-a-comment\"}"},
        {"A=#hash\n", "{a=text:\"#hash\"}"},
        {"A= #only comment\n", "{a=text:\"\"}"},
        {"A=\n", "{a=text:\"\"}"},
        {"A=x=y\n", "{a=text:\"x=y\"}"},
        {"A='lit \\n $X # kept'\n", "{a=text:\"lit \\n $X # kept\"}"},
        {"A=\"a\\nb \\\"q\\\" \\\\ \\t\"\n", "{a=text:\"a\nb \"q\" \\ \\t\"}"},
        {"A=\"x\" # trailing comment\n", "{a=text:\"x\"}"},
        {"A='x'   \n", "{a=text:\"x\"}"},
        {"A=\"two\nlines\"\nB=c\n", "{a=text:\"two\nlines\", b=text:\"c\"}"},
        {"A=1\r\nB=2\r\n", "{a=text:\"1\", b=text:\"2\"}"},
        {"A=first\na=second\n", "{a=text:\"second\"}"},
        {"Server.Host=h\n", "{server.host=text:\"h\"}"},
        {"A=no newline at end", "{a=text:\"no newline at end\"}"},
        {"", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(showMap(decodeDotenv(c.text)), c.want) << testing::PrintToString(c.text);
    }
}

TEST(ConfigDotenv, MalformedLinesFail) {
    // In the second unterminated row the last quote is escaped, so it belongs to the value and the
    // string never closes. After a closing quote only blanks or a comment may follow, which rules
    // out "trailing" and the y.
    for (const char* text : {
             "JUSTAKEY\n",
             "A=1\nnot an assignment\n",
             "=value\n",
             "MY KEY=1\n",
             "A='unterminated\n",
             "A=\"unterminated\\\"\n",
             "A='x' trailing\n",
             "A=\"x\"y\n",
             "export\n",
             "KEY: yaml-style\n",
         }) {
        auto m = decodeDotenv(text);
        EXPECT_FALSE(m) << testing::PrintToString(std::string(text)) << " gave " << showMap(m);
    }
}

TEST(ConfigDotenv, ErrorNamesTheLineButNotTheValue) {
    // The open quote is on the third line, after two good ones, so the number in the message must
    // come from counting lines and not from a fixed value.
    auto m = decodeDotenv("A=1\nB=2\nC='s3cr3t\n");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message.find("line 3"), std::string::npos) << m.error().message;
    // Values in these files can be API keys, and the message may be shown or logged, so it must
    // not quote the text it failed on.
    EXPECT_EQ(m.error().message.find("s3cr3t"), std::string::npos) << m.error().message;
}

// ---- all formats -------------------------------------------------------------

// Keys fold by Unicode case, at every depth, so that ÉTÉ and été are one key.
TEST(ConfigKeys, FoldByUnicodeCaseAtEveryDepth) {
    struct Case {
        const char* format;
        // A plain function pointer lets one loop run the three decoders, which works as long as
        // they keep the same signature.
        Result<Map> (*decode)(std::string_view);
        std::string text;
        std::string want;
    };
    // É, Σ and Ա (Armenian, which the TOML reader takes) with their small forms.
    const Case cases[] = {
        {"yaml", decodeYaml, "ÉTÉ: 1\nOuter:\n  ΣA: [{KÉY: x}]\n",
         "{outer={σa=[{kéy=text:\"x\"}]}, été=int:1}"},
        {"yaml", decodeYaml, "ÉTÉ: 1\nété: 2\n",
         "error: yaml: line 2: duplicate mapping key \"été\""},
        {"json", decodeJson, R"({"\u00C9T\u00C9": 1, "Outer": {"\u03A3A": 2}, "\u00E9t\u00E9": 3})",
         "{outer={σa=int:2}, été=int:3}"},
        {"toml", decodeToml, "\"ԱB\" = 1\n[\"TԱ\"]\n\"Ա\" = 2\n", "{tա={ա=int:2}, աb=int:1}"},
        {"toml", decodeToml, "\"Ա\" = 1\n\"ա\" = 2\n",
         "error: toml: line 2: key \"ա\" is defined twice when case is ignored"},
    };
    for (const auto& c : cases) {
        // Keys sort by their UTF-8 bytes, so "outer" stands before "été". The error rows show that
        // YAML and TOML name the folded key and the line of the second one, while in JSON the
        // second value, 3, simply wins.
        EXPECT_EQ(showMap(c.decode(c.text)), c.want) << c.format << ": " << c.text;
    }
}

}  // namespace
}  // namespace tavrin::settings
