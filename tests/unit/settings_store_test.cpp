/*
 * Checks which source wins when a setting is given in several places, and how values are found,
 * read as text and gathered. From strongest to weakest the store asks: explicit value, typed flag,
 * environment, file, registered default, flag default. The fixture binds one untyped flag, and the
 * tests add layers on top and read through getString, find or snapshot. Keys ignore case in each
 * layer, and a dot in a key steps into a nested map.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scratch.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {
namespace {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears a value the test run may have inherited, which would outrank the file and both
        // defaults.
        env.set("TESTPFX_API_URL", std::nullopt);
        store.setEnvPrefix("TESTPFX");
        bindApiUrl(false, Value());
    }
    // The api_url flag as a command line leaves it.
    void bindApiUrl(bool typed, Value value) {
        // The three parts are whether the flag was typed, its value, and its default. The value
        // counts only when the first is true, so an untyped flag offers just its default.
        store.bindFlag("api_url", {typed, std::move(value), Value("https://flag.default/api/v1")});
    }
    test::ScopedEnv env;
    Store store;
};

TEST_F(StoreTest, PrecedenceFromExplicitDownToFlagDefault) {
    EXPECT_EQ(store.getString("api_url"), "https://flag.default/api/v1");

    // Layers are added from weakest to strongest and stay in place, so each new answer shows one
    // layer beating all those below it.
    store.setDefault("api_url", Value("https://registered"));
    EXPECT_EQ(store.getString("api_url"), "https://registered");

    store.setFileLayer(Map{{"api_url", Value("https://file")}});
    EXPECT_EQ(store.getString("API_URL"), "https://file");

    env.set("TESTPFX_API_URL", "");  // empty counts as unset
    EXPECT_EQ(store.getString("api_url"), "https://file");
    env.set("TESTPFX_API_URL", "https://env");
    EXPECT_EQ(store.getString("api_url"), "https://env");

    bindApiUrl(false, Value("https://typed"));
    EXPECT_EQ(store.getString("api_url"), "https://env") << "an untyped flag ranks below env";
    bindApiUrl(true, Value("https://typed"));
    EXPECT_EQ(store.getString("api_url"), "https://typed");

    // Empty text is skipped only in the environment; here it is a value like any other.
    store.setExplicit("api_url", Value(""));
    EXPECT_EQ(store.getString("api_url"), "") << "an explicit empty value still wins";
}

TEST_F(StoreTest, FileNullFallsThroughAndNestedKeysWalkMaps) {
    // The null leaves api_url to the next layers. No default is registered in this test, so the
    // flag's own default answers.
    store.setFileLayer(
        Map{{"api_url", Value()}, {"outer", Value(Map{{"inner", Value(std::int64_t{7})}})}});
    EXPECT_EQ(store.getString("api_url"), "https://flag.default/api/v1");
    EXPECT_EQ(store.getString("outer.inner"), "7");
    EXPECT_EQ(store.getString("outer"), "") << "a map reads as empty text";
    EXPECT_FALSE(store.find("missing").has_value());
}

TEST(ValueText, ReadAsText) {
    struct Case {
        Value value;
        std::string text;
    };
    // Numbers are written out in full, without an exponent: 5e-324 becomes "0.", 323 zeros and a
    // 5. A whole double loses its point and negative zero keeps its sign. Lists, maps and null
    // have no text, while an Other gives back its text as it stands.
    const Case cases[] = {
        {Value("x y"), "x y"},
        {Value(std::int64_t{-42}), "-42"},
        {Value(1.5), "1.5"},
        {Value(1e20), "100000000000000000000"},
        {Value(0.00000015), "0.00000015"},
        // The shortest digits that read back, not the binary value's digits.
        {Value(1e23), "100000000000000000000000"},
        {Value(-1e23), "-100000000000000000000000"},
        {Value(1e300), "1" + std::string(300, '0')},
        {Value(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
        {Value(1e-7), "0.0000001"},
        {Value(-2.5e-7), "-0.00000025"},
        {Value(5e-324), "0." + std::string(323, '0') + "5"},
        {Value(123456.789), "123456.789"},
        {Value(0.1 + 0.2), "0.30000000000000004"},
        {Value(1.0), "1"},
        {Value(0.0), "0"},
        {Value(-0.0), "-0"},
        {Value(true), "true"},
        {Value(List{Value("a")}), ""},
        {Value(Map{{"a", Value("b")}}), ""},
        {Value(Other{"1979-05-27T07:32:00Z"}), "1979-05-27T07:32:00Z"},
        {Value(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toText(c.value), c.text);
    }
}

// Keys are one whatever their case, by Unicode's simple lower-case mapping.
TEST_F(StoreTest, KeysFoldByUnicodeCaseInEveryLayer) {
    // Each É takes two bytes in UTF-8, so folding only the ASCII letters would change the T alone
    // and the keys would not meet.
    const std::string upper = "ÉTÉ";
    const std::string lower = "été";
    store.setFileLayer(Map{{lower, Value(Map{{"σ", Value("file")}})}});
    EXPECT_EQ(store.getString(upper + ".Σ"), "file");
    store.setDefault(upper + "2", Value("default"));
    EXPECT_EQ(store.getString(lower + "2"), "default");
    // Overrides a leaf inside a map that came from the file, under another spelling of both parts
    // of the key.
    store.setExplicit(upper + ".Σ", Value("set"));
    EXPECT_EQ(store.getString(lower + ".σ"), "set");
    EXPECT_EQ(store.snapshot().at(lower), Value(Map{{"σ", Value("set")}}))
        << "the snapshot holds one key, not one per spelling";
}

TEST_F(StoreTest, SnapshotNestsDottedKeysTypesBySourceAndDropsNulls) {
    store.bindFlag("debug", {false, Value(true), Value(false)});
    store.setFileLayer(Map{{"nested", Value(Map{{"leaf", Value(std::int64_t{1})}})},
                           {"empty", Value(Map{})},
                           {"gone", Value()}});
    store.setExplicit("api_key", Value("k"));
    // The flag was bound with booleans, yet the snapshot takes the winning source's own type, so
    // debug turns into the text "1".
    env.set("TESTPFX_DEBUG", "1");
    Map snap = store.snapshot();

    EXPECT_EQ(snap.at("api_key"), Value("k"));
    EXPECT_EQ(snap.at("debug"), Value("1")) << "environment values are text";
    EXPECT_EQ(snap.at("api_url"), Value("https://flag.default/api/v1"));
    EXPECT_EQ(snap.at("nested"), Value(Map{{"leaf", Value(std::int64_t{1})}}));
    // A map without entries has no leaf to contribute, so its key disappears just like that of a
    // null.
    EXPECT_FALSE(snap.contains("empty"));
    EXPECT_FALSE(snap.contains("gone"));
    EXPECT_FALSE(snap.contains("token")) << "environment never adds a key";
}

}  // namespace
}  // namespace tavrin::settings
