// requests wait and submit run in the test's process against scripted
// clients: which calls go out, and what the command makes of the answers.

#include <gtest/gtest.h>

#include "command_runner.hpp"

namespace tavrin::test {
namespace {

class RequestsCommand : public CommandTest {};

TEST_F(RequestsCommand, WaitPollsUntilTheOperationEndsAndEndsAsItDid) {
    struct Case {
        std::string id;
        std::string path;
        std::vector<std::string> polls;  // the last one ends the operation
        std::string message;             // empty: success
    };
    const Case cases[] = {
        {"7",
         "managed_requests/7",
         {R"({"state":"queued"})", R"({"id":7,"state":"succeeded"})"},
         ""},
        {"a/b",
         "managed_requests/a%2Fb",
         {R"({"state":"failed","error":"quota"})"},
         "managed request did not succeed: quota"},
        {"9",
         "managed_requests/9",
         {R"({"State":"canceled"})"},
         "managed request did not succeed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        for (const auto& poll : c.polls) {
            api.expect("GET", c.path).withKey(kKey).answers(poll);
        }
        const auto r = run({"requests", "wait", c.id});
        EXPECT_EQ(r.out, c.polls.back() + "\n") << "only the final record is printed";
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.starts_with("Error: " + c.message +
                                          "\nUsage:\n  tavrin-ctl requests wait ID [flags]\n"))
                << r.err;
            EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
        }
    }
    EXPECT_EQ(api.made(), 4u);
}

TEST_F(RequestsCommand, SubmitSendsTheFileWithItsKeyUnlessADryRun) {
    const std::string body = R"({"model_id":"m","input":"hi"})";
    const std::string file = home.write("request.json", body);
    const std::vector<std::string> line = {"requests",          "submit",    "--body-file", file,
                                           "--idempotency-key", "retry-0001"};

    auto dry = line;
    dry.push_back("--dry-run");
    auto r = run(dry);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests"})"
                     "\n");
    EXPECT_EQ(api.made(), 0u);

    api.expect("POST", "managed_requests")
        .withBody(body)
        .withContentType("application/json")
        .withIdempotencyKey("retry-0001")
        .answers(R"({"id":12,"state":"queued"})");
    r = run(line);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"id":12,"state":"queued"})"
                     "\n");

    api.expect("POST", "managed_requests").fails("API error 409: key reused");
    r = run(line);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: API error 409: key reused\nUsage:\n")) << r.err;
}

}  // namespace
}  // namespace tavrin::test
