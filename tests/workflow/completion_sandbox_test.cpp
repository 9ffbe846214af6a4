// Completion in the real shells against the real sandbox: what each shell
// offers follows from what the sandbox lists, so the kinds and states the
// completion rules look for are the ones the service stand-in really sends.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sandbox_fixture.hpp"
#include "shell_completion.hpp"

namespace tavrin::test {
namespace {

// Each test gets its expected answer by listing the same sandbox through the tool, so listed()
// feeds shown(), and offered() asks the shell under test. Ready-made values would tie the tests to
// one seeding of the sandbox.
class SandboxCompletion : public SandboxWorkflow, public ::testing::WithParamInterface<Shell> {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(GetParam().program)) {
            GTEST_SKIP() << GetParam().name << " is not installed (" << GetParam().program
                         << "); scripts/install-deps.sh installs it";
        }
        SandboxWorkflow::SetUp();
        // A skip inside the base SetUp returns only from that function. Without this check the
        // override would go on and run the tool for a test that is already skipped.
        if (IsSkipped()) {
            return;
        }
        const ToolResult script = tool({"completion", GetParam().name});
        ASSERT_EQ(script.status, 0) << script.err;
        scriptPath = work.write("script", script.out);
    }

    // What the shell offers for the words, sorted: each shell orders as it likes.
    std::vector<std::string> offered(const std::vector<std::string>& words) {
        // The directory of the built binary goes first on PATH, so a completion script that calls
        // the tool by name gets this build and not an installed one.
        const std::string bin = std::filesystem::path(TAVRIN_BINARY).parent_path().string();
        // The home and XDG directories point at the scratch home, which keeps the user's own shell
        // setup out of the answer. The service variables let lookups made during completion reach
        // the sandbox.
        const EnvVars env{
            {"SCRIPT", scriptPath},         {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
            {"HOME", home.path()},          {"XDG_CONFIG_HOME", home.path()},
            {"XDG_DATA_HOME", home.path()}, {"SSL_CERT_FILE", box->caFile()},
            {"TAVRIN_API_URL", box->url()}, {"TAVRIN_API_KEY", box->apiKey()}};
        const ToolResult r = askShell(GetParam(), words, env, work.path());
        // An ASSERT would not compile here, because it returns void from a function that returns a
        // value.
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = answerLines(r.out);
        std::ranges::sort(lines);
        return lines;
    }

    std::vector<std::string> shown(std::vector<std::pair<std::string, std::string>> pairs) const {
        std::vector<std::string> out;
        for (const auto& [value, description] : pairs) {
            out.push_back(shownIn(GetParam(), value, description));
        }
        // Sorting comes after shownIn(), so that the order is that of the finished strings, as it
        // is in offered().
        std::ranges::sort(out);
        return out;
    }

    // The entries of a listing whose member `key` is `value`, as ID and `described`.
    std::vector<std::pair<std::string, std::string>> listed(const std::vector<std::string>& command,
                                                            std::string_view key,
                                                            std::string_view value,
                                                            std::string_view described) {
        std::vector<std::pair<std::string, std::string>> out;
        const Value list = ok(command);
        for (const Value& entry : list.items()) {
            // An empty key takes every entry and leaves `value` unused.
            if (key.empty() || text(entry, key) == value) {
                const std::string identity =
                    text(entry, "id").empty() ? id(entry) : text(entry, "id");
                out.emplace_back(identity, text(entry, described));
            }
        }
        return out;
    }

    std::string scriptPath;
};

TEST_P(SandboxCompletion, OffersWhatTheSandboxLists) {
    const auto documentServices = listed({"services", "list"}, "kind", "ai_documents", "name");
    ASSERT_EQ(documentServices.size(), 1u) << "the sandbox seeds one document service";
    // The second service makes the next checks mean something: with only one, a completion that
    // ignored the kind would still offer the right list.
    EXPECT_EQ(listed({"services", "list"}, "", "", "name").size(), 2u)
        << "and an inference service beside it";
    EXPECT_EQ(offered({"docs", "status", ""}), shown(documentServices));
    EXPECT_EQ(offered({"ai-doc", "upload", ""}), shown(documentServices));

    const auto models = listed({"models", "list"}, "kind", "transcription", "description");
    // Without this, an empty listing and a shell that offers nothing would compare equal and pass.
    ASSERT_FALSE(models.empty());
    EXPECT_EQ(offered({"requests", "transcribe", "--model", ""}), shown(models));

    const auto accounts = listed({"accounts"}, "", "", "name");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(offered({"--account-id", ""}), shown(accounts));
    EXPECT_EQ(offered({"requests", "transcribe", "--project-id", ""}),
              shown(listed({"projects", "list"}, "", "", "name")));
}

TEST_P(SandboxCompletion, RentalsWithTheirStateWithoutTerminatedOnes) {
    work.write("a.json", R"({"offering_id":"s16-1x","template_id":"minimal","name":"gone"})");
    work.write("b.json", R"({"offering_id":"s16-1x","template_id":"minimal","name":"live"})");
    const std::string gone = id(ok({"gpu", "provision", "--body-file", "a.json"}));
    const std::string live = id(ok({"gpu", "provision", "--body-file", "b.json"}));
    EXPECT_EQ(text(ok({"gpu", "action", gone, "terminate"}), "status"), "terminating");
    // This read is a step of the setup as well as a check: it takes the rental from terminating to
    // terminated, the state that completion has to leave out.
    EXPECT_EQ(text(ok({"gpu", "show", gone}), "status"), "terminated");
    // Each read moves a rental one step; a running one stays.
    std::string state;
    // Five reads at most, so a rental that stays in another state ends in the assertion below
    // instead of a loop without end.
    for (int i = 0; i < 5 && state != "running"; ++i) {
        state = text(ok({"gpu", "show", live}), "status");
    }
    ASSERT_EQ(state, "running");

    EXPECT_EQ(offered({"gpu", "show", ""}), shown({{live, "live, running"}}));
    // The typed prefix picks the action: of start, stop, restart and terminate, only restart
    // begins with "re".
    EXPECT_EQ(offered({"gpu", "action", live, "re"}),
              shown({{"restart", "Restart a running rental"}}));
}

// The shell's name becomes the end of the test name, so a failure or a filter names the shell.
INSTANTIATE_TEST_SUITE_P(Shells, SandboxCompletion, ::testing::ValuesIn(kShells),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace tavrin::test
