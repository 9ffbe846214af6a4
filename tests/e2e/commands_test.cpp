// Every plain API command end to end: the command line, the request the
// server receives, and what the user sees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_info.hpp"
#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

// Runs the command-line tool against a local test server and checks three things together: the
// exit status, the two output streams and the requests the server recorded. The fixture gives the
// server a default answer before each test, and tests that need other replies add routes for a
// method and path before they call run. Arguments and environment overrides go in through run, and
// the request that results is read back with lastRequest. The server's request count grows over a
// whole test, so checks that nothing, or exactly one request, was sent compare it with a count
// taken earlier or with a known total.
class Commands : public ToolTest {
  protected:
    // The default has to be valid JSON, because the tool reports a 200 answer with other text as a
    // failure. With it in place, tests that only care about the request need no route.
    void SetUp() override { server.setDefault(Answer(200, R"({"ok":true})")); }
    TempDir dir;
};

// One command line and the request it must cause. The target is the path as sent, after escaping,
// so the argument r/1 is expected as r%2F1.
struct CatalogueCase {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    // Decides three things at once: whether --body-file is added to the arguments, which body the
    // server must see, and whether a Content-Type header must be present.
    bool body;
};

// The table holds singular and plural spellings of a command as separate rows, such as account
// list and accounts, which must end in the same request. A new command belongs here with its
// method and path.
TEST_F(Commands, EachCommandSendsItsMethodAndPath) {
    const std::string bodyFile = dir.write("req.json", R"({"name":"x"})");
    const std::vector<CatalogueCase> cases = {
        {{"accounts"}, "GET", "/api/v1/accounts", false},
        {{"account", "list"}, "GET", "/api/v1/accounts", false},
        {{"auth", "status"}, "GET", "/api/v1/accounts", false},
        {{"requests", "cancel", "r1"}, "POST", "/api/v1/managed_requests/r1/cancel", false},
        {{"requests", "show", "r/1"}, "GET", "/api/v1/managed_requests/r%2F1", false},
        {{"projects", "list"}, "GET", "/api/v1/projects", false},
        {{"project", "show", "p1"}, "GET", "/api/v1/projects/p1", false},
        {{"projects", "create"}, "POST", "/api/v1/projects", true},
        {{"projects", "update", "p1"}, "PATCH", "/api/v1/projects/p1", true},
        {{"projects", "archive", "p1"}, "DELETE", "/api/v1/projects/p1", false},
        {{"ssh_keys", "list"}, "GET", "/api/v1/ssh_keys", false},
        {{"ssh-key", "show", "k"}, "GET", "/api/v1/ssh_keys/k", false},
        {{"ssh_keys", "create"}, "POST", "/api/v1/ssh_keys", true},
        {{"ssh_keys", "delete", "k"}, "DELETE", "/api/v1/ssh_keys/k", false},
        {{"services", "list"}, "GET", "/api/v1/services", false},
        {{"service", "show", "s"}, "GET", "/api/v1/services/s", false},
        {{"gpu", "templates"}, "GET", "/api/v1/gpu/templates", false},
        {{"gpu", "offerings"}, "GET", "/api/v1/gpu/offerings", false},
        {{"gpu", "list"}, "GET", "/api/v1/gpu/instances", false},
        {{"gpu", "credentials", "9"}, "GET", "/api/v1/gpu/instances/9/runtime_credentials", false},
        {{"gpu", "show", "42"}, "GET", "/api/v1/gpu/instances/42", false},
        {{"gpu", "provision"}, "POST", "/api/v1/gpu/instances", true},
        {{"gpu", "action", "7", "stop"}, "POST", "/api/v1/gpu/instances/7/actions/stop", false},
        {{"billing", "wallet"}, "GET", "/api/v1/billing/wallet", false},
        {{"billing", "transactions"}, "GET", "/api/v1/billing/transactions", false},
        {{"models", "list"}, "GET", "/api/v1/models", false},
        {{"models", "quote"}, "POST", "/api/v1/models/quote", true},
        {{"docs", "documents", "s1"}, "GET", "/api/v1/ai_documents/s1/documents", false},
        {{"docs", "status", "x y"}, "GET", "/api/v1/ai_documents/x%20y/status", false},
        {{"docs", "usage", "s1"}, "GET", "/api/v1/ai_documents/s1/usage", false},
        {{"docs", "workspaces", "s1"}, "GET", "/api/v1/ai_documents/s1/workspaces", false},
        {{"ai-doc", "sessions", "s1"}, "GET", "/api/v1/ai_documents/s1/sessions", false},
        {{"docs", "history", "s1"}, "GET", "/api/v1/ai_documents/s1/history", false},
        {{"docs", "ask", "s1"}, "POST", "/api/v1/ai_documents/s1/ask", true},
    };
    for (const auto& c : cases) {
        // A copy is extended, so that c.args stays as written in the table and names the row in
        // failure messages.
        std::vector<std::string> args = c.args;
        if (c.body) {
            args.insert(args.end(), {"--body-file", bodyFile});
        }
        // Taken before the run so that the later check can demand exactly one more request. That
        // also guarantees that lastRequest belongs to this row and not to the one before it.
        const auto before = server.requestCount();
        const auto r = run(args);
        const std::string line = testing::PrintToString(c.args);
        ASSERT_EQ(r.status, 0) << line << r.err;
        // The default answer of 11 bytes comes back as 12, since the tool ends a printed body with
        // a newline.
        EXPECT_EQ(r.out, "{\"ok\":true}\n") << line;
        EXPECT_EQ(r.err, "") << line;
        ASSERT_EQ(server.requestCount(), before + 1) << line;
        const auto req = server.lastRequest();
        EXPECT_EQ(req.method, c.method) << line;
        EXPECT_EQ(req.target, c.target) << line;
        EXPECT_EQ(req.body, c.body ? R"({"name":"x"})" : "") << line;
        EXPECT_EQ(req.header("Content-Type").has_value(), c.body) << line;
    }
}

// An argument must stay within its own path segment, so a slash, question mark or hash in it is
// percent-encoded. A space becomes %20, not a plus, and a two-byte UTF-8 character becomes two
// escapes, while + = @ : pass unchanged. An empty argument leaves just the trailing slash. The two
// dots must go out as they are: a client that resolved them would ask for /api/v1/ instead.
TEST_F(Commands, ArgumentsAreEscapedAsOneSegmentEach) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "/api/v1/projects/a%2Fb"},
        {"a b", "/api/v1/projects/a%20b"},
        {"50%", "/api/v1/projects/50%25"},
        {"\xC3\xA9", "/api/v1/projects/%C3%A9"},
        {"a+b=c@d:e", "/api/v1/projects/a+b=c@d:e"},
        {"*", "/api/v1/projects/%2A"},
        {"?x#y", "/api/v1/projects/%3Fx%23y"},
        {"", "/api/v1/projects/"},
        {"..", "/api/v1/projects/.."},
    };
    for (const auto& [arg, target] : cases) {
        const auto r = run({"projects", "show", arg});
        ASSERT_EQ(r.status, 0) << arg << r.err;
        EXPECT_EQ(server.lastRequest().target, target) << arg;
    }
}

TEST_F(Commands, RequestHeaders) {
    auto r = run({"accounts"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = server.lastRequest();
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kTestKey);
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "tavrin-ctl/" + std::string(build::Version));
    // A missing header is an empty optional, so these checks fail if the header is sent at all,
    // even with an empty value.
    EXPECT_FALSE(req.header("X-Account-ID"));
    EXPECT_FALSE(req.header("Idempotency-Key"));
    EXPECT_FALSE(req.header("Content-Type"));
    EXPECT_FALSE(req.header("Cookie"));

    r = run({"accounts", "--account-id", "acc-7"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().header("X-Account-ID"), "acc-7");
    // The value alone would not show a header sent twice, so the number of occurrences is checked
    // too.
    EXPECT_EQ(server.lastRequest().headerCount("X-Account-ID"), 1u);

    r = run({"accounts"}, {{"TAVRIN_ACCOUNT_ID", "acc-8"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().header("X-Account-ID"), "acc-8");

    // With only a token configured, the token is the bearer credential.
    r = run({"accounts"}, {{"TAVRIN_API_KEY", std::nullopt}, {"TAVRIN_TOKEN", "tok-1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer tok-1");
}

// The newline is added to a body that is not empty, even if it already ends in one, so "[1, 2]\n"
// is printed with two. An empty 200 answer is a success that prints nothing, and spaces inside a
// body survive because the JSON is checked but not reformatted.
TEST_F(Commands, ResponseIsPrintedVerbatimWithOneNewline) {
    server.on("GET", "/api/v1/gpu/templates", Answer(200, "[1, 2]\n"));
    server.on("DELETE", "/api/v1/projects/p1", Answer(200, ""));
    server.on("GET", "/api/v1/models", Answer(200, " { \"a\" : null } "));

    auto r = run({"gpu", "templates"});
    EXPECT_EQ(r.out, "[1, 2]\n\n");
    r = run({"projects", "archive", "p1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = run({"models", "list"});
    EXPECT_EQ(r.out, " { \"a\" : null } \n");
}

TEST_F(Commands, BodyFileRules) {
    // The two quotes plus 65,534 letters land exactly on the limit, which is still accepted.
    const std::string exact = "\"" + std::string(65534, 'a') + "\"";  // 65,536 bytes
    // Trailing spaces keep this valid JSON, so one byte too many is the only possible reason to
    // refuse it.
    const std::string padded = "{}" + std::string(65535, ' ');        // 65,537 bytes
    std::string large = "[";
    // The size starts at 1 and grows by 2, so the loop ends at 99,999 and the closing "0]" makes
    // 100,001 bytes. The finished text is valid JSON, yet the expected message is the one about
    // invalid JSON and not the one about size. The tool therefore cannot be judging the whole
    // file, and validity is reported ahead of size; a change to how the file is read or to the
    // order of the checks shows up in this row.
    while (large.size() < 100000 - 2) {
        large += "0,";
    }
    large += "0]";

    struct Case {
        std::string content;
        std::string error;  // empty: sent unchanged
    };
    const std::vector<Case> cases = {
        {exact, ""},
        {padded, "body-file exceeds 64 KiB"},
        {large, "body-file must contain valid JSON"},
        {"", "body-file must contain valid JSON"},
        {" \n\t", "body-file must contain valid JSON"},
        {"{} x", "body-file must contain valid JSON"},
        {"42", ""},
        {"\"text\"", ""},
        {"[1,2]", ""},
        {"true", ""},
        {"false", ""},
        {"null", ""},
        {" {\"dup\":1,\"dup\":2}\n", ""},
    };
    for (const auto& c : cases) {
        const std::string file = dir.write("body.json", c.content);
        const auto before = server.requestCount();
        const auto r = run({"projects", "create", "--body-file", file});
        if (c.error.empty()) {
            ASSERT_EQ(r.status, 0) << c.content.substr(0, 20) << r.err;
            // The comparison is byte for byte. The row with a repeated key, a leading space and a
            // final newline would fail if the tool parsed the body and wrote it out again.
            EXPECT_EQ(server.lastRequest().body, c.content);
            EXPECT_EQ(server.lastRequest().header("Content-Length"),
                      std::to_string(c.content.size()));
        } else {
            expectReported(r, c.error, "tavrin-ctl projects create [flags]");
            // A refused file must be caught before anything is sent.
            EXPECT_EQ(server.requestCount(), before);
        }
    }

    const auto sent = server.requestCount();
    auto r = run({"projects", "create"});
    expectReported(r, "provide --body-file with the JSON request",
                   "tavrin-ctl projects create [flags]");
    r = run({"projects", "create", "--body-file", dir.file("missing.json")});
    EXPECT_EQ(r.status, 1);
    // Only the file's path is looked for, which leaves the wording of the rest of the message
    // open.
    EXPECT_NE(r.err.find(dir.file("missing.json")), std::string::npos) << r.err;
    EXPECT_EQ(server.requestCount(), sent);
}

// A dry run must succeed where a real one could not even start: the key is removed, and the URL is
// plain http, which a real run refuses. This shows that neither setting is examined on this path.
TEST_F(Commands, DryRunReportsWithoutAnyNetworkOrKey) {
    const std::string body = dir.write("p.json", R"({"name":"n"})");
    const EnvVars noKey = {{"TAVRIN_API_KEY", std::nullopt}, {"TAVRIN_API_URL", "http://bad"}};

    auto r = run({"projects", "update", "p1", "--body-file", body, "--dry-run"}, noKey);
    EXPECT_EQ(r.status, 0) << r.err;
    // The report is compact, with its keys in alphabetical order and a newline at the end, and it
    // is compared as exact text.
    EXPECT_EQ(r.out, R"({"capacity_checked":false,"method":"PATCH","path":"/api/v1/projects/p1",)"
                     R"("request_valid_json":true,"submitted":false})"
                     "\n");
    r = run({"projects", "archive", "a&b", "--dry-run"}, noKey);
    EXPECT_EQ(r.out,
              R"({"capacity_checked":false,"method":"DELETE","path":"/api/v1/projects/a\u0026b",)"
              R"("request_valid_json":true,"submitted":false})"
              "\n");
    r = run({"gpu", "action", "7", "stop", "--dry-run"}, noKey);
    EXPECT_NE(r.out.find(R"("path":"/api/v1/gpu/instances/7/actions/stop")"), std::string::npos);
    EXPECT_EQ(server.requestCount(), 0u);

    // A dry run does not waive the body file of a command that needs one.
    r = run({"projects", "create", "--dry-run"}, noKey);
    expectReported(r, "provide --body-file with the JSON request",
                   "tavrin-ctl projects create [flags]");

    // Giving the flag the value false makes a real request. The count of 1 relies on the dry runs
    // above having left it at 0.
    r = run({"projects", "archive", "p1", "--dry-run=false"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest().method, "DELETE");
}

TEST_F(Commands, FlagsExistOnlyWhereTheyApply) {
    auto r = run({"gpu", "list", "--dry-run"});
    expectReported(r, "unknown flag: --dry-run", "tavrin-ctl gpu list [flags]");
    // The file x is not created by this test, and the complaint is about the flag, so flags are
    // judged before a body file is read.
    r = run({"projects", "archive", "p1", "--body-file", "x"});
    expectReported(r, "unknown flag: --body-file", "tavrin-ctl projects archive ID [flags]");
    r = run({"services", "--body-file", "x"});
    EXPECT_EQ(r.status, 1);
    // This is a command group, so its usage continues past the lines checked here; only the start
    // is compared.
    EXPECT_TRUE(r.err.starts_with(
        "Error: unknown flag: --body-file\nUsage:\n  tavrin-ctl services [command]\n"))
        << r.err;
    // No services create at all: the word is what is wrong, not the flag.
    r = run({"services", "create", "--body-file", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // An unknown word gets a hint to use --help between the two copies of the message, where a bad
    // flag gets the usage text. The whole output is compared, so extra lines would fail too.
    EXPECT_EQ(r.err,
              "Error: unknown command \"create\" for \"tavrin-ctl services\"\n"
              "Run 'tavrin-ctl services --help' for usage.\n"
              "unknown command \"create\" for \"tavrin-ctl services\"\n");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Commands, FailuresAreReportedTwiceWithUsage) {
    server.on("GET", "/api/v1/gpu/instances/1", Answer(404, R"({"error":{"code":"not_found"}})"));
    // A body without a JSON error code leaves just the status in the message, with no parentheses
    // after it.
    server.on("GET", "/api/v1/gpu/instances/2", Answer(500, "<html>oops</html>").type("text/html"));
    server.on(
        "GET", "/api/v1/gpu/instances/3",
        Answer(302, R"({"moved":true})").header("Location", server.url() + "/api/v1/accounts"));
    server.on("GET", "/api/v1/gpu/instances/4", Answer(200, "{\"a\":1} trailing"));
    // The mixed-case keys must still yield the code, while the detail text must not reach the
    // user.
    server.on("GET", "/api/v1/gpu/instances/5",
              Answer(403, R"({"ERROR":{"Code":"forbidden","detail":"secret detail"}})"));

    struct Case {
        std::vector<std::string> args;
        EnvVars env;
        std::string message;
        std::string usage;
    };
    // Rows with two faults fix the order of the checks: with a plain http URL and no key, the URL
    // is what gets reported. Empty values for both credentials count as not set. Line breaks in a
    // key or account id end as a connection failure.
    const std::vector<Case> cases = {
        {{"gpu", "show", "1"},
         {},
         "API returned HTTP 404 (not_found)",
         "tavrin-ctl gpu show ID [flags]"},
        {{"gpu", "show", "2"}, {}, "API returned HTTP 500", "tavrin-ctl gpu show ID [flags]"},
        {{"gpu", "show", "3"}, {}, "API returned HTTP 302", "tavrin-ctl gpu show ID [flags]"},
        {{"gpu", "show", "4"}, {}, "API returned invalid JSON", "tavrin-ctl gpu show ID [flags]"},
        {{"gpu", "show", "5"},
         {},
         "API returned HTTP 403 (forbidden)",
         "tavrin-ctl gpu show ID [flags]"},
        {{"accounts"},
         {{"TAVRIN_API_URL", "https://127.0.0.1:" + std::to_string(deadPort())}},
         "API connection failed",
         "tavrin-ctl accounts [flags]"},
        {{"accounts"},
         {{"TAVRIN_API_KEY", std::nullopt}},
         "set TAVRIN_TOKEN to a customer API key from the console",
         "tavrin-ctl accounts [flags]"},
        {{"accounts"},
         {{"TAVRIN_API_KEY", ""}, {"TAVRIN_TOKEN", ""}},
         "set TAVRIN_TOKEN to a customer API key from the console",
         "tavrin-ctl accounts [flags]"},
        {{"accounts"},
         {{"TAVRIN_API_URL", "http://127.0.0.1"}, {"TAVRIN_API_KEY", std::nullopt}},
         "api-url must be an HTTPS URL without credentials",
         "tavrin-ctl accounts [flags]"},
        {{"accounts", "--api-url", "https://user@127.0.0.1"},
         {},
         "api-url must be an HTTPS URL without credentials",
         "tavrin-ctl accounts [flags]"},
        {{"accounts"},
         {{"TAVRIN_API_KEY", "bad\nkey"}},
         "API connection failed",
         "tavrin-ctl accounts [flags]"},
        {{"accounts", "--account-id", "a\r\nX-Injected: 1"},
         {},
         "API connection failed",
         "tavrin-ctl accounts [flags]"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args, c.env);
        // Adds the expected message to failures raised inside expectReported, which would
        // otherwise not say which row they came from.
        SCOPED_TRACE(c.message);
        expectReported(r, c.message, c.usage);
        EXPECT_EQ(r.err.find("secret detail"), std::string::npos);
        EXPECT_EQ(r.err.find(kTestKey), std::string::npos);
    }
    // The redirect was not followed and nothing reached the server with a
    // broken header.
    for (const auto& req : server.requests()) {
        // The accounts rows above must all fail without reaching this server, so a request for
        // that path could only come from following the redirect or from a header that should have
        // been refused.
        EXPECT_NE(req.target, "/api/v1/accounts");
    }
}

TEST_F(Commands, ApiUrlPrecedenceAndForms) {
    TestServer other;
    other.setDefault(Answer(200, "{}"));
    // A typed flag beats the environment.
    auto r = run({"accounts", "--api-url", other.url()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(other.requestCount(), 1u);
    EXPECT_EQ(server.requestCount(), 0u);

    // These spellings of the base must lead to the same target: trailing slashes are dropped, one
    // ending /api/v1 is not doubled, and the scheme may be in capitals.
    for (const std::string& base :
         {server.url(), server.url() + "/", server.url() + "/api/v1", server.url() + "/api/v1/",
          server.url() + "///", "HTTPS://127.0.0.1:" + std::to_string(server.port())}) {
        r = run({"accounts"}, {{"TAVRIN_API_URL", base}});
        ASSERT_EQ(r.status, 0) << base << r.err;
        EXPECT_EQ(server.lastRequest().target, "/api/v1/accounts") << base;
    }
    // The ending is matched by case, so /API/V1 is kept as an ordinary prefix and /api/v1 is added
    // after it.
    r = run({"accounts"}, {{"TAVRIN_API_URL", server.url() + "/proxy/API/V1"}});
    EXPECT_EQ(server.lastRequest().target, "/proxy/API/V1/api/v1/accounts");
    // Only one /api/v1 is taken off the end before the tool adds its own, so two in the base give
    // two in the target, not one or three.
    r = run({"accounts"}, {{"TAVRIN_API_URL", server.url() + "/api/v1/api/v1"}});
    EXPECT_EQ(server.lastRequest().target, "/api/v1/api/v1/accounts");
}

TEST_F(Commands, SizeCapIsCountedOnDecodedBytes) {
    const std::size_t cap = 16u * 1024 * 1024;
    // Two brackets and cap - 2 spaces make exactly 16,777,216 bytes; the next string is one byte
    // longer. Spaces within an empty array are valid JSON, so size alone separates the two.
    std::string atCap = "[" + std::string(cap - 2, ' ') + "]";
    std::string overCap = "[" + std::string(cap - 1, ' ') + "]";
    server.on("GET", "/api/v1/billing/wallet", Answer(200, atCap));
    // A long run of spaces compresses to far less than the cap, so this answer is refused only if
    // the bytes are counted after decoding.
    server.on("GET", "/api/v1/billing/transactions", Answer(200, overCap).gzipped());
    server.on("GET", "/api/v1/models", Answer(200, atCap).gzipped());

    auto r = run({"billing", "wallet"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
    // The extra byte is the newline printed after the body.
    EXPECT_EQ(r.out.size(), cap + 1);
    r = run({"models", "list"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.out.size(), cap + 1);
    EXPECT_EQ(server.lastRequest().header("Accept-Encoding"), "gzip");
    r = run({"billing", "transactions"});
    expectReported(r, "API response exceeds limit", "tavrin-ctl billing transactions [flags]");
}

}  // namespace
}  // namespace tavrin::test
