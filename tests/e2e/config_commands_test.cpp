// Configuration files, login, logout and the account choice, end to end with
// a private home directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

const std::string kDefaultUrl = "https://console.corvane.cloud/api/v1";

// A test runs the tool through runHome, then checks the exit status and output, the file on disk
// and the requests the server received. The configuration file in home carries state from one run
// to the next, so the order of the calls inside a test matters. googletest builds a new fixture
// for each test, so no file passes from one test to another.
class ConfigCommands : public ToolTest {
  protected:
    void SetUp() override {
        // One ID is a JSON number and the other a string, so tests that keep this default listing
        // can choose account 12 or 13 and cover both forms.
        server.setDefault(Answer(200, R"([{"id":12,"name":"a"},{"id":"13"}])"));
    }

    // Runs with HOME set to this test's home and no key in the environment.
    ToolResult runHome(const std::vector<std::string>& args, EnvVars extra = {},
                       std::string_view input = {}) {
        EnvVars env = {{"HOME", home.path()}, {"TAVRIN_API_KEY", std::nullopt}};
        // Applied after the defaults, so a test can put a key back or remove a further variable
        // with std::nullopt.
        for (auto& [name, value] : extra) {
            env[name] = value;
        }
        return run(args, env, input);
    }

    std::string configPath() const { return home.file(".tavrin-ctl.yaml"); }
    // Reads the disk on every call, so the result is the file as the latest run left it.
    std::string config() const { return home.read(".tavrin-ctl.yaml"); }

    // The file the first login writes, for this test's server.
    std::string savedFile(const std::string& accountId, const std::string& key) const {
        // Compared byte for byte: keys in sorted order, two-space indent, no newline at the end.
        // The arguments are pasted in without JSON escaping, so they must not hold quotes or
        // backslashes. The api_url is there because the run's TAVRIN_API_URL is saved along with
        // the key.
        return "{\n  \"account_id\": \"" + accountId + "\",\n  \"api_key\": \"" + key +
               "\",\n  \"api_url\": \"" + server.url() +
               "\",\n  \"debug\": false,\n  \"output\": \"json\"\n}";
    }

    // A save writes a temporary file and renames it over the target. The prefix ends in a hyphen,
    // so .tavrin-ctl.yaml itself does not match and only leftovers count.
    bool strayTemporaryFiles() const {
        return !entriesStartingWith(home.path(), ".tavrin-ctl-").empty();
    }

    TempDir home;
};

TEST_F(ConfigCommands, LoginVerifiesThenSavesAPrivateFile) {
    // Blanks on both sides and the CR LF must be trimmed: the header and the file below both hold
    // exactly "key-one".
    auto r = runHome({"auth", "login", "--token-stdin"}, {}, "  key-one \r\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "API key verified and saved in a private configuration file.\n");
    EXPECT_EQ(r.err, "");
    // The key is verified by listing the accounts with it; the answer has to be a success before
    // anything is saved.
    EXPECT_EQ(server.lastRequest().target, "/api/v1/accounts");
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer key-one");
    EXPECT_EQ(config(), savedFile("", "key-one"));
    EXPECT_EQ(modeOf(configPath()), 0600u);
    EXPECT_FALSE(strayTemporaryFiles());

    // The stored key is used by later runs.
    r = runHome({"auth", "status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[{\"id\":12,\"name\":\"a\"},{\"id\":\"13\"}]\n");
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer key-one");
    // The environment outranks the file.
    r = runHome({"accounts"}, {{"TAVRIN_API_KEY", "env-key"}});
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer env-key");
    // An empty variable counts as unset.
    r = runHome({"accounts"}, {{"TAVRIN_API_KEY", ""}});
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer key-one");
}

// Covers the length limit and the trimming of the key read from standard input.
TEST_F(ConfigCommands, LoginInputRules) {
    // The longest key accepted. Input is read up to 8193 bytes, one more than this, so that a key
    // that is too long can be told from one that just fits.
    const std::string k8192(8192, 'k');
    struct Case {
        std::string input;
        std::string savedKey;  // empty: "invalid API key", nothing sent
    };
    // Trimming comes before the length check: 8192 bytes plus a newline fill the 8193 bytes read,
    // and trimming leaves a valid 8192. With 8193 letters nothing is trimmed and the key is
    // refused. Two blanks and 9000 letters are cut to 2 + 8191 bytes, which leaves a key of 8191.
    // The no-break space and the ideographic space are trimmed too, while blanks inside a key
    // stay.
    const std::vector<Case> cases = {
        {k8192, k8192},
        {k8192 + "\n", k8192},
        {"inner space key\n", "inner space key"},
        {"\xC2\xA0 key\xE3\x80\x80", "key"},
        {std::string(8193, 'k'), ""},
        {"", ""},
        {" \n\t\r\n", ""},
        // Only the first 8193 bytes are looked at, so the key is cut.
        {"  " + std::string(9000, 'c'), std::string(8191, 'c')},
    };
    for (const auto& c : cases) {
        // Each case starts without a file. Otherwise the file saved by an earlier case would break
        // the check that a refused key writes none.
        fs::remove(configPath());
        // The server counts across all cases, so a refused key is shown by an unchanged count and
        // not by zero.
        const auto before = server.requestCount();
        const auto r = runHome({"auth", "login", "--token-stdin"}, {}, c.input);
        // Keeps the trace short for inputs of several thousand bytes. An empty input is fine, as
        // substr accepts a start equal to the length.
        SCOPED_TRACE(c.input.substr(0, 12));
        if (c.savedKey.empty()) {
            expectReported(r, "invalid API key", "tavrin-ctl auth login [flags]");
            EXPECT_EQ(server.requestCount(), before);
            EXPECT_FALSE(fs::exists(configPath()));
        } else {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(config(), savedFile("", c.savedKey));
        }
    }
}

TEST_F(ConfigCommands, LoginLeavesInputPastTheCapUnread) {
    // The shell hands the same input on to cat after the login has read.
    const std::string script = std::string("\"$0\" auth login --token-stdin; cat");
    // With sh -c, the first argument after the script becomes $0, here the tool's path. The input
    // is 8193 bytes for the login followed by text for cat. If the login read ahead into a larger
    // buffer, cat would print less than the whole rest.
    const auto r = runProcess("/bin/sh", {"-c", script, TAVRIN_BINARY},
                              {"HOME=" + home.path(), "SSL_CERT_FILE=" + testPki().caFile,
                               "TAVRIN_API_URL=" + server.url()},
                              std::string(8193, 'k') + "REST OF INPUT");
    EXPECT_EQ(r.out, "REST OF INPUT");
    EXPECT_NE(r.err.find("invalid API key"), std::string::npos) << r.err;

    // The redirection closes standard input, so the read itself fails. That is reported as a read
    // error, unlike empty input, which counts as an invalid key.
    const auto closed =
        runProcess("/bin/sh", {"-c", "\"$0\" auth login --token-stdin <&-", TAVRIN_BINARY},
                   {"HOME=" + home.path()});
    EXPECT_EQ(closed.status, 1);
    EXPECT_TRUE(closed.err.starts_with("Error: read ")) << closed.err;
}

TEST_F(ConfigCommands, LoginFailuresLeaveTheFileAsItWas) {
    // The old key makes both mistakes visible: a login that overwrites the file too early, and one
    // that verifies the stored key instead of the new one.
    home.write(".tavrin-ctl.yaml", "api_key: old-key\n");
    auto r = runHome({"auth", "login"}, {}, "new-key\n");
    expectReported(r,
                   "use --token-stdin to read your customer API key without command-line exposure",
                   "tavrin-ctl auth login [flags]");
    // An explicit false must act like the missing flag and not merely count as given.
    r = runHome({"auth", "login", "--token-stdin=false"}, {}, "new-key\n");
    EXPECT_EQ(r.status, 1);
    r = runHome({"auth", "login", "--token-stdin", "extra"}, {}, "new-key\n");
    expectReported(r, "unknown command \"extra\" for \"tavrin-ctl auth login\"",
                   "tavrin-ctl auth login [flags]");
    // The three usage errors above are found before any request is sent.
    EXPECT_EQ(server.requestCount(), 0u);

    server.setDefault(Answer(401, R"({"error":{"code":"invalid_key"}})"));
    r = runHome({"auth", "login", "--token-stdin"}, {}, "new-key\n");
    expectReported(r, "API returned HTTP 401 (invalid_key)", "tavrin-ctl auth login [flags]");
    // The key being tried is the one sent, although the file still holds old-key.
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer new-key");
    EXPECT_EQ(config(), "api_key: old-key\n");
    // The rejected key must not be echoed in the error text.
    EXPECT_EQ(r.err.find("new-key"), std::string::npos);
}

TEST_F(ConfigCommands, LoginSavesGlobalOptionsAndPrefersTheNewKey) {
    // An exported key competes with the one on standard input, which has to win both in the
    // request and in the file. The input has no newline at its end, which is accepted.
    auto r = runHome({"auth", "login", "--token-stdin", "--account-id", "7"},
                     {{"TAVRIN_API_KEY", "env-key"}}, "new-key");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer new-key");
    EXPECT_EQ(server.lastRequest().header("X-Account-ID"), "7");
    // The account given as a global option is saved as account_id, so later runs use account 7
    // without the flag.
    EXPECT_EQ(config(), savedFile("7", "new-key"));
}

TEST_F(ConfigCommands, LogoutCreatesOrRewritesTheFile) {
    auto r = runHome({"auth", "logout"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "Saved API key removed. Unset TAVRIN_API_KEY and TAVRIN_TOKEN if they are exported.\n");
    // Logout stores api_key and token as empty strings instead of dropping them. This makes token
    // a key of the file, which the last step of this test depends on.
    EXPECT_EQ(config(),
              "{\n  \"account_id\": \"\",\n  \"api_key\": \"\",\n  \"api_url\": \"" + server.url() +
                  "\",\n  \"debug\": false,\n  \"output\": \"json\",\n  \"token\": \"\"\n}");
    // Logout is purely local, so it works without a key.
    EXPECT_EQ(server.requestCount(), 0u);

    // With nothing stored and nothing exported, requests have no key.
    r = runHome({"accounts"});
    expectReported(r, "set TAVRIN_TOKEN to a customer API key from the console",
                   "tavrin-ctl accounts [flags]");
    // Once token is a known key, a later save writes an exported token back.
    r = runHome({"account", "use", "12"}, {{"TAVRIN_TOKEN", "tok"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer tok");
    EXPECT_NE(config().find("\"token\": \"tok\""), std::string::npos) << config();
}

TEST_F(ConfigCommands, AccountCurrent) {
    auto r = runHome({"account", "current"});
    EXPECT_EQ(r.status, 0);
    // With no account chosen the command succeeds and prints an empty line.
    EXPECT_EQ(r.out, "\n");
    home.write(".tavrin-ctl.yaml", "account_id: 42\n");
    EXPECT_EQ(runHome({"account", "current"}).out, "42\n");
    // The flag and the variable are each tried against the stored 42, and each outranks it. The
    // file is left unchanged, so the next line still starts from 42.
    EXPECT_EQ(runHome({"account", "current", "--account-id", "5"}).out, "5\n");
    EXPECT_EQ(runHome({"account", "current"}, {{"TAVRIN_ACCOUNT_ID", "6"}}).out, "6\n");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ConfigCommands, AccountUseMatchesNumberText) {
    struct Case {
        std::string listing;
        std::string argument;
        std::string error;  // empty: success
    };
    const std::string two = R"([{"id":12,"name":"a"},{"id":"13"}])";
    // The argument is compared with the ID's text as the listing writes it, not by value: 1e3
    // matches "1e3" but not "1000", and 7 does not match "007". The field name matches in any
    // case, as "ID" shows. A null or absent ID counts as empty text, so an empty argument succeeds
    // there but fails against 5.
    const std::vector<Case> cases = {
        {two, "12", ""},
        {two, "13", ""},
        {two, "14", "account is not accessible"},
        {two, "12.0", "account is not accessible"},
        {R"([{"ID":12.0}])", "12.0", ""},
        {R"([{"id":1e3}])", "1e3", ""},
        {R"([{"id":1e3}])", "1000", "account is not accessible"},
        {R"([{"id":7}])", "007", "account is not accessible"},
        {"[]", "1", "account is not accessible"},
        {"null", "1", "account is not accessible"},
        {R"([{"id":null},{"name":"x"}])", "", ""},
        {R"([{"id":5}])", "", "account is not accessible"},
    };
    for (const auto& c : cases) {
        // Removed so that a failing case can prove that it wrote no file.
        fs::remove(configPath());
        server.setDefault(Answer(200, c.listing));
        const auto r = runHome({"account", "use", c.argument}, {{"TAVRIN_API_KEY", "k"}});
        SCOPED_TRACE(c.listing + " / " + c.argument);
        if (c.error.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            // savedFile does not fit here: the key came from the environment, so the file has no
            // api_key line.
            EXPECT_EQ(config(), "{\n  \"account_id\": \"" + c.argument + "\",\n  \"api_url\": \"" +
                                    server.url() +
                                    "\",\n  \"debug\": false,\n  \"output\": \"json\"\n}");
        } else {
            expectReported(r, c.error, "tavrin-ctl account use ID [flags]");
            EXPECT_FALSE(fs::exists(configPath()));
        }
    }
    // Entries of the wrong kind fail with the JSON reader's error, even when
    // another entry matches.
    for (std::string listing : {R"([{"id":12},{"id":true}])", R"([{"id":12},{"id":"abc"}])",
                                R"({"accounts":[{"id":12}]})", R"([12])"}) {
        // The shapes are a boolean ID, a quoted ID that is not a number, an object in place of the
        // array, and a bare number as an entry. The last case of the table above leaves no file,
        // so the existence check below needs no removal first.
        server.setDefault(Answer(200, listing));
        const auto r = runHome({"account", "use", "12"}, {{"TAVRIN_API_KEY", "k"}});
        EXPECT_EQ(r.status, 1) << listing;
        EXPECT_TRUE(r.err.starts_with("Error: json: ")) << r.err;
        EXPECT_FALSE(fs::exists(configPath()));
    }
}

TEST_F(ConfigCommands, AccountChoiceIsStoredAndSentOnLaterRequests) {
    ASSERT_EQ(runHome({"auth", "login", "--token-stdin"}, {}, "key-one").status, 0);
    // The exported 99 must affect neither the listing request nor the saved value, which is the
    // argument 12.
    auto r = runHome({"account", "use", "12"}, {{"TAVRIN_ACCOUNT_ID", "99"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(server.lastRequest().header("X-Account-ID"))
        << "the listing goes without an account";
    EXPECT_EQ(config(), savedFile("12", "key-one"));

    r = runHome({"gpu", "list"});
    EXPECT_EQ(server.lastRequest().header("X-Account-ID"), "12");
    r = runHome({"gpu", "list"}, {{"TAVRIN_ACCOUNT_ID", "99"}});
    // For ordinary requests the variable outranks the stored account.
    EXPECT_EQ(server.lastRequest().header("X-Account-ID"), "99");

    // A failed choice keeps the stored one.
    r = runHome({"account", "use", "14"});
    // Account 14 is not in the default listing.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(config(), savedFile("12", "key-one"));
}

// One login racing four account choices over one file, round after round:
// each run saves the file as it is when its turn comes, so the new key and
// one of this round's choices are both there at the end of every round.
TEST_F(ConfigCommands, ConcurrentSavesLoseNoChange) {
    if (!windowsProgram().empty()) {
        // The saves are locked there too, but a run that is only reading the
        // file keeps Windows from renaming the new one over it ("Access
        // denied") and a reader may find it missing mid-rename: readers need
        // delete sharing and the rename a retry before this race holds.
        GTEST_SKIP() << "Windows refuses to replace a file another run is reading";
    }
    std::string listing = "[";
    // The choices below run from 5 in round 1 to 52 in round 12, so every one of them is in this
    // listing of 200.
    for (int id = 1; id <= 200; ++id) {
        listing += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) + "}";
    }
    server.setDefault(Answer(200, listing + "]"));
    // Stores a first key, since the account choices run without one in the environment and read it
    // from the file.
    ASSERT_EQ(runHome({"auth", "login", "--token-stdin"}, {}, "key-0").status, 0);
    constexpr int kRounds = 12;
    constexpr int kChoices = 4;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string key = "key-" + std::to_string(round);
        std::vector<std::string> chosen;
        for (int i = 1; i <= kChoices; ++i) {
            // Round 1 chooses 5 to 8, round 2 chooses 9 to 12, and so on. No ID repeats, so an
            // account left over from an earlier round cannot pass the check.
            chosen.push_back(std::to_string(round * kChoices + i));
        }
        // Sized before the threads start. Each thread writes its own element, so no lock is needed
        // as long as the vector is not resized.
        std::vector<ToolResult> results(kChoices + 1);
        std::vector<std::thread> runs;
        runs.emplace_back([&] {
            results[0] = runHome({"auth", "login", "--token-stdin"}, {}, key);
        });
        for (int i = 0; i < kChoices; ++i) {
            // The index is captured by value because the loop changes it while the threads run.
            runs.emplace_back([&, i] { results[i + 1] = runHome({"account", "use", chosen[i]}); });
        }
        // All threads are joined before the first ASSERT. An ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        for (std::thread& run : runs) {
            run.join();
        }
        for (const ToolResult& r : results) {
            ASSERT_EQ(r.status, 0) << r.err;
        }
        const std::string text = config();
        // The closing quote is part of the search, so key-1 is not found inside key-12.
        EXPECT_NE(text.find("\"api_key\": \"" + key + "\""), std::string::npos) << text;
        // Which choice saves last is not fixed, so any of the four is accepted.
        const bool oneOfThisRound = std::ranges::any_of(chosen, [&](const std::string& id) {
            return text.find("\"account_id\": \"" + id + "\"") != std::string::npos;
        });
        EXPECT_TRUE(oneOfThisRound) << text;
        // Stops at the first bad round, so its trace is not buried under later failures.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_FALSE(strayTemporaryFiles());
    EXPECT_EQ(modeOf(configPath()), 0600u);
}

// There is no file yet, so api_key is not a known key and the save leaves it out. Compare
// LogoutCreatesOrRewritesTheFile, where a token key already in the file does take up the exported
// value.
TEST_F(ConfigCommands, UseWithKeyFromEnvironmentDoesNotStoreIt) {
    const auto r = runHome({"account", "use", "12"}, {{"TAVRIN_API_KEY", "env-key"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(config().find("env-key"), std::string::npos);
    EXPECT_EQ(config().find("api_key"), std::string::npos);
}

TEST_F(ConfigCommands, DiscoveryFormatsAndDebugReport) {
    struct Case {
        std::string name;  // file in home, or --config path when it starts with '/'
        std::string content;
        bool read;
    };
    // The files named .tavrin-ctl are found in the home directory and read as YAML, even with a
    // .json ending. For --config the extension picks the format and is case-sensitive, so .YAML,
    // .ini and no extension are not read. Each key that should be read ends in "-key", which the
    // header check relies on.
    const std::vector<Case> cases = {
        {".tavrin-ctl.yaml", "API_KEY: yaml-key\n", true},
        {".tavrin-ctl", "api_key: bare-key\n", true},
        {".tavrin-ctl.json", "api_key: json-named-key\n", true},
        {"cfg.json", R"({"api_key":"json-key"})", true},
        {"cfg.toml", "api_key = \"toml-key\"\n", true},
        {"cfg.env", "export TAVRIN_IGNORED=1\nAPI_KEY=\"env-key\"\n", true},
        {"cfg.YAML", "api_key: upper\n", false},
        {"cfg.ini", "api_key=ini\n", false},
        {"cfg", "api_key: none\n", false},
        {".tavrin-ctl.yaml", "api_key: [unclosed\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the home directory so that a file from an earlier case cannot be found in place
        // of this one.
        for (const auto& entry : fs::directory_iterator(home.path())) {
            fs::remove_all(entry.path());
        }
        const std::string path = home.write(c.name, c.content);
        std::vector<std::string> args = {"accounts", "--debug"};
        // The name decides how the file reaches the tool: those starting with .tavrin-ctl are left
        // for it to find, the others are passed by path.
        if (!c.name.starts_with(".tavrin-ctl")) {
            args.insert(args.end(), {"--config", path});
        }
        const auto r = runHome(args);
        if (c.read) {
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "Using config file: " + path + "\n");
            EXPECT_TRUE(server.lastRequest().header("Authorization")->ends_with("-key")) << r.err;
        } else {
            // A file that cannot be read as configuration is not an error of its own. The run goes
            // on without it and fails for want of a key.
            expectReported(r, "set TAVRIN_TOKEN to a customer API key from the console",
                           "tavrin-ctl accounts [flags]");
            EXPECT_EQ(r.err.find("Using config file"), std::string::npos);
        }
    }
}

TEST_F(ConfigCommands, FilePrecedenceAndTypes) {
    // A second server shows which api_url was used: the request counts of the two tell the file's
    // address from the environment's.
    TestServer fileServer;
    fileServer.setDefault(Answer(200, "{}"));
    home.write(".tavrin-ctl.yaml", "api_url: " + fileServer.url() +
                                       "\napi_key: file-key\naccount_id: 42\noutput: json\n");
    // The fixture's TAVRIN_API_URL has to be removed here, as it would outrank the address in the
    // file.
    auto r = runHome({"accounts"}, {{"TAVRIN_API_URL", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileServer.requestCount(), 1u);
    EXPECT_EQ(fileServer.lastRequest().header("X-Account-ID"), "42");
    r = runHome({"accounts"});  // TAVRIN_API_URL points at the test's server
    EXPECT_EQ(server.requestCount(), 1u);
    r = runHome({"accounts", "--api-url", fileServer.url()});
    // The flag outranks the variable, so the second request to this server arrives.
    EXPECT_EQ(fileServer.requestCount(), 2u);

    home.write(".tavrin-ctl.yaml", "output: yaml\n");
    // The output setting is checked even for a command that makes no request.
    r = runHome({"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: supported output format is json\n"));
    // A given flag outranks the file; TAVRIN_DEBUG alone reports nothing.
    r = runHome({"version", "--output", "json"}, {{"TAVRIN_DEBUG", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A fractional number read as text is its shortest plain decimal form, which
// is also what the account header carries.
TEST_F(ConfigCommands, FractionalNumbersReadInTheirShortestPlainForm) {
    struct Case {
        std::string name;  // file in home, or a --config file
        std::string content;
        std::string text;
    };
    // The double nearest to 1e23 is exactly 99999999999999991611392, so printing its full digits
    // would give the wrong text. The shortest digits that read back as the same double are "1",
    // padded here with 23 zeros. Small numbers are written out as well: 1e-7 becomes 0.0000001,
    // with no exponent.
    const std::vector<Case> cases = {
        {".tavrin-ctl.yaml", "account_id: 1e23\n", "100000000000000000000000"},
        {"cfg.toml", "account_id = 1e300\n", "1" + std::string(300, '0')},
        {"cfg.json", R"({"account_id": 1e-7})", "0.0000001"},
        {".tavrin-ctl.yaml", "account_id: -2.5E-7\n", "-0.00000025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.content);
        const std::string path = home.write(c.name, c.content);
        std::vector<std::string> config;
        if (!c.name.starts_with(".tavrin-ctl")) {
            config = {"--config", path};
        }
        std::vector<std::string> current = {"account", "current"};
        current.insert(current.end(), config.begin(), config.end());
        auto r = runHome(current);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text + "\n");

        std::vector<std::string> accounts = {"accounts"};
        accounts.insert(accounts.end(), config.begin(), config.end());
        r = runHome(accounts, {{"TAVRIN_API_KEY", "k"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(server.lastRequest().header("X-Account-ID"), c.text);
        // A .tavrin-ctl.yaml left behind would be there for the later cases to find.
        fs::remove(path);
    }
}

// Keys differing only in case are one key, also beyond ASCII: a save writes
// the one key in lower case.
TEST_F(ConfigCommands, KeysFoldByUnicodeCaseWhenSaved) {
    home.write(".tavrin-ctl.yaml", "ÉTÉ: 1\nNested:\n  ΣTATE: x\n");
    // Logout serves as a plain save here: it rewrites the whole file and needs neither a key nor
    // the server.
    auto r = runHome({"auth", "logout"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Folding reaches nested keys but leaves values alone. The order is by bytes, so "été" comes
    // after "token", because its first UTF-8 byte is above all of ASCII.
    EXPECT_EQ(config(),
              "{\n  \"account_id\": \"\",\n  \"api_key\": \"\",\n  \"api_url\": \"" + server.url() +
                  "\",\n  \"debug\": false,\n  \"nested\": {\n    \"σtate\": \"x\"\n  },\n"
                  "  \"output\": \"json\",\n  \"token\": \"\",\n  \"été\": 1\n}");
    // What was saved reads back as the same keys.
    r = runHome({"auth", "logout"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(config().find("\"été\": 1"), std::string::npos) << config();
}

TEST_F(ConfigCommands, SavingRefusesLinksAndKeepsTheOldFileOnFailure) {
    // A symbolic link, also a dangling one, is refused and left as it is.
    const std::string real = home.write("real.yaml", "api_key: real\n");
    // The link points to a valid file, so the refusal is due to the link and not to its content.
    fs::create_symlink(real, configPath());
    auto r = runHome({"auth", "logout"});
    expectReported(r, "refusing a symlink configuration file", "tavrin-ctl auth logout [flags]");
    EXPECT_TRUE(fs::is_symlink(configPath()));
    EXPECT_EQ(home.read("real.yaml"), "api_key: real\n");
    // This removes the link itself and not the file it points to.
    fs::remove(configPath());
    fs::create_symlink(home.file("nowhere.yaml"), configPath());
    r = runHome({"auth", "logout"});
    EXPECT_EQ(r.status, 1);
    // Writing through the dangling link would have created its target.
    EXPECT_FALSE(fs::exists(home.file("nowhere.yaml")));
    fs::remove(configPath());

    // A directory as target: the rename fails, nothing is left behind.
    fs::create_directory(home.file("dir.yaml"));
    r = runHome({"auth", "logout", "--config", home.file("dir.yaml")});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::is_directory(home.file("dir.yaml")));
    EXPECT_FALSE(strayTemporaryFiles());

    // A missing directory.
    r = runHome({"auth", "logout", "--config", home.file("missing/cfg.json")});
    EXPECT_EQ(r.status, 1);
    // The save does not create missing parent directories.
    EXPECT_FALSE(fs::exists(home.file("missing")));

    // A file that failed to parse is still the target and gets replaced; a
    // 0644 file becomes 0600.
    home.write(".tavrin-ctl.yaml", "api_key: [broken\n");
    ::chmod(configPath().c_str(), 0644);
    r = runHome({"auth", "logout"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The unparsable text is dropped and the file starts afresh with the usual keys.
    EXPECT_TRUE(config().starts_with("{\n  \"account_id\": \"\",\n  \"api_key\": \"\",\n"));
    EXPECT_EQ(modeOf(configPath()), 0600u);

    // --config naming a new file in an existing directory creates it, as JSON
    // whatever the extension.
    r = runHome({"auth", "logout", "--config", home.file("new.toml")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(home.read("new.toml").starts_with("{\n")) << home.read("new.toml");
}

}  // namespace
}  // namespace tavrin::test
