// Scenarios: the real tool against a sandbox that rate-limits, fails,
// stalls and takes real time, and the sandbox's log and inspection route
// that tests read to count what was created.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

// Each test starts its sandbox itself, with the scenario it needs.
class ScenarioWorkflow : public SandboxWorkflow {
  protected:
    void SetUp() override {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
    }

    // Starts a sandbox playing the scenario (none when empty), logging to
    // the work directory's sandbox.log.
    void start(const std::string& scenario, std::vector<std::string> extra = {}) {
        if (box) box->stop();
        if (!scenario.empty()) {
            work.write("scenario.yaml", scenario);
            extra.insert(extra.end(), {"--scenario", work.file("scenario.yaml")});
        }
        // A fresh log each time: the sandbox appends.
        std::filesystem::remove(work.file("sandbox.log"));
        extra.insert(extra.end(), {"--log", work.file("sandbox.log")});
        auto started = SandboxProcess::start(extra);
        ASSERT_TRUE(started.has_value()) << started.error();
        box = std::move(*started);
    }

    std::unique_ptr<httplib::SSLClient> client() const { return box->client(); }

    std::vector<Value> logLines() {
        std::ifstream in(work.file("sandbox.log"));
        std::vector<Value> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(parse(line));
        return lines;
    }
};

// A text submission, ready in the work directory as text.json.
void writeTextRequest(TempDir& work) {
    work.write("text.json", R"({"model_id":"text-small","input":"hello"})");
}

struct FaultCase {
    std::string kind;  // the scenario's fault
    int status;        // the tool's exit status
    std::string message;
    std::string logged;  // the log's fault text
};

// Every fault kind on the one route the tool calls, seen by the user.
TEST_F(ScenarioWorkflow, EachFaultReachesTheUserAsTheToolWordsIt) {
    const std::vector<FaultCase> cases = {
        {"{kind: status, status: 503}", 1, "Error: API returned HTTP 503 (service_unavailable)",
         "status 503"},
        {"{kind: status, status: 500}", 1, "Error: API returned HTTP 500 (internal_error)",
         "status 500"},
        {"{kind: status, status: 502}", 1, "Error: API returned HTTP 502 (bad_gateway)",
         "status 502"},
        {"{kind: drop}", 1, "Error: API connection failed", "drop"},
        {"{kind: reset}", 1, "Error: reading API response failed", "reset"},
        {"{kind: truncate}", 1, "Error: reading API response failed", "truncate"},
        // Without a time limit a stall is only a delay.
        {"{kind: stall_headers, seconds: 0.2}", 0, "", "stall_headers 0.2s"},
        {"{kind: stall_body, seconds: 0.2}", 0, "", "stall_body 0.2s"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string fault = c.kind;
        fault.insert(fault.size() - 1, ", share: 1");
        start("rules:\n  - route: GET /api/v1/accounts\n    faults:\n      - " + fault + "\n");

        const ToolResult r = tool({"account", "list"});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(parse(r.out).items().size(), 2u) << r.out;
        } else {
            EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        // Routes the rule does not name are served as ever.
        EXPECT_EQ(tool({"gpu", "templates"}).status, 0);

        box->stop();
        const std::vector<Value> log = logLines();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(text(log[0], "method"), "GET");
        EXPECT_EQ(text(log[0], "path"), "/api/v1/accounts");
        EXPECT_EQ(text(log[0], "fault"), c.logged);
        // A drop sends nothing; the others sent a status line first.
        EXPECT_EQ(member(log[0], "status").isNull(), c.kind == "{kind: drop}");
        EXPECT_TRUE(member(log[1], "fault").isNull());
        EXPECT_EQ(number(log[1], "status"), 200);
        box.reset();
    }
}

// Which requests a route pattern takes: * is one whole segment, ** the
// rest (or nothing), no method means every method. Each rule answers with a
// status of its own; the first rule that faults wins.
TEST_F(ScenarioWorkflow, RoutePatternsPickTheirRequests) {
    start(
        "rules:\n"
        "  - route: GET /api/v1/gpu/instances/*\n"
        "    faults: [{kind: status, status: 521, share: 1}]\n"
        "  - route: '* /api/v1/billing/**'\n"
        "    faults: [{kind: status, status: 522, share: 1}]\n"
        "  - route: DELETE /api/v1/projects/*\n"
        "    faults: [{kind: status, status: 523, share: 1}]\n"
        "  - route: /api/v1/models/quote\n"
        "    faults: [{kind: status, status: 524, share: 1}]\n"
        "  - faults: [{kind: status, status: 599, share: 0}]\n");
    struct Case {
        std::string method;
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/gpu/instances/7", 521},
        {"GET", "/api/v1/gpu/instances", 200},
        {"GET", "/api/v1/gpu/instances/", 404},
        {"GET", "/api/v1/gpu/instances/7/runtime_credentials", 404},
        {"POST", "/api/v1/gpu/instances/7/actions/stop", 404},
        {"GET", "/api/v1/billing/wallet", 522},
        {"GET", "/api/v1/billing/transactions", 522},
        {"GET", "/api/v1/billing", 522},
        {"GET", "/api/v1/billingx", 404},
        {"GET", "/api/v1/projects/1", 200},
        {"DELETE", "/api/v1/projects/1", 523},
        {"POST", "/api/v1/models/quote", 524},
        {"GET", "/api/v1/models/quote", 524},
        {"GET", "/api/v1/models", 200},
    };
    auto c = client();
    for (const Case& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        const auto r = c->send(req);
        ASSERT_TRUE(r) << k.method << " " << k.path;
        EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    }
}

// A bucket lets its burst through, then asks for the time one more request
// needs to refill; other routes are not counted against it. The refill is
// slow enough (one request in 100 s) that no machine refills a token
// between the requests, so a limiter that never limits fails here. A rule
// with a window never asks a client to wait past the window's end.
TEST_F(ScenarioWorkflow, RateLimitLetsTheBurstThroughThenAsksToWait) {
    start(
        "rules:\n"
        "  - route: GET /api/v1/accounts\n"
        "    rate_limit: {per_second: 0.01, burst: 2}\n"
        "  - route: GET /api/v1/gpu/templates\n"
        "    for: 5\n"
        "    rate_limit: {per_second: 0.01, burst: 1}\n");
    auto c = client();
    std::vector<int> statuses;
    std::string retryAfter;
    for (int i = 0; i < 3; ++i) {
        const auto models = c->Get("/api/v1/models");
        ASSERT_TRUE(models);
        EXPECT_EQ(models->status, 200);
        const auto r = c->Get("/api/v1/accounts");
        ASSERT_TRUE(r);
        statuses.push_back(r->status);
        if (r->status == 429) retryAfter = r->get_header_value("Retry-After");
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
    // 100 s for a whole token, less what trickled in meanwhile.
    EXPECT_TRUE(retryAfter == "100" || retryAfter == "99") << retryAfter;

    const auto first = c->Get("/api/v1/gpu/templates");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const auto limited = c->Get("/api/v1/gpu/templates");
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->status, 429);
    const int wait = std::stoi(limited->get_header_value("Retry-After"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 5) << "the window closes within 5 s of the start, not after 100";
}

// A storm of 429s on submissions for a window, then normal service; the
// same idempotency key goes through once the window has closed.
TEST_F(ScenarioWorkflow, SlowRateLimitEndsWithItsWindow) {
    start(
        "rules:\n"
        "  - route: POST /api/v1/managed_requests\n"
        "    for: 4\n"
        "    rate_limit: {per_second: 0, burst: 0}\n");
    const auto opened = std::chrono::steady_clock::now();
    writeTextRequest(work);
    const std::vector<std::string> submit = {
        "requests", "submit", "--body-file", "text.json", "--idempotency-key", "storm-key-0001"};

    const ToolResult limited = tool(submit);
    EXPECT_EQ(limited.status, 1);
    EXPECT_NE(limited.err.find("Error: API returned HTTP 429 (rate_limited)\n"), std::string::npos)
        << limited.err;
    EXPECT_EQ(tool({"account", "list"}).status, 0) << "only submissions are limited";

    auto c = client();
    const auto raw =
        c->Post("/api/v1/managed_requests", httplib::Headers{{"Idempotency-Key", "storm-key-0001"}},
                work.read("text.json"), "application/json");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 429);
    const std::string retryAfter = raw->get_header_value("Retry-After");
    // What is left of the window: room for a slow machine to get here.
    EXPECT_TRUE(retryAfter >= "1" && retryAfter <= "4" && retryAfter.size() == 1) << retryAfter;
    EXPECT_EQ(text(member(parse(raw->body), "error"), "code"), "rate_limited");

    std::this_thread::sleep_until(opened + std::chrono::milliseconds(4100));
    const Value created = ok(submit);
    EXPECT_EQ(text(created, "state"), "queued");

    box->stop();
    int storms = 0;
    int created202 = 0;
    for (const Value& line : logLines()) {
        if (text(line, "fault") == "rate_limit") {
            ++storms;
            EXPECT_EQ(number(line, "status"), 429);
            EXPECT_EQ(text(line, "idempotency_key"), "storm-key-0001");
        }
        if (number(line, "status") == 202) {
            ++created202;
            EXPECT_EQ(number(line, "operation"), number(created, "id"));
            EXPECT_EQ(number(line, "account"), 4101);
        }
    }
    EXPECT_EQ(storms, 2);
    EXPECT_EQ(created202, 1);
}

// The case idempotency keys are for: the submission was served but its
// answer was lost; the user's retry with the same key finds the operation
// instead of making a second one.
TEST_F(ScenarioWorkflow, SlowLostAnswerRetriedWithItsKeyMakesOneOperation) {
    start(
        "rules:\n"
        "  - route: POST /api/v1/managed_requests\n"
        "    for: 3\n"
        "    faults: [{kind: reset, share: 1}]\n");
    const auto opened = std::chrono::steady_clock::now();
    writeTextRequest(work);
    const std::vector<std::string> submit = {
        "requests", "submit", "--body-file", "text.json", "--idempotency-key", "lost-key-0001"};
    const ToolResult lost = tool(submit);
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(lost.err.find("Error: reading API response failed\n"), std::string::npos) << lost.err;

    std::this_thread::sleep_until(opened + std::chrono::milliseconds(3100));
    const Value found = ok(submit);
    auto c = client();
    const auto listed = c->Get("/_sandbox/operations");
    ASSERT_TRUE(listed);
    const Value ops = member(parse(listed->body), "operations");
    ASSERT_EQ(ops.items().size(), 1u) << listed->body;
    EXPECT_EQ(number(item(ops, 0), "id"), number(found, "id"));

    box->stop();
    const std::vector<Value> log = logLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(text(log[0], "fault"), "reset");
    EXPECT_EQ(number(log[0], "status"), 202);
    EXPECT_EQ(number(log[0], "operation"), number(found, "id"));
    EXPECT_EQ(number(log[1], "status"), 200) << "a replay, not a new operation";
    EXPECT_TRUE(member(log[1], "operation").isNull());
}

TEST_F(ScenarioWorkflow, SameScenarioAndSeedReplayTheSameFaults) {
    const std::string scenario =
        "seed: 42\n"
        "rules:\n"
        "  - faults:\n"
        "      - {kind: status, status: 503, share: 0.2}\n"
        "      - {kind: drop, share: 0.15}\n"
        "      - {kind: truncate, share: 0.1}\n"
        "  - route: GET /api/v1/gpu/**\n"
        "    faults: [{kind: status, status: 500, share: 0.4}]\n";
    // The outcome each of a fixed sequence of requests meets, as the client
    // saw it and as the log names it.
    auto run = [&](std::vector<std::string> extra) {
        start(scenario, std::move(extra));
        std::vector<std::string> out;
        for (int i = 0; i < 40; ++i) {
            auto c = client();
            const auto r = c->Get(i % 2 == 0 ? "/api/v1/accounts" : "/api/v1/gpu/templates");
            out.push_back(r ? std::to_string(r->status) : "failed");
        }
        box->stop();
        const std::vector<Value> log = logLines();
        EXPECT_EQ(log.size(), out.size());
        for (std::size_t i = 0; i < log.size() && i < out.size(); ++i) {
            const Value& fault = member(log[i], "fault");
            out[i] += " " + (fault.isNull() ? std::string("-") : text(log[i], "fault"));
        }
        return out;
    };
    const std::vector<std::string> first = run({});
    const std::vector<std::string> again = run({});
    const std::vector<std::string> fileSeedOverridden = run({"--seed", "7"});
    EXPECT_EQ(first, again);
    EXPECT_NE(first, fileSeedOverridden);
    const std::set<std::string> seen(first.begin(), first.end());
    EXPECT_EQ(seen, (std::set<std::string>{"200 -", "500 status 500", "503 status 503",
                                           "failed drop", "failed truncate"}))
        << "a sequence that shows each outcome";
    // The second rule names only the GPU routes.
    for (std::size_t i = 0; i < first.size(); i += 2) EXPECT_NE(first[i], "500 status 500") << i;
}

// Many clients at once sending the same submission with the same key: one
// operation, whatever the interleaving.
TEST_F(ScenarioWorkflow, ConcurrentSameKeyBurstCreatesOneOperation) {
    // The default pool: every client holds its connection open, as a client
    // with many requests in flight does.
    start("");
    writeTextRequest(work);
    const std::string body = work.read("text.json");
    constexpr int kClients = 64;
    std::vector<int> warmed(kClients, -1);
    std::vector<int> statuses(kClients, -1);
    std::vector<std::int64_t> ids(kClients, 0);
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto c = client();
            // The TLS handshake first, so that the submissions meet; the
            // connection stays open and holds a server thread meanwhile.
            c->set_keep_alive(true);
            // A pool too small leaves clients unserved: they give up after
            // a bound instead of hanging the test for minutes.
            c->set_connection_timeout(10);
            c->set_read_timeout(10);
            if (const auto w = c->Get("/api/v1/models")) warmed[i] = w->status;
            ++ready;
            while (ready < kClients) std::this_thread::yield();
            const auto r = c->Post("/api/v1/managed_requests",
                                   httplib::Headers{{"Idempotency-Key", "burst-key-0001"}}, body,
                                   "application/json");
            if (!r) return;
            statuses[i] = r->status;
            const auto v = sandbox::json::parse(r->body);
            if (v) ids[i] = number(*v, "id");
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(warmed.begin(), warmed.end(), 200), kClients) << "all served at once";
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kClients - 1);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 1u);

    // The inspection route wants the sandbox's key.
    auto c = client();
    const auto listed = c->Get("/_sandbox/operations");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200);
    const Value ops = member(parse(listed->body), "operations");
    ASSERT_EQ(ops.items().size(), 1u) << listed->body;
    EXPECT_EQ(text(item(ops, 0), "idempotency_key"), "burst-key-0001");
    EXPECT_EQ(number(item(ops, 0), "id"), ids[0]);
    c->set_bearer_token_auth("not-the-key");
    const auto refused = c->Get("/_sandbox/operations");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    box->stop();
    int submissions = 0;
    int created = 0;
    for (const Value& line : logLines()) {
        if (text(line, "method") != "POST") continue;
        ++submissions;
        if (!member(line, "operation").isNull()) ++created;
    }
    EXPECT_EQ(submissions, kClients);
    EXPECT_EQ(created, 1);
}

// `requests wait --timeout` cuts a stall, before the headers or inside the
// body, with the request core's message for each.
TEST_F(ScenarioWorkflow, StallIsCutByTheWaitTimeout) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stall_headers", "Error: API connection failed\n"},
        {"stall_body", "Error: reading API response failed\n"},
    };
    for (const auto& [kind, message] : cases) {
        SCOPED_TRACE(kind);
        start("rules:\n  - route: GET /api/v1/managed_requests/*\n    faults:\n      - {kind: " +
              kind + ", seconds: 60, share: 1}\n");
        writeTextRequest(work);
        const Value created = ok({"requests", "submit", "--body-file", "text.json",
                                  "--idempotency-key", "stall-key-0001"});
        const ToolResult waited = tool({"requests", "wait", id(created), "--timeout", "500ms"});
        EXPECT_EQ(waited.status, 1);
        EXPECT_NE(waited.err.find(message), std::string::npos) << waited.err;
        EXPECT_EQ(waited.out, "");
        // The sandbox stops at once, stall or not.
        EXPECT_EQ(box->stop(), 0);
        box.reset();
    }
}

// A stall whose client has given up ends there: with two threads, two
// clients that leave a long stall do not leave the sandbox unable to answer
// anyone. The log says nothing was sent when the client left before the
// headers, and the status when the headers went out before the body.
TEST_F(ScenarioWorkflow, StallEndsWhenItsClientLeaves) {
    struct Case {
        std::string kind;
        bool statusSent;
    };
    for (const Case& k : std::vector<Case>{{"stall_headers", false}, {"stall_body", true}}) {
        SCOPED_TRACE(k.kind);
        start("rules:\n  - route: GET /api/v1/accounts\n    faults:\n      - {kind: " + k.kind +
                  ", seconds: 30, share: 1}\n",
              {"--threads", "2"});
        std::vector<std::thread> leaving;
        std::atomic<int> answered = 0;
        for (int i = 0; i < 2; ++i) {
            leaving.emplace_back([&] {
                auto c = client();
                c->set_read_timeout(0, 300000);
                if (c->Get("/api/v1/accounts")) ++answered;
            });
        }
        for (std::thread& t : leaving) t.join();
        EXPECT_EQ(answered, 0) << "the stall should have outlasted the clients";

        // Generous: a stall that held on would take 30 s.
        auto c = client();
        c->set_connection_timeout(15);
        c->set_read_timeout(15);
        const auto listed = c->Get("/_sandbox/operations");
        ASSERT_TRUE(listed) << "the sandbox no longer answers";
        EXPECT_EQ(listed->status, 200);

        EXPECT_EQ(box->stop(), 0);
        const std::vector<Value> log = logLines();
        ASSERT_EQ(log.size(), 2u);
        for (const Value& line : log) {
            EXPECT_EQ(text(line, "fault"), k.kind + " 30s");
            if (k.statusSent) {
                EXPECT_EQ(number(line, "status"), 200);
            } else {
                EXPECT_TRUE(member(line, "status").isNull()) << "nothing was sent";
            }
        }
        box.reset();
    }
}

// Every request reaches the scenario and the log, whatever its path or
// method, and every log line is JSON even when the client's bytes are not
// UTF-8 (they become U+FFFD).
TEST_F(ScenarioWorkflow, EveryRequestIsLoggedAsJson) {
    start("rules:\n  - faults: [{kind: status, status: 531, share: 1}]\n");
    struct Case {
        std::string method;
        std::string path;  // as sent, percent-encoded
        std::string key;   // Idempotency-Key, none when empty
        std::string loggedPath;
        std::string loggedKey;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"GET", "/api/v1/a%0Ab", "", "/api/v1/a\nb", ""},
        {"GET", "/api/v1/%FFx", "", "/api/v1/" + replacement + "x", ""},
        {"POST", "/api/v1/managed_requests", "key-\xff-\xc3", "/api/v1/managed_requests",
         "key-" + replacement + "-" + replacement},
        {"GET", "/api/v1/caf%C3%A9", "", "/api/v1/caf\xC3\xA9", ""},
        {"OPTIONS", "/api/v1/accounts", "", "/api/v1/accounts", ""},
    };
    auto c = client();
    for (const Case& k : cases) {
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        if (!k.key.empty()) req.headers.emplace("Idempotency-Key", k.key);
        const auto r = c->send(req);
        ASSERT_TRUE(r) << k.method << " " << k.path;
        EXPECT_EQ(r->status, 531) << k.method << " " << k.path << " missed the scenario";
    }
    box->stop();
    const std::string raw = work.read("sandbox.log");
    const std::vector<Value> log = logLines();
    ASSERT_EQ(log.size(), cases.size()) << raw;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(text(log[i], "method"), cases[i].method);
        EXPECT_EQ(text(log[i], "path"), cases[i].loggedPath);
        EXPECT_EQ(text(log[i], "idempotency_key"), cases[i].loggedKey);
        EXPECT_EQ(number(log[i], "status"), 531);
    }
    EXPECT_EQ(raw.find('\xff'), std::string::npos) << "a raw byte that is not UTF-8";
}

// With real-time operations, reading does not move a request or a rental
// on; the clock does.
TEST_F(ScenarioWorkflow, SlowOperationSecondsTakeRealTime) {
    start("", {"--operation-seconds", "1.5..1.5", "--seed", "3"});
    writeTextRequest(work);
    const auto submitted = std::chrono::steady_clock::now();
    const Value created = ok(
        {"requests", "submit", "--body-file", "text.json", "--idempotency-key", "timed-key-0001"});
    auto c = client();
    const auto rented =
        c->Post("/api/v1/gpu/instances", R"({"offering_id":"s16-1x","template_id":"minimal"})",
                "application/json");
    ASSERT_TRUE(rented);
    ASSERT_EQ(rented->status, 201) << rented->body;
    const std::string rental = id(parse(rented->body));
    // Each read with the time it had finished by: a read within the
    // operations' 1.5 s cannot see them done, however slow the machine.
    struct Seen {
        std::string state;
        std::string rental;
        std::chrono::steady_clock::duration at;
    };
    std::vector<Seen> seen;
    for (int i = 0; i < 4; ++i) {
        const auto r = c->Get("/api/v1/managed_requests/" + id(created));
        const auto g = c->Get("/api/v1/gpu/instances/" + rental);
        seen.push_back({r ? text(parse(r->body), "state") : "no answer",
                        g ? text(parse(g->body), "status") : "no answer",
                        std::chrono::steady_clock::now() - submitted});
    }
    int early = 0;
    for (const Seen& s : seen) {
        if (s.at >= std::chrono::milliseconds(1500)) continue;
        ++early;
        // Read one step per read, both would have finished by the second.
        EXPECT_TRUE(s.state == "queued" || s.state == "running") << s.state;
        EXPECT_TRUE(s.rental == "provisioning" || s.rental == "booting") << s.rental;
    }
    ASSERT_GE(early, 2) << "two reads should finish well within 1.5 s; a clock cannot be told "
                           "from steps per read otherwise";
    const Value done = ok({"requests", "wait", id(created), "--timeout", "30s"});
    EXPECT_EQ(text(done, "state"), "succeeded");
    EXPECT_GE(std::chrono::steady_clock::now() - submitted, std::chrono::milliseconds(1500));
    // Once its time is up, a rental is seen booting and then running.
    EXPECT_EQ(text(ok({"gpu", "show", rental}), "status"), "booting");
    EXPECT_EQ(text(ok({"gpu", "show", rental}), "status"), "running");

    // The inspection route shows where the clock has taken an operation
    // nobody has read since.
    const Value unread = ok(
        {"requests", "submit", "--body-file", "text.json", "--idempotency-key", "timed-key-0002"});
    // Counted from the answer, by when the operation surely exists: a slow
    // submission must not eat into its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    const auto listed = c->Get("/_sandbox/operations");
    ASSERT_TRUE(listed);
    const Value ops = member(parse(listed->body), "operations");
    ASSERT_EQ(ops.items().size(), 2u) << listed->body;
    EXPECT_EQ(number(item(ops, 1), "id"), number(unread, "id"));
    EXPECT_EQ(text(item(ops, 1), "state"), "succeeded") << listed->body;
}

struct BadFile {
    std::string name;
    std::string content;
    std::string error;  // after "tavrin-sandbox: <file>"
};

// A scenario that cannot be played is refused before anything starts, with
// the file, the line and what is wrong.
TEST(SandboxScenarioFile, BrokenFilesAreRefusedAtStart) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    const std::vector<BadFile> cases = {
        {"unknown.yaml", "rules:\n  - route: GET /api/v1/accounts\n    latncy: 0.1\n",
         ":3: unknown key \"latncy\" in a rule"},
        {"toplevel.yaml", "seed: 1\nrule: []\n", ":2: unknown key \"rule\" (known: seed, rules)"},
        {"relative.yaml", "rules:\n  - route: GET api/v1/accounts\n",
         ":2: route path must start with /"},
        {"method.yaml", "rules:\n  - route: FETCH /api/v1/accounts\n",
         ":2: route method must be GET, POST, PUT, PATCH, DELETE or *, not \"FETCH\""},
        {"partial.yaml", "rules:\n  - route: GET /api/v1/gpu*\n",
         ":2: in a route, * stands for a whole segment, not part of one"},
        {"share.yaml", "rules:\n  - faults:\n      - {kind: drop, share: 1.5}\n",
         ":3: share must be between 0 and 1, not 1.5"},
        {"sum.yaml",
         "rules:\n  - faults:\n      - {kind: drop, share: 0.6}\n      - {kind: reset, share: "
         "0.6}\n",
         ":3: the shares of a rule's faults add up to more than 1"},
        {"status.yaml", "rules:\n  - faults: [{kind: status, status: 200, share: 1}]\n",
         ":2: status must be between 400 and 599, not 200"},
        {"latency.yaml", "rules:\n  - latency: {min: 0.5, max: 0.1}\n",
         ":2: latency min is above its max"},
        {"negative.yaml", "rules:\n  - latency: -1\n", ":2: latency must be between 0 and 600"},
        {"kind.yaml", "rules:\n  - faults: [{kind: explode, share: 1}]\n",
         ":2: unknown fault kind \"explode\""},
        {"words.yaml", "rules:\n  - from: soon\n", ":2: from must be a number"},
        {"twice.yaml", "rules:\n  - route: GET /api/v1/accounts\n    route: GET /api/v1/models\n",
         ":3: key \"route\" repeats"},
        {"scenario.json",
         "{\n  \"rules\": [\n    {\"route\": \"GET /api/v1/accounts\",\n"
         "     \"jitter\": 1}\n  ]\n}\n",
         ":4: unknown key \"jitter\" in a rule"},
        {"syntax.yaml", "rules:\n  - route: [GET\n", ":3: "},
        {"empty.yaml", "", ": the file is empty"},
        {"quoted.yaml", "rules:\n  - faults: [{kind: drop, share: \"0.5\"}]\n",
         ":2: share must be a number, not text"},
        {"tagged.yaml", "rules:\n  - latency: !!str 0.1\n",
         ":2: latency must be a number, not text"},
        {"seed.json", "{\"seed\": \"7\", \"rules\": []}\n", ":1: seed must be a whole number"},
        {"twodocs.yaml", "rules: []\n---\nrules: [1]\n",
         ":3: a second document (after ---); a scenario is one document"},
        // The decoder's own reading of all documents never ends on this.
        {"comma.yaml", ",", ":1: not a YAML document the decoder can read"},
        {"burst.yaml", "rules:\n  - rate_limit: {per_second: 1, burst: 0.5}\n",
         ":2: burst must be at least 1"},
        {"noburst.yaml", "rules:\n  - rate_limit: {per_second: 2, burst: 0}\n",
         ":2: burst must be at least 1"},
        {"trickle.yaml", "rules:\n  - rate_limit: {per_second: 1e-300}\n",
         ":2: per_second must be 0 or at least 0.001, not 1e-300"},
    };
    TempDir dir;
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.name);
        {
            std::ofstream out(file);
            out << c.content;
        }
        const std::string certs = dir.file("certs-" + c.name);
        const ToolResult r =
            runProcess(TAVRIN_SANDBOX, {"--port", "0", "--scenario", file, "--dir", certs}, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("tavrin-sandbox: " + file + c.error)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(certs)) << "nothing is made";
    }
    const ToolResult missing =
        runProcess(TAVRIN_SANDBOX, {"--scenario", dir.file("absent.yaml")}, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "tavrin-sandbox: " + dir.file("absent.yaml") + ": cannot read the file\n");
    // A directory where the file should be is refused, not a crash.
    std::filesystem::create_directory(dir.file("folder.yaml"));
    const ToolResult folder =
        runProcess(TAVRIN_SANDBOX, {"--scenario", dir.file("folder.yaml")}, {});
    EXPECT_EQ(folder.status, 1) << folder.err;
    EXPECT_TRUE(folder.err.starts_with("tavrin-sandbox: " + dir.file("folder.yaml") +
                                       ": cannot read the file"))
        << folder.err;
    EXPECT_EQ(folder.out, "");
}

// Wrong options are refused with what is wrong, and a start that fails
// leaves no log file behind.
TEST(SandboxScenarioFile, BadOptionsSayWhatIsWrong) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--threads", "2000"}, "--threads must be 1 to 1024"},
        {{"--threads", "0"}, "--threads must be 1 to 1024"},
        {{"--operation-seconds", "90000"}, "--operation-seconds must be seconds from 0 to 86400"},
        {{"--operation-seconds", "3..1"}, "--operation-seconds must be seconds from 0 to 86400"},
        {{"--port", "70000"}, "--port must be 0 to 65535"},
        {{"--seed"}, "--seed needs a value"},
        {{"--colour"}, "unknown option --colour"},
    };
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(args.front());
        const ToolResult r = runProcess(TAVRIN_SANDBOX, args, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("tavrin-sandbox: " + error)) << r.err;
        EXPECT_NE(r.err.find("\nusage: tavrin-sandbox"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const ToolResult help = runProcess(TAVRIN_SANDBOX, {"--help"}, {});
    EXPECT_NE(help.out.find("1 to 1024"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("0 to 86400"), std::string::npos) << help.out;

    // A --dir that cannot be made: the log is not there either.
    TempDir dir;
    { std::ofstream out(dir.file("plain")); }
    const ToolResult failed = runProcess(
        TAVRIN_SANDBOX, {"--dir", dir.file("plain/certs"), "--log", dir.file("run.log")}, {});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("run.log")));
}

// The walk-through script's options that take a value say so without one.
TEST(SandboxScenarioFile, WalkthroughOptionWithoutValueIsAUsageError) {
    for (const std::string option : {"--sandbox-arg", "--build-dir"}) {
        SCOPED_TRACE(option);
        const ToolResult r =
            runProcess(TAVRIN_SOURCE_DIR "/scripts/walkthrough.sh", {"--quiet", option}, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("usage: ")) << r.err;
    }
}

// The shipped scenarios are all valid: a sandbox starts with each.
TEST(SandboxScenarioFile, ShippedScenariosStart) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    int found = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(TAVRIN_SOURCE_DIR "/sandbox/scenarios")) {
        SCOPED_TRACE(entry.path().string());
        auto started = SandboxProcess::start({"--scenario", entry.path().string()});
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        ++found;
    }
    EXPECT_GE(found, 3);
}

// A --dir that does not exist yet is made, privately, parents and all.
TEST(SandboxScenarioFile, MissingCertificateDirectoryIsMade) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    TempDir dir;
    const std::string nested = dir.file("a/b/certs");
    auto started = SandboxProcess::start({"--dir", nested});
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ((*started)->caFile(), nested + "/ca.pem");
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ((*started)->stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(nested + "/ca.pem")) << "a given directory is kept";
}

}  // namespace
}  // namespace tavrin::test
