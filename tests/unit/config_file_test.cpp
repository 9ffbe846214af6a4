/*
 * Checks how the settings layer picks a configuration file and what it takes from it. The fixture
 * points HOME at a new, empty directory; a test writes files there or elsewhere, then load runs
 * configureSource, which settles the path, and readConfig, which fills the same store from that
 * path. Outcomes are judged by the returned report, by store.configFile() and by the values in the
 * store. Files found in the home directory are read as YAML whatever their extension, while a path
 * given by flag is decoded by its extension.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = dir.file("home");
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        env.set("HOME", home);
    }
    // configureSource followed by readConfig, as the initializer runs them;
    // returns what was reported on the error stream.
    std::string load(const std::string& configFlag, bool debug = true) {
        // ASSERT macros need a void function, so a failed configureSource is only recorded here
        // and readConfig still runs.
        auto configured = configureSource(store, configFlag);
        EXPECT_TRUE(configured) << configured.error().message;
        std::ostringstream err;
        // The result is dropped, so a failed read shows up only as an empty report and missing
        // values. A null stream turns the report off.
        readConfig(store, debug ? &err : nullptr);
        return err.str();
    }

    TempDir dir;
    std::string home;
    ScopedEnv env;
    Store store;
};

TEST_F(ConfigFileTest, DiscoveryPrefersTheJsonNameAndDecodesItAsYaml) {
    // Not valid JSON: only a YAML reading gets the value out.
    writeFile(home + "/.tavrin-ctl.json", "api_key: from-json-name\n");
    writeFile(home + "/.tavrin-ctl.yaml", "api_key: from-yaml-name\n");
    const std::string want = home + "/.tavrin-ctl.json";

    EXPECT_EQ(load(""), "Using config file: " + want + "\n");
    EXPECT_EQ(store.configFile(), want);
    EXPECT_EQ(store.getString("api_key"), "from-json-name");
}

// mkdir gives the first candidate name to a directory, so discovery has to go on to a regular
// file. The TOML name holds YAML text, and its upper-case key is found as api_key.
TEST_F(ConfigFileTest, DirectoryInTheWayIsPassedOver) {
    ASSERT_EQ(::mkdir((home + "/.tavrin-ctl.json").c_str(), 0700), 0);
    writeFile(home + "/.tavrin-ctl.toml", "API_KEY: yaml-in-toml-name\n");

    load("");
    EXPECT_EQ(store.configFile(), home + "/.tavrin-ctl.toml");
    EXPECT_EQ(store.getString("api_key"), "yaml-in-toml-name");
}

TEST_F(ConfigFileTest, CandidatesFollowTheExtensionOrderThenTheBareName) {
    // Each round removes the winner of the round before.
    const std::vector<std::string> names = {".tavrin-ctl.yml", ".tavrin-ctl.ini", ".tavrin-ctl"};
    for (const auto& name : names) {
        writeFile(home + "/" + name, "account_id: " + name + "\n");
    }
    // All three files exist in round one and .yml wins; with it unlinked .ini wins, then the bare
    // name. The new store keeps a value from the last round from passing for this one.
    for (const auto& name : names) {
        store = Store();
        load("");
        EXPECT_EQ(store.configFile(), home + "/" + name);
        EXPECT_EQ(store.getString("account_id"), name);
        ASSERT_EQ(::unlink((home + "/" + name).c_str()), 0);
    }
}

TEST_F(ConfigFileTest, NothingFoundLeavesEverythingEmptyAndSilent) {
    EXPECT_EQ(load(""), "");
    EXPECT_EQ(store.configFile(), "");
    EXPECT_TRUE(store.snapshot().empty());
}

// The path stays in the store although nothing was read from it, and a later save uses it as its
// target.
TEST_F(ConfigFileTest, BrokenDiscoveredFileIsRememberedButNotReported) {
    writeFile(home + "/.tavrin-ctl.yaml", "api_key: [unclosed\n");
    EXPECT_EQ(load(""), "");
    EXPECT_EQ(store.configFile(), home + "/.tavrin-ctl.yaml");
    EXPECT_TRUE(store.snapshot().empty());
}

TEST_F(ConfigFileTest, HomeIsMadeAbsoluteAndClean) {
    writeFile(home + "/.tavrin-ctl.yaml", "api_key: k\n");
    // With a home of /t/home this sets /t/home/../home//, which has to come out as /t/home again.
    env.set("HOME", home + "/../home//");
    load("");
    EXPECT_EQ(store.configFile(), home + "/.tavrin-ctl.yaml");
    EXPECT_EQ(store.getString("api_key"), "k");
}

TEST_F(ConfigFileTest, MissingHomeIsAnErrorOnlyWithoutConfigFlag) {
    env.set("HOME", std::nullopt);
    auto configured = configureSource(store, "");
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().message, "$HOME is not defined");

    // With a path given, the same unset HOME no longer matters, because no home directory has to
    // be searched.
    const std::string path = dir.file("given.yaml");
    writeFile(path, "api_key: k\n");
    EXPECT_EQ(load(path), "Using config file: " + path + "\n");
    EXPECT_EQ(store.getString("api_key"), "k");
}

struct FlagCase {
    std::string name;     // file name given with --config
    std::string content;  // written to it
    bool read;            // whether api_key comes out as "k"
};

// Extensions match by exact case, so c.yaml is read and c.YAML is not. A row with read set to
// false expects an empty api_key and an empty report, yet the path is still recorded.
TEST_F(ConfigFileTest, ConfigFlagDecodesByItsExtensionExactlyAsWritten) {
    const std::string yaml = "api_key: k\n";
    const std::string dotenv = "API_KEY=k\n";
    const std::vector<FlagCase> cases = {
        {"c.json", R"({"API_KEY": "k"})", true},
        {"c.toml", "API_KEY = \"k\"\n", true},
        {"c.yaml", yaml, true},
        {"c.yml", yaml, true},
        {"c.env", dotenv, true},
        {"c.dotenv", dotenv, true},
        {"dotted.dir/c.yaml", yaml, true},
        // accepted types without a decoder
        {"c.properties", dotenv, false},
        {"c.props", dotenv, false},
        {"c.prop", dotenv, false},
        {"c.hcl", dotenv, false},
        {"c.tfvars", dotenv, false},
        {"c.ini", dotenv, false},
        // not one of the accepted types
        {"c.YAML", yaml, false},
        {"c.Json", R"({"api_key": "k"})", false},
        {"noextension", yaml, false},
        {"dotted.dir/noextension", yaml, false},
        {"c.txt", yaml, false},
        // content that does not fit the type
        {"c2.json", yaml, false},
        {"c2.toml", yaml, false},
    };
    // Two rows live in this directory. The dot in its name must not count as the start of an
    // extension, or "dotted.dir/noextension" would seem to have one.
    ASSERT_EQ(::mkdir(dir.file("dotted.dir").c_str(), 0700), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = Store();
        const std::string path = dir.file(c.name);
        writeFile(path, c.content);
        const std::string report = load(path);
        EXPECT_EQ(store.configFile(), path) << "the --config path is always the file in use";
        EXPECT_EQ(store.getString("api_key"), c.read ? "k" : "");
        EXPECT_EQ(report, c.read ? "Using config file: " + path + "\n" : "");
    }
}

TEST_F(ConfigFileTest, ConfigFlagIsUsedEvenWithAHomeFileAndAsTyped) {
    writeFile(home + "/.tavrin-ctl.yaml", "api_key: home\n");
    writeFile(dir.file("other.yaml"), "api_key: given\n");
    EXPECT_EQ(load(dir.file("other.yaml")), "Using config file: " + dir.file("other.yaml") + "\n");
    // This calls the settings function configFlag, not the parameter of that name in load.
    EXPECT_EQ(configFlag(store), dir.file("other.yaml"));
    EXPECT_EQ(store.getString("api_key"), "given");

    // A path that does not exist, or names a directory, reads nothing.
    store = Store();
    EXPECT_EQ(load(dir.file("absent.yaml")), "");
    EXPECT_EQ(store.configFile(), dir.file("absent.yaml"));
    EXPECT_EQ(store.getString("api_key"), "");

    ASSERT_EQ(::mkdir(dir.file("adir.yaml").c_str(), 0700), 0);
    store = Store();
    EXPECT_EQ(load(dir.file("adir.yaml")), "");
    EXPECT_EQ(store.getString("api_key"), "");
}

TEST_F(ConfigFileTest, DebugReportOnlyWhenAskedFor) {
    writeFile(home + "/.tavrin-ctl.yaml", "api_key: k\n");
    EXPECT_EQ(load("", /*debug=*/false), "");
    EXPECT_EQ(store.getString("api_key"), "k") << "read all the same";
    // The second load reuses the filled store and still reports, so the report depends on the
    // stream and not on whether the file was read before.
    EXPECT_EQ(load("", /*debug=*/true), "Using config file: " + home + "/.tavrin-ctl.yaml\n");
}

TEST_F(ConfigFileTest, FileValuesKeepTheirTypesAndRankBelowTheEnvironment) {
    writeFile(home + "/.tavrin-ctl.yaml",
              "ACCOUNT_ID: 42\nAPI_KEY: file-key\nOutput: yaml\nNested:\n  Key: v\nNone: null\n");
    // Set but empty, so the value from the file must still win.
    env.set("TAVRIN_API_KEY", "");
    store.setEnvPrefix("TAVRIN");
    load("");
    EXPECT_EQ(store.getString("account_id"), "42");
    // The YAML number stays an integer in the store; getString turns it into the text "42" on
    // request.
    EXPECT_EQ(store.find("account_id"), std::optional<Value>(Value(std::int64_t{42})));
    EXPECT_EQ(store.getString("api_key"), "file-key") << "an empty variable counts as unset";
    EXPECT_EQ(store.getString("nested.key"), "v");
    // A null in the file acts as if the key were absent.
    EXPECT_FALSE(store.find("none").has_value());

    // The file is not loaded again: the variable is looked up when the value is asked for, so a
    // change after load takes effect at once.
    env.set("TAVRIN_API_KEY", "env-key");
    EXPECT_EQ(store.getString("api_key"), "env-key");
}

}  // namespace
}  // namespace tavrin::settings
