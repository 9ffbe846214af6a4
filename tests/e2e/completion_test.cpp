// Completion in the real shells: each generated script is loaded into bash,
// zsh or fish, which is asked for the candidates of a partial line, the way
// TAB asks it. Resource IDs come from the local test server.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "shell_completion.hpp"
#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

const std::string kRentals = R"([{"id":7,"name":"a100-box"},{"id":"9","name":"spare"}])";

class ShellCompletion : public ToolTest, public ::testing::WithParamInterface<Shell> {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(GetParam().program)) {
            GTEST_SKIP() << GetParam().name << " is not installed (" << GetParam().program
                         << "); scripts/install-deps.sh installs it";
        }
        const auto script = run({"completion", GetParam().name});
        ASSERT_EQ(script.status, 0) << script.err;
        scriptPath = dir.write("script", script.out);
        server.on("GET", "/api/v1/gpu/instances", Answer(200, kRentals));
    }

    // The candidates the shell offers, one per line, in the shell's order.
    std::vector<std::string> offered(std::vector<std::string> words, EnvVars extra = {}) {
        const std::string bin = std::filesystem::path(TAVRIN_BINARY).parent_path().string();
        EnvVars env = baseEnv();
        env["SCRIPT"] = scriptPath;
        env["PATH"] = bin + ":" + std::string(std::getenv("PATH"));
        env["HOME"] = dir.path();
        env["SSL_CERT_FILE"] = testPki().caFile;
        env["XDG_CONFIG_HOME"] = dir.path();
        env["XDG_DATA_HOME"] = dir.path();
        for (auto& [name, value] : extra) {
            env[name] = value;
        }
        const ToolResult r = askShell(GetParam(), words, env, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        shellErr = r.err;
        return answerLines(r.out);
    }

    // What a candidate looks like in this shell's output, with description.
    std::string shown(const std::string& value, const std::string& description) const {
        return shownIn(GetParam(), value, description);
    }

    TempDir dir;
    std::string scriptPath;
    std::string shellErr;  // what the shell wrote to standard error in the last query
};

TEST_P(ShellCompletion, CommandWordsAliasesAndFlags) {
    EXPECT_EQ(offered({"gp"}),
              std::vector<std::string>{shown("gpu", "GPU marketplace and rentals")});
    EXPECT_EQ(offered({"ai-"}), std::vector<std::string>{shown("ai-doc", "AI document service")});
    const auto gpu = offered({"gpu", ""});
    EXPECT_NE(std::ranges::find(gpu, shown("show", "Show rental status")), gpu.end());
    EXPECT_NE(std::ranges::find(gpu, shown("templates", "List compatible Docker templates")),
              gpu.end());
    EXPECT_EQ(offered({"requests", "wait", "--time"}),
              std::vector<std::string>{shown(
                  "--timeout", "Maximum wait; timeout does not cancel or resubmit the operation")});
    EXPECT_TRUE(offered({"requests", "wait", ""}).empty()) << "operations cannot be listed";
}

TEST_P(ShellCompletion, FileFlagsCompleteFileNames) {
    dir.write("prompt.json", "{}");
    const auto files = offered({"requests", "submit", "--body-file", "pro"});
    const std::string expected = GetParam().name == "zsh" ? "<_files>" : "prompt.json";
    EXPECT_EQ(files, std::vector<std::string>{expected});
}

TEST_P(ShellCompletion, RentalIdsFromTheServer) {
    EXPECT_EQ(offered({"gpu", "show", ""}),
              (std::vector<std::string>{shown("7", "a100-box"), shown("9", "spare")}));
    EXPECT_EQ(offered({"gpu", "action", "9"}), std::vector<std::string>{shown("9", "spare")});
    EXPECT_TRUE(offered({"gpu", "show", ""}, {{"TAVRIN_API_KEY", std::nullopt}}).empty())
        << "no key, no request";
}

// What the service lists, shaped as the sandbox answers.
const std::string kLiveRentals =
    R"([{"id":11,"name":"train","status":"running"},{"id":12,"name":"old","status":"terminated"},)"
    R"({"id":13,"name":"idle","status":"stopped"}])";
const std::string kServices =
    R"([{"id":21,"name":"Document assistant","kind":"ai_documents","status":"active"},)"
    R"({"id":22,"name":"Inference endpoint","kind":"inference","status":"active"}])";
const std::string kAccounts =
    R"([{"id":4101,"name":"Research","role":"owner"},{"id":4102,"name":"Studio","role":"owner"}])";
const std::string kProjects = R"([{"id":31,"name":"Default project","status":"active"},)"
                              R"({"id":32,"name":"Retired","status":"archived"}])";
const std::string kModels =
    R"([{"id":"text-small","kind":"text","description":"General text generation","available":true},)"
    R"({"id":"whisper-tiny-en","kind":"transcription","description":"English speech to text",)"
    R"("available":true},{"id":"whisper-big","kind":"transcription","description":"Offline",)"
    R"("available":false}])";

// Every case the shell completes from a listing or a fixed set: the line,
// and what the shell offers (in any order: each shell sorts as it likes).
TEST_P(ShellCompletion, EveryKindOfIdAndWord) {
    server.on("GET", "/api/v1/services", Answer(200, kServices));
    server.on("GET", "/api/v1/accounts", Answer(200, kAccounts));
    server.on("GET", "/api/v1/projects", Answer(200, kProjects));
    server.on("GET", "/api/v1/models", Answer(200, kModels));
    struct Case {
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> offered;
    };
    const std::vector<std::pair<std::string, std::string>> actions{
        {"restart", "Restart a running rental"},
        {"start", "Start a stopped rental"},
        {"stop", "Stop a running rental"},
        {"terminate", "End the rental for good"}};
    const std::vector<std::pair<std::string, std::string>> accounts{{"4101", "Research"},
                                                                    {"4102", "Studio"}};
    const std::vector<std::pair<std::string, std::string>> documentServices{
        {"21", "Document assistant"}};
    const Case cases[] = {
        {{"gpu", "action", "7", ""}, actions},
        {{"gpu", "action", "7", "st"},
         {{"start", "Start a stopped rental"}, {"stop", "Stop a running rental"}}},
        {{"gpu", "action", "7", "start", ""}, {}},
        {{"gpu", "list", "--account-id", ""}, accounts},
        {{"--account-id", "4102"}, {{"4102", "Studio"}}},
        {{"docs", "status", ""}, documentServices},
        {{"ai-doc", "ask", ""}, documentServices},
        {{"docs", "upload", ""}, documentServices},
        {{"services", "show", ""}, {{"21", "Document assistant"}, {"22", "Inference endpoint"}}},
        {{"requests", "transcribe", "--project-id", ""},
         {{"31", "Default project"}, {"32", "Retired, archived"}}},
        {{"requests", "transcribe", "--model", ""},
         {{"whisper-tiny-en", "English speech to text"}}},
        {{"requests", "transcribe", "--idempotency-key", ""}, {}},
        {{"help", "gp"}, {{"gpu", "GPU marketplace and rentals"}}},
        {{"help", "gpu", "ac"}, {{"action", "Perform a rental lifecycle action"}}},
        {{"help", "ai-doc", "up"},
         {{"upload", "Upload a document (maximum CLI file size 32 MiB)"}}},
        {{"help", "version", ""}, {}},
        {{"help", "nosuch", ""}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> want;
        for (const auto& [value, description] : c.offered) {
            want.push_back(shown(value, description));
        }
        std::vector<std::string> got = offered(c.words);
        std::ranges::sort(want);
        std::ranges::sort(got);
        EXPECT_EQ(got, want) << testing::PrintToString(c.words);
    }
    // The help topics at the root are the root's commands, `help` too.
    const auto topics = offered({"help", ""});
    for (const auto& topic : {shown("help", "Help about any command"),
                              shown("completion",
                                    "Generate the autocompletion script for the "
                                    "specified shell"),
                              shown("ssh_keys", "Manage ssh_keys")}) {
        EXPECT_NE(std::ranges::find(topics, topic), topics.end()) << topic;
    }
    EXPECT_EQ(std::ranges::find(topics, "__complete"), topics.end());
}

TEST_P(ShellCompletion, RentalsShowTheirStateAndTerminatedOnesAreLeftOut) {
    server.on("GET", "/api/v1/gpu/instances", Answer(200, kLiveRentals));
    for (const char* command : {"show", "connect", "action"}) {
        auto got = offered({"gpu", command, ""});
        std::ranges::sort(got);
        EXPECT_EQ(got, (std::vector<std::string>{shown("11", "train, running"),
                                                 shown("13", "idle, stopped")}))
            << command;
    }
}

// The lists need a key like every request; the action names do not.
TEST_P(ShellCompletion, WithoutAKeyOnlyTheFixedWords) {
    const EnvVars noKey{{"TAVRIN_API_KEY", std::nullopt}};
    EXPECT_TRUE(offered({"--account-id", ""}, noKey).empty());
    EXPECT_TRUE(offered({"requests", "transcribe", "--model", ""}, noKey).empty());
    EXPECT_EQ(offered({"gpu", "action", "7", "term"}, noKey),
              std::vector<std::string>{shown("terminate", "End the rental for good")});
}

// A request that fails, as every command does with an unusable output
// setting, leaves the line alone: no candidate, no file names, no message.
// (A missing home directory cannot be shown here: zsh and fish set HOME.)
TEST_P(ShellCompletion, FailedRequestOffersNothingQuietly) {
    dir.write("gpu-notes.txt", "a file a fallback would offer");
    const std::vector<std::string> gpu{shown("gpu", "GPU marketplace and rentals")};
    EXPECT_EQ(offered({"gp"}), gpu);
    EXPECT_EQ(offered({"gp"}, {{"TAVRIN_OUTPUT", "yaml"}}), std::vector<std::string>{});
    EXPECT_EQ(shellErr, "");
    // The setting from the configuration file counts: the file is read first.
    dir.write(".tavrin-ctl.yaml", "output: yaml\n");
    EXPECT_EQ(offered({"gp"}), std::vector<std::string>{});
    EXPECT_EQ(shellErr, "");
}

TEST_P(ShellCompletion, SilentServerOffersNothingWithinTheLimit) {
    RawServer silent(RawOptions::silent());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(offered({"gpu", "show", ""}, {{"TAVRIN_API_URL", silent.url()}}).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellCompletion, ::testing::ValuesIn(kShells),
                         [](const auto& param) { return param.param.name; });

TEST(PowerShellCompletion, ScriptAsksTheProgramForCandidates) {
    // PowerShell is not packaged here; the script is checked for the request
    // it makes and the directive bits it honours, not run.
    const ToolResult r = runTool({"completion", "powershell"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Register-ArgumentCompleter -CommandName 'tavrin-ctl' -Native"),
              std::string::npos);
    EXPECT_NE(r.out.find("& $program __complete @words $current"), std::string::npos);
    EXPECT_NE(r.out.find("$directive -band 1"), std::string::npos);
    const ToolResult plain = runTool({"completion", "powershell", "--no-descriptions"});
    EXPECT_NE(plain.out.find("& $program __completeNoDesc @words $current"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::test
