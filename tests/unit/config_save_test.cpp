/*
 * Checks how the effective settings are turned into JSON text and saved over the configuration
 * file. The ConfigText tests cover the text alone; the fixture tests load a store as the
 * initializer does, change values or the file, then call saveConfig and inspect the result on
 * disk. A save reads the file again, merges it with the store's other sources, writes a temporary
 * file beside the target and renames it into place. The failure tests therefore check that the old
 * target is unchanged and that no temporary file remains.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "json/json.hpp"
#include "scratch.hpp"
#include "settings/config_file.hpp"
#include "settings/decode_formats.hpp"
#include "settings/save_config.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {
namespace {

using settings::configText;
using settings::List;
using settings::Map;
using settings::saveConfig;
using settings::Value;
using test::entriesStartingWith;
using test::modeOf;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;
using testing_config::show;

// The same URL is spelled out in kFirstLogin and in the text expected by
// WhatAnotherRunSavedMeanwhileIsKept, so the three must change together.
constexpr char kDefaultUrl[] = "https://console.test/api/v1";

// The snapshot of a first login with no file, no variables and no options.
constexpr char kFirstLogin[] =
    "{\n"
    "  \"account_id\": \"\",\n"
    "  \"api_key\": \"the-key\",\n"
    "  \"api_url\": \"https://console.test/api/v1\",\n"
    "  \"debug\": false,\n"
    "  \"output\": \"json\"\n"
    "}";

TEST(ConfigText, IndentedSortedEscapedWithoutTrailingNewline) {
    Map snapshot{
        {"z", Value("last")},
        {"a_url", Value("https://h/p?x=1&y=<2>")},
        {"nested", Value(Map{{"inner", Value(std::int64_t{-3})},
                             {"deeper", Value(Map{{"b", Value(true)}})}})},
        {"list", Value(List{Value(1.5), Value(), Value(Map{{"k", Value("v")}}), Value(List{})})},
        {"empty", Value(Map{})},
        {"when", Value(settings::Other{"1979-05-27T07:32:00Z"})},
    };
    auto text = configText(snapshot);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text,
              "{\n"
              "  \"a_url\": \"https://h/p?x=1\\u0026y=\\u003c2\\u003e\",\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1.5,\n"
              "    null,\n"
              "    {\n"
              "      \"k\": \"v\"\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"deeper\": {\n"
              "      \"b\": true\n"
              "    },\n"
              "    \"inner\": -3\n"
              "  },\n"
              "  \"when\": \"1979-05-27T07:32:00Z\",\n"
              "  \"z\": \"last\"\n"
              "}");
    EXPECT_EQ(*configText(Map{}), "{}");
}

TEST(ConfigText, NumbersJsonCannotHoldFail) {
    for (double d :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // The bad number sits one map down, so the error has to travel up through the nested value
        // before configText can return it.
        auto text = configText(Map{{"outer", Value(Map{{"x", Value(d)}})}});
        EXPECT_FALSE(text);
    }
}

// Holds a store with bound flags and a private home directory. A test that assigns a new Store
// loses the flag bindings, the default and the environment prefix set up here, so its later values
// come from the file or from setExplicit.
class SaveConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = dir.file("home");
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        env.set("HOME", home);
        // Variables from the shell that runs the tests would outrank file values and end up in the
        // saved text, so they are unset first.
        for (const char* name : {"TAVRIN_API_URL", "TAVRIN_API_KEY", "TAVRIN_TOKEN",
                                 "TAVRIN_ACCOUNT_ID", "TAVRIN_OUTPUT", "TAVRIN_DEBUG"}) {
            env.set(name, std::nullopt);
        }
        // The store as the initializer leaves it: flags bound, not typed.
        auto& s = store;
        // The false marks the flag as not typed. Its default still reaches a saved file when no
        // other source has the key, as "output": "json" does in kFirstLogin.
        auto untyped = [](Value def) { return settings::FlagBinding{false, def, def}; };
        s.bindFlag("api_url", untyped(Value(kDefaultUrl)));
        s.bindFlag("account_id", untyped(Value("")));
        s.bindFlag("output", untyped(Value("json")));
        s.bindFlag("debug", untyped(Value(false)));
        s.setEnvPrefix("TAVRIN");
        s.setDefault("api_url", Value(kDefaultUrl));
    }
    // The initializer's two steps, reporting nothing.
    void load(const std::string& configFlag) {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(settings::configureSource(store, configFlag));
        // The result is dropped because some tests load a broken file on purpose. Tests that need
        // the read error call readConfig themselves.
        settings::readConfig(store, nullptr);
    }

    // Temporary files are named with a hyphen after the common stem, so the real .tavrin-ctl.yaml
    // is not counted.
    std::vector<std::string> leftovers(const std::string& where) {
        return entriesStartingWith(where, ".tavrin-ctl-");
    }

    TempDir dir;
    std::string home;
    ScopedEnv env;
    settings::Store store;
};

TEST_F(SaveConfigTest, FirstSaveCreatesThePrivateDefaultFile) {
    load("");
    store.setExplicit("api_key", Value("the-key"));
    const mode_t old = ::umask(0277);  // would leave 0400 without the explicit chmod
    // The mask belongs to the whole process, so it is put back straight after the save, before a
    // failing assert could leave the test.
    auto saved = saveConfig(store);
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().message;

    const std::string path = home + "/.tavrin-ctl.yaml";
    EXPECT_EQ(readFile(path), kFirstLogin);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_TRUE(leftovers(home).empty());

    // What was written reads back through discovery.
    store = settings::Store();
    load("");
    EXPECT_EQ(store.configFile(), path);
    EXPECT_EQ(store.getString("api_key"), "the-key");
    // This store has no flag bindings, so the false can only come from the file, and it must come
    // back as a boolean rather than as text.
    EXPECT_EQ(show(*store.find("debug")), show(Value(false)));
}

TEST_F(SaveConfigTest, EffectiveValuesFollowPrecedenceAndSource) {
    writeFile(home + "/.tavrin-ctl.yaml",
              "API_URL: https://file/api?a=1&b=2\nToken: file-token\nOuter:\n  Inner: 1\n"
              "Empty: {}\nGone: null\nRatio: 0.5\n");
    load("");
    // Set after load, yet expected in the output, because variables are consulted at the time of
    // the save. Debug becomes the string "1", since a variable carries text and not a boolean.
    env.set("TAVRIN_TOKEN", "env-token");
    env.set("TAVRIN_DEBUG", "1");
    env.set("TAVRIN_API_KEY", "not-written");  // no api_key key anywhere
    store.setExplicit("account_id", Value("42"));

    ASSERT_TRUE(saveConfig(store));
    // The file's api_url beats the default and the untyped flag. The empty map and the null have
    // no line, and keys are written in lower case.
    EXPECT_EQ(readFile(home + "/.tavrin-ctl.yaml"),
              "{\n"
              "  \"account_id\": \"42\",\n"
              "  \"api_url\": \"https://file/api?a=1\\u0026b=2\",\n"
              "  \"debug\": \"1\",\n"
              "  \"outer\": {\n"
              "    \"inner\": 1\n"
              "  },\n"
              "  \"output\": \"json\",\n"
              "  \"ratio\": 0.5,\n"
              "  \"token\": \"env-token\"\n"
              "}");
}

TEST_F(SaveConfigTest, ConfigFlagTargetOfAnotherFormatBecomesJson) {
    const std::string path = dir.file("settings.toml");
    writeFile(path, "API_KEY = \"toml-key\"\n");
    // The mode is loosened first, so the 0600 found later must come from the save.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    load(path);

    ASSERT_TRUE(saveConfig(store));
    const std::string text = readFile(path);
    EXPECT_EQ(modeOf(path), 0600u) << "the old bits are not carried over";
    auto back = settings::decodeJson(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(show(back->at("api_key")), show(Value("toml-key")));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST_F(SaveConfigTest, ConfigFlagNamingANewFileCreatesIt) {
    const std::string path = dir.file("fresh.yaml");
    // Nothing is read from the absent file, but its path stays in the store and becomes the
    // target.
    load(path);
    ASSERT_TRUE(saveConfig(store));
    EXPECT_EQ(readFile(path).back(), '}');
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(SaveConfigTest, BrokenDiscoveredFileIsReplaced) {
    const std::string path = home + "/.tavrin-ctl.yml";
    writeFile(path, "api_key: [never closed\nold_key: old\n");
    load("");
    store.setExplicit("api_key", Value("the-key"));

    ASSERT_TRUE(saveConfig(store));
    // An unreadable old file does not stop the save; it just adds no values. The text goes to the
    // .yml name that was discovered, not to the default .yaml name.
    EXPECT_EQ(readFile(path), kFirstLogin) << "none of the broken file's keys survive";
    EXPECT_FALSE(std::filesystem::exists(home + "/.tavrin-ctl.yaml"));
}

TEST_F(SaveConfigTest, SymbolicLinksAreRefusedAndLeftAlone) {
    const std::string real = dir.file("real.yaml");
    writeFile(real, "api_key: old\n");
    const std::string link = dir.file("link.yaml");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::string dangling = dir.file("dangling.yaml");
    const std::string nowhere = dir.file("nowhere.yaml");
    ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);

    // The dangling link is a case of its own: a check that follows links would report no file
    // there and take the path for a new one.
    for (const std::string& target : {link, dangling}) {
        SCOPED_TRACE(target);
        store = settings::Store();
        load(target);
        store.setExplicit("api_key", Value("s3cr3t"));
        auto saved = saveConfig(store);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "refusing a symlink configuration file");
        EXPECT_TRUE(std::filesystem::is_symlink(target));
    }
    EXPECT_EQ(std::filesystem::read_symlink(link), real);
    EXPECT_EQ(std::filesystem::read_symlink(dangling), nowhere);
    EXPECT_EQ(readFile(real), "api_key: old\n");
    // Following the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(nowhere));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A directory cannot be replaced by renaming a file over it, so the temporary file is already
// written when the save fails and has to be removed again.
TEST_F(SaveConfigTest, DirectoryAsTargetFailsAtTheRename) {
    const std::string target = dir.file("adir.yaml");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    writeFile(target + "/inside", "kept");
    load(target);
    store.setExplicit("api_key", Value("s3cr3t"));

    auto saved = saveConfig(store);
    ASSERT_FALSE(saved);
    const std::string& message = saved.error().message;
    // The rest of the temporary name varies, so only its fixed start is compared. The message then
    // names the target and the reason.
    EXPECT_TRUE(message.starts_with("rename " + dir.path() + "/.tavrin-ctl-")) << message;
    EXPECT_NE(message.find(" " + target + ": "), std::string::npos) << message;
    // The message must not carry the value being saved, because errors may be shown to the user.
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(readFile(target + "/inside"), "kept");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The temporary file goes into the target's own directory, so a missing directory already fails at
// the open. The save does not create it, and the message shows * where the varying part of the
// name would be.
TEST_F(SaveConfigTest, MissingDirectoryFailsAtTheTemporaryFile) {
    const std::string missing = dir.file("missing");
    load(missing + "/config.yaml");
    store.setExplicit("api_key", Value("s3cr3t"));

    auto saved = saveConfig(store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              "open " + missing + "/.tavrin-ctl-*: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SaveConfigTest, UnwritableValueLeavesTheOldFile) {
    const std::string path = home + "/.tavrin-ctl.yaml";
    // YAML reads .nan as a number, but JSON has no form for it, so making the text fails before
    // the target is replaced.
    const std::string old = "api_key: old\nratio: .nan\n";
    writeFile(path, old);
    load("");
    store.setExplicit("api_key", Value("new"));

    auto saved = saveConfig(store);
    ASSERT_FALSE(saved);
    json::Writer writer;
    // The expected message is taken from the writer itself, so the test need not repeat its
    // wording.
    auto writerError = writer.number(std::numeric_limits<double>::quiet_NaN());
    ASSERT_FALSE(writerError);
    EXPECT_EQ(saved.error().message, writerError.error().message) << "passed on unchanged";
    EXPECT_EQ(readFile(path), old);
    EXPECT_TRUE(leftovers(home).empty());
}

TEST_F(SaveConfigTest, WithoutFileOrFlagTheHomeDirectoryIsNeeded) {
    // Configured while HOME was there; gone by the time of the save.
    load("");
    // No file was discovered, so the save has to work out the default path, and it looks up HOME
    // again to do so.
    env.set("HOME", std::nullopt);
    auto saved = saveConfig(store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "$HOME is not defined");
}

// Another run saved the file after this one read it: the save starts from
// the file as it is now, and changes only what this run sets.
TEST_F(SaveConfigTest, WhatAnotherRunSavedMeanwhileIsKept) {
    const std::string path = home + "/.tavrin-ctl.yaml";
    writeFile(path, "api_key: old-key\naccount_id: \"7\"\n");
    load("");
    store.setExplicit("account_id", Value("42"));
    // Written after load, so the store still holds old-key. This run set only account_id, so 42
    // beats the 8 now in the file, while new-key and extra must come from a second read.
    writeFile(path, "api_key: new-key\naccount_id: \"8\"\nextra: kept\n");

    ASSERT_TRUE(saveConfig(store));
    EXPECT_EQ(readFile(path),
              "{\n"
              "  \"account_id\": \"42\",\n"
              "  \"api_key\": \"new-key\",\n"
              "  \"api_url\": \"https://console.test/api/v1\",\n"
              "  \"debug\": false,\n"
              "  \"extra\": \"kept\",\n"
              "  \"output\": \"json\"\n"
              "}");
    EXPECT_TRUE(leftovers(home).empty());
}

// Over the 1 MiB cap the file is an error when it is read at the start and
// when it has grown by the time of the save, and is never replaced.
TEST_F(SaveConfigTest, FileOverTheCapIsAnErrorAndKept) {
    const std::string path = home + "/.tavrin-ctl.yaml";
    // The padding is a YAML comment, so the text is valid and only its size can fail: 16 bytes
    // before the x run, 1048576 in it and one newline make 1048593, or 17 over the cap.
    const std::string big = "api_key: kept\n# " + std::string(1 << 20, 'x') + "\n";
    const std::string message = "configuration file " + path + " exceeds the 1 MiB limit";

    writeFile(path, big);
    ASSERT_TRUE(settings::configureSource(store, ""));
    // Called directly because load would discard the error checked here.
    auto loaded = settings::readConfig(store, nullptr);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, message);

    writeFile(path, "api_key: small\n");
    store = settings::Store();
    load("");
    EXPECT_EQ(store.getString("api_key"), "small");
    // The file grows after a good read, so the size check must also run on the read made by the
    // save.
    writeFile(path, big);
    store.setExplicit("account_id", Value("42"));
    auto saved = saveConfig(store);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, message);
    EXPECT_EQ(readFile(path), big);
    EXPECT_TRUE(leftovers(home).empty());

    // Exactly at the cap it is still read.
    writeFile(path, "api_key: edge\n#" + std::string((1 << 20) - 16, 'x') + "\n");
    // The fixed text takes 16 bytes: 13 for "api_key: edge", two newlines and the #. With 1048560
    // x characters that makes exactly 1048576.
    ASSERT_EQ(readFile(path).size(), std::size_t{1} << 20);
    store = settings::Store();
    ASSERT_TRUE(settings::configureSource(store, ""));
    ASSERT_TRUE(settings::readConfig(store, nullptr));
    EXPECT_EQ(store.getString("api_key"), "edge");
}

}  // namespace
}  // namespace tavrin::cmd
