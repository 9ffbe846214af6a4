// Plain API commands, gpu connect --print and resource completion run in the
// test's process against scripted clients.

#include <gtest/gtest.h>

#include "command_runner.hpp"
#include "commands/kit/endpoint.hpp"

namespace tavrin::test {
namespace {

class EndpointCommand : public CommandTest {};

// A call the line makes, or none.
struct Call {
    std::string method;
    std::string path;
    // Makes the test demand the body file's exact bytes and the JSON content type; when false,
    // neither is checked.
    bool withBody = false;
    std::string answer;
};

TEST_F(EndpointCommand, BodyFileGoesOutAndADryRunSendsNothing) {
    const std::string body = R"({"name":"p"})";
    const std::string file = home.write("project.json", body);
    struct Case {
        std::vector<std::string> args;
        std::optional<Call> call;
        std::string out;
    };
    // An id is escaped before it enters the path, so "a b" becomes a%20b in the dry run's report
    // as in the real call. The expected reports come from cmd::dryRunReport itself, so these rows
    // fix the method and path but not the wording.
    const Case cases[] = {
        {{"projects", "create", "--body-file", file, "--dry-run"},
         std::nullopt,
         cmd::dryRunReport("POST", "projects") + "\n"},
        {{"projects", "archive", "a b", "--dry-run"},
         std::nullopt,
         cmd::dryRunReport("DELETE", "projects/a%20b") + "\n"},
        {{"projects", "update", "a b", "--body-file", file},
         Call{"PATCH", "projects/a%20b", true, R"({"id":"a b"})"},
         R"({"id":"a b"})"
         "\n"},
        {{"gpu", "action", "7", "stop"},
         Call{"POST", "gpu/instances/7/actions/stop", false, "{}"},
         "{}\n"},
        // An empty answer prints nothing at all.
        {{"gpu", "show", "42"}, Call{"GET", "gpu/instances/42", false, ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        // The count runs on from row to row, so each row is judged by the difference: one call, or
        // none for a dry run.
        const std::size_t before = api.made();
        if (c.call) {
            auto& expected =
                api.expect(c.call->method, c.call->path).withKey(kKey).answers(c.call->answer);
            if (c.call->withBody) {
                expected.withBody(body).withContentType("application/json");
            }
        }
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(api.made() - before, c.call ? 1u : 0u);
    }
}

TEST_F(EndpointCommand, BodyFileIsCheckedBeforeADryRun) {
    const std::string notJson = home.write("bad.json", "{name:");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A dry run does not skip the body checks: a missing --body-file and a file that is not JSON
    // both end with status 1 and no report.
    const Case cases[] = {
        {{"projects", "create", "--dry-run"}, "provide --body-file with the JSON request"},
        {{"projects", "create", "--body-file", notJson, "--dry-run"},
         "body-file must contain valid JSON"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message +
                                      "\nUsage:\n  tavrin-ctl projects create [flags]\n"))
            << r.err;
    }
    EXPECT_EQ(api.made(), 0u);
}

TEST_F(EndpointCommand, ConnectPrintsTheCheckedSshLine) {
    struct Case {
        std::string record;
        int status;
        std::string out;
        std::string message;
    };
    // The line is printed as a JSON array of arguments, with "--" ahead of the host so that ssh
    // cannot take it for an option. The second record has a full endpoint, yet its status stops
    // it. The third is running, but its host starts with a dash and is refused.
    const Case cases[] = {
        {R"({"id":42,"status":"running","ip":"203.0.113.7","ssh_port":2222,"ssh_user":"ubuntu"})",
         0,
         R"(["ssh","-p","2222","-l","ubuntu","--","203.0.113.7"])"
         "\n",
         ""},
        {R"({"status":"provisioning","ip":"203.0.113.7","ssh_port":22,"ssh_user":"u"})", 1, "",
         "rental is not ready for SSH"},
        {R"({"status":"running","ip":"-oProxyCommand=x","ssh_port":22,"ssh_user":"u"})", 1, "",
         "rental returned an invalid SSH endpoint"},
    };
    for (const auto& c : cases) {
        // The rows that fail need this call too, since the record has to be fetched before it can
        // be judged.
        api.expect("GET", "gpu/instances/42").withKey(kKey).answers(c.record);
        const auto r = run({"gpu", "connect", "42", "--print"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (!c.message.empty()) {
            EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
        }
    }
}

// Resource IDs are asked for with the settings the line being completed
// gives, as the command itself would be.
TEST_F(EndpointCommand, CompletionAsksWithTheFlagsOfTheLine) {
    // One id is a number and the other a string; completion has to offer both as plain text.
    const std::string rentals = R"([{"id":7,"name":"a100-box"},{"id":"9","name":"spare"}])";
    struct Case {
        std::vector<std::string> words;
        std::string account;
        std::string out;
    };
    // The last word is the text typed so far: "" offers both rentals, "9" just the one whose id
    // begins with it. __completeNoDesc leaves out the names after the tab. The closing ":4" is the
    // directive that standard error spells out as NoFiles.
    const Case cases[] = {
        {{"__complete", "gpu", "show", ""}, "", "7\ta100-box\n9\tspare\n:4\n"},
        {{"__complete", "--account-id", "5", "gpu", "show", "9"}, "5", "9\tspare\n:4\n"},
        {{"__completeNoDesc", "gpu", "connect", "--account-id=6", ""}, "6", "7\n9\n:4\n"},
    };
    for (const auto& c : cases) {
        // The service gives the same full listing for each row, so narrowing it to the typed
        // prefix is the command's work.
        api.expect("GET", "gpu/instances").withKey(kKey).withAccount(c.account).answers(rentals);
        const auto r = run(c.words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "Completion ended with directive: NoFiles\n");
    }
}

}  // namespace
}  // namespace tavrin::test
