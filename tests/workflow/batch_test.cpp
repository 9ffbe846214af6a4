// The batch runner against the real sandbox: every line submitted exactly
// once and followed to its end, whatever kills it and whatever the service
// answers, with the sandbox's own list of operations as the witness.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

class BatchWorkflow : public SandboxWorkflow {
  protected:
    void SetUp() override {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
    }

    // A sandbox playing the scenario (none when empty), logging every request.
    void start(const std::string& scenario = {}, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--log", work.file("sandbox.log")});
        if (!scenario.empty()) {
            work.write("scenario.yaml", scenario);
            extra.insert(extra.end(), {"--scenario", work.file("scenario.yaml")});
        }
        auto started = SandboxProcess::start(extra);
        ASSERT_TRUE(started.has_value()) << started.error();
        box = std::move(*started);
    }

    // tavrin-batch with the sandbox's URL, key and CA; `started` sees its pid.
    ToolResult batch(const std::vector<std::string>& args, bool terminal = false,
                     std::function<void(int)> started = {}) {
        const std::vector<std::string> env = {"SSL_CERT_FILE=" + box->caFile(),
                                              "HOME=" + home.path(), "TAVRIN_API_URL=" + box->url(),
                                              "TAVRIN_API_KEY=" + box->apiKey()};
        StartOptions options;
        options.started = std::move(started);
        return runProcess(TAVRIN_BATCH, args, env, {}, work.path(), terminal, options);
    }

    // n lines: every `imageEvery`-th an image prompt, the lines in `failing`
    // bound to fail, with a blank line after the first so numbers and
    // positions differ. Returns the line numbers of the requests.
    std::vector<std::int64_t> writeJobs(int n, int imageEvery = 0, std::set<int> failing = {},
                                        const std::string& name = "jobs.jsonl") {
        std::string text;
        std::vector<std::int64_t> lines;
        std::int64_t number = 0;
        for (int i = 1; i <= n; ++i) {
            const bool image = imageEvery > 0 && i % imageEvery == 0;
            const std::string input =
                (failing.contains(i) ? "sandbox:fail " : "job ") + std::to_string(i) + name;
            text += std::string("{\"model_id\":\"") + (image ? "image-square" : "text-small") +
                    "\",\"input\":\"" + input + "\"}\n";
            lines.push_back(++number);
            if (i == 1) {
                text += "\n";
                ++number;
            }
        }
        work.write(name, text);
        return lines;
    }

    // A GET with the sandbox's key, tried again while a scenario's faults
    // get in the way.
    Value get(const std::string& path) {
        const auto c = box->client();
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto res = c->Get(path);
            if (res && res->status == 200) {
                auto v = sandbox::json::parse(res->body);
                if (v) return *v;
            }
        }
        ADD_FAILURE() << "GET " << path << " kept failing";
        return Value();
    }
    Value operations() { return get("/_sandbox/operations"); }

    std::size_t logLines() {
        std::ifstream in(work.file("sandbox.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    // Exactly one operation per line, each under its own key and named by
    // exactly one result, and results.jsonl holding every line in order
    // with the state it ended in.
    void expectExactlyOnce(const std::string& dir, const std::vector<std::int64_t>& lines,
                           const std::set<std::int64_t>& failedLines = {}) {
        const Value ops = member(operations(), "operations");
        ASSERT_EQ(ops.items().size(), lines.size());
        std::set<std::string> keys;
        std::set<std::string> ids;
        for (const Value& op : ops.items()) {
            keys.insert(text(op, "idempotency_key"));
            ids.insert(id(op));
        }
        EXPECT_EQ(keys.size(), lines.size());
        // The wallet was charged once per line.
        std::size_t charges = 0;
        const Value ledger = get("/api/v1/billing/transactions");
        for (const Value& e : ledger.items()) {
            charges += text(e, "type") == "charge" &&
                       text(member(e, "reference"), "type") == "managed_request";
        }
        EXPECT_EQ(charges, lines.size());

        std::ifstream in(work.file(dir + "/results.jsonl"));
        std::vector<Value> results;
        for (std::string line; std::getline(in, line);) results.push_back(parse(line));
        ASSERT_EQ(results.size(), lines.size());
        std::set<std::string> named;
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(number(results[i], "line"), lines[i]);
            const std::string state = text(results[i], "state");
            EXPECT_EQ(state, failedLines.contains(lines[i]) ? "failed" : "succeeded");
            EXPECT_EQ(text(member(results[i], "operation"), "state"), state);
            // The ID as the service gave it: a number.
            EXPECT_TRUE(member(results[i], "id").integer()) << i;
            EXPECT_TRUE(ids.contains(id(results[i]))) << id(results[i]);
            named.insert(id(results[i]));
        }
        EXPECT_EQ(named.size(), lines.size());
    }

    std::string status(const std::string& dir) {
        const ToolResult r = batch({"status", dir});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(BatchWorkflow, RunsEveryLineDownloadsImagesAndLeavesAFinishedRunAlone) {
    start();
    const auto lines = writeJobs(9, 4, {6});
    const ToolResult r = batch({"run", "jobs.jsonl", "--dir", "out", "--download"});
    ASSERT_EQ(r.status, 2) << r.err;
    // Redirected, standard error holds the failed line alone.
    EXPECT_EQ(r.err, "line 7: failed: model_error\n");
    const std::string counts =
        R"({"lines":9,"pending":0,"running":0,"succeeded":8,"failed":1,"rejected":0,"complete":true})";
    EXPECT_EQ(r.out, counts + "\n");
    expectExactlyOnce("out", lines, {7});
    EXPECT_EQ(status("out"), counts + "\n");

    // Images 4 and 8 are jobs on lines 5 and 9, verified and private.
    std::ifstream in(work.file("out/results.jsonl"));
    int images = 0;
    for (std::string line; std::getline(in, line);) {
        const Value result = parse(line);
        const std::string image = text(result, "image");
        if (image.empty()) continue;
        ++images;
        EXPECT_EQ(image, "images/" + std::to_string(number(result, "line")) + ".png");
        const std::string bytes = readFile(work.file("out/" + image));
        EXPECT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n"));
        EXPECT_EQ(sha256Of(bytes), text(member(member(result, "operation"), "result"), "sha256"));
        EXPECT_EQ(modeOf(work.file("out/" + image)) & 0777, 0600u);
    }
    EXPECT_EQ(images, 2);

    // Run again: nothing left to send, so nothing is.
    const std::size_t before = logLines();
    const ToolResult again = batch({"run", "jobs.jsonl", "--dir", "out", "--download"});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_EQ(logLines(), before);
    expectExactlyOnce("out", lines, {7});
}

// Its own help screens and manual pages, with tavrin-ctl's global flags.
TEST_F(BatchWorkflow, HelpAndManualPagesShowItsCommandsAndTheSharedFlags) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--help"},
         {"tavrin-batch [command]", "run ", "status ", "--config", "--api-url", "--account-id",
          "--debug"}},
        {{"run", "--help"},
         {"tavrin-batch run JOBS [flags]", "--dir", "--parallel", "--timeout", "--download",
          "Exit status: 0"}},
        {{"status", "--help"}, {"tavrin-batch status DIR [flags]", "--config"}},
    };
    for (const auto& [args, shown] : cases) {
        SCOPED_TRACE(args.front());
        const ToolResult r = runProcess(TAVRIN_BATCH, args, {"HOME=" + home.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& text : shown) {
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        }
    }
    const std::string pages =
        std::filesystem::path(TAVRIN_BATCH).parent_path() / "share-batch" / "man" / "man1";
    for (const std::string page :
         {"tavrin-batch.1", "tavrin-batch-run.1", "tavrin-batch-status.1"}) {
        EXPECT_TRUE(readFile(pages + "/" + page).starts_with(".TH ")) << page;
    }
}

TEST_F(BatchWorkflow, ATerminalSeesOneStatusLineErasedAtTheEnd) {
    start();
    writeJobs(3);
    const ToolResult r = batch({"run", "jobs.jsonl", "--dir", "out"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" submitted, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" succeeded, "), std::string::npos) << r.err;
    // Erased: the last thing written clears the line and ends nowhere else.
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
}

TEST_F(BatchWorkflow, BadInputOrAnotherJobsFileSendsNothing) {
    start();
    struct Case {
        std::string name;
        std::string jobs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"invalid JSON", "{}\n\n{\"model_id\":\n", "line 3: not valid JSON"},
        {"too long", "{}\n\"" + std::string(64 * 1024, 'x') + "\"\n", "line 2: longer than 64 KiB"},
        {"empty", "\n\n", "holds no request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work.write("bad.jsonl", c.jobs);
        const ToolResult r = batch({"run", "bad.jsonl", "--dir", "bad"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(work.file("bad")));
    }
    const auto lines = writeJobs(2);
    const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
        {{"run", "jobs.jsonl"}, "provide --dir"},
        {{"run", "jobs.jsonl", "--dir", "bad", "--parallel", "0"},
         "\"--parallel\" flag: must be a whole number from 1 to 64"},
        {{"run", "jobs.jsonl", "--dir", "bad", "--parallel", "65"},
         "\"--parallel\" flag: must be a whole number from 1 to 64"},
        {{"run", "jobs.jsonl", "--dir", "bad", "--parallel", "8x"},
         "\"--parallel\" flag: must be a whole number from 1 to 64"},
        {{"run", "missing.jsonl", "--dir", "bad"}, "missing.jsonl"},
        {{"status", "bad"}, "bad"},
    };
    for (const auto& [args, message] : usage) {
        SCOPED_TRACE(args.back());
        const ToolResult r = batch(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(work.file("bad")));
    }
    EXPECT_EQ(logLines(), 0u);

    ASSERT_EQ(batch({"run", "jobs.jsonl", "--dir", "out"}).status, 0);
    const std::size_t before = logLines();
    writeJobs(2, 0, {}, "other.jsonl");
    const ToolResult refused = batch({"run", "other.jsonl", "--dir", "out"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("holds a run of another jobs file"), std::string::npos)
        << refused.err;
    EXPECT_EQ(logLines(), before);
    expectExactlyOnce("out", lines);
}

// What is not a run, or not this run's to take, is refused before anything
// is sent, in one error line: a directory without a run (for status, and
// for run when it holds files), a link as the run directory, and a
// directory another run holds.
TEST_F(BatchWorkflow, RunDirectoriesThatAreNotThisRunsAreRefusedBeforeAnythingIsSent) {
    start();
    writeJobs(2);
    std::filesystem::create_directory(work.file("empty"));
    std::filesystem::create_directory(work.file("theirs"));
    work.write("theirs/results.jsonl", "precious\n");
    std::filesystem::create_directory(work.file("target"));
    std::filesystem::create_directory_symlink(work.file("target"), work.file("linked"));
    std::filesystem::create_directory(work.file("held"));
    // Another run's lock, held by this process for the test.
    const std::string lockPath = work.file("held/lock");
    work.write("held/lock", "4242\n");
    const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"status", "empty"}, "not a run directory: empty"},
        {{"status", "missing"}, "not a run directory: missing"},
        {{"status", "theirs"}, "not a run directory: theirs"},
        {{"run", "jobs.jsonl", "--dir", "theirs"},
         "theirs holds files but no run; nothing was sent. Give a new or empty --dir, or the "
         "directory of the run to continue"},
        {{"run", "jobs.jsonl", "--dir", "linked"},
         "linked is a symbolic link; a run's folders are never followed through one, so give "
         "the folder itself"},
        {{"run", "jobs.jsonl", "--dir", "held"},
         "held is in use by another run (process 4242); one run at a time per directory: wait "
         "for it to end or stop it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolResult r = batch(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::size_t errorLines = 0;
        for (std::size_t at = 0; (at = r.err.find("Error: ", at)) != std::string::npos; ++at) {
            ++errorLines;
        }
        EXPECT_EQ(errorLines, 1u) << r.err;
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    }
    ::close(lockFd);
    EXPECT_EQ(logLines(), 0u);
    EXPECT_EQ(readFile(work.file("theirs/results.jsonl")), "precious\n");
    EXPECT_TRUE(std::filesystem::is_empty(work.file("target")));
    EXPECT_FALSE(std::filesystem::exists(work.file("empty/journal.jsonl")));
    // Let go, the directory is the run's again; an empty one is fine too.
    EXPECT_EQ(batch({"run", "jobs.jsonl", "--dir", "held"}).status, 0);
    EXPECT_EQ(batch({"run", "jobs.jsonl", "--dir", "empty"}).status, 0);
}

// A 429's Retry-After is obeyed: told to come back when the storm is over,
// no submission meets it twice; backing off on its own schedule would.
TEST_F(BatchWorkflow, RateLimitedSubmissionsComeBackWhenTheServiceSays) {
    start(
        "rules:\n"
        "  - route: POST /api/v1/managed_requests\n"
        "    for: 3\n"
        "    rate_limit: {per_second: 0, burst: 0}\n");
    const auto lines = writeJobs(10);
    const ToolResult r = batch({"run", "jobs.jsonl", "--dir", "out", "--parallel", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> limited;
    std::ifstream log(work.file("sandbox.log"));
    for (std::string line; std::getline(log, line);) {
        const Value entry = parse(line);
        if (number(entry, "status") == 429) ++limited[text(entry, "idempotency_key")];
    }
    EXPECT_FALSE(limited.empty());
    for (const auto& [key, count] : limited) EXPECT_EQ(count, 1) << key;
    expectExactlyOnce("out", lines);
}

// A deadline or a signal ends the run resumably: exit 3, the operations left
// running, nothing sent twice when it goes on.
TEST_F(BatchWorkflow, DeadlineAndInterruptionLeaveOperationsRunning) {
    start("", {"--operation-seconds", "60..60"});
    writeJobs(3);
    const ToolResult timed = batch({"run", "jobs.jsonl", "--dir", "out", "--timeout", "3s"});
    EXPECT_EQ(timed.status, 3);
    EXPECT_EQ(timed.err,
              "the deadline passed with 3 operations still running at the service; run the same "
              "command again to continue\n");
    EXPECT_EQ(
        status("out"),
        R"({"lines":3,"pending":0,"running":3,"succeeded":0,"failed":0,"rejected":0,"complete":false})"
        "\n");
    EXPECT_FALSE(std::filesystem::exists(work.file("out/results.jsonl")));

    std::thread stopper;
    const ToolResult stopped = batch({"run", "jobs.jsonl", "--dir", "out"}, false, [&](int pid) {
        stopper = std::thread([pid] {
            std::this_thread::sleep_for(1500ms);
            ::kill(pid, SIGTERM);
        });
    });
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(stopped.status, 3) << stopped.err;
    EXPECT_TRUE(stopped.err.starts_with("interrupted with 3 operations still running")) << stopped.err;
    EXPECT_EQ(member(operations(), "operations").items().size(), 3u);
}

// After SIGTERM, requests in flight get a few seconds, not as long as the
// service keeps them waiting.
TEST_F(BatchWorkflow, InterruptionCutsOffAStalledRequestAfterAGracePeriod) {
    start(
        "rules:\n"
        "  - route: POST /api/v1/managed_requests\n"
        "    faults:\n"
        "      - {kind: stall_headers, seconds: 50, share: 1}\n");
    writeJobs(2);
    std::thread stopper;
    const auto before = std::chrono::steady_clock::now();
    const ToolResult stopped = batch({"run", "jobs.jsonl", "--dir", "out"}, false, [&](int pid) {
        stopper = std::thread([pid] {
            std::this_thread::sleep_for(1s);
            ::kill(pid, SIGTERM);
        });
    });
    const auto took = std::chrono::steady_clock::now() - before;
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(stopped.status, 3) << stopped.err;
    EXPECT_TRUE(stopped.err.starts_with("interrupted with 2 lines not yet accepted")) << stopped.err;
    // Well before the stall would have ended by itself.
    EXPECT_LT(took, 30s);
    // Both keys were announced, but no answer named an operation: nothing is
    // known to be running, both lines are still to be sent (under the same
    // keys).
    EXPECT_EQ(
        status("out"),
        R"({"lines":2,"pending":2,"running":0,"succeeded":0,"failed":0,"rejected":0,"complete":false})"
        "\n");
}

// Killed with SIGKILL at random instants, again and again, then run to the
// end: no line lost, none submitted twice, under each way the service
// misbehaves.
TEST_F(BatchWorkflow, SlowKilledAtRandomInstantsThenResumedSubmitsEachLineOnce) {
    struct Case {
        std::string name;
        std::string scenario;
        int lines = 40;
        int kills = 8;
    };
    const std::vector<Case> cases = {
        {"a calm service", "", 200, 20},
        {"429 with Retry-After for a while",
         "rules:\n"
         "  - route: POST /api/v1/managed_requests\n"
         "    for: 3\n"
         "    rate_limit: {per_second: 0, burst: 0}\n"
         "  - route: POST /api/v1/managed_requests\n"
         "    from: 3\n"
         "    rate_limit: {per_second: 20, burst: 4}\n"},
        {"503s and dropped connections",
         "seed: 5\n"
         "rules:\n"
         "  - route: \"* /api/v1/**\"\n"
         "    faults:\n"
         "      - {kind: status, status: 503, share: 0.08}\n"
         "      - {kind: drop, share: 0.05}\n"
         "      - {kind: reset, share: 0.05}\n"},
    };
    std::mt19937 random(std::random_device{}());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (box) box->stop();
        std::filesystem::remove(work.file("sandbox.log"));
        std::filesystem::remove_all(work.file("out"));
        start(c.scenario);
        const auto lines = writeJobs(c.lines, 10);
        int landed = 0;
        for (int kill = 0; kill < c.kills; ++kill) {
            const auto after =
                std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 2000)(random));
            std::atomic<int> pid{0};
            std::atomic<bool> ended{false};
            std::thread killer;
            const ToolResult r =
                batch({"run", "jobs.jsonl", "--dir", "out", "--download"}, false, [&](int started) {
                    pid = started;
                    killer = std::thread([&, after] {
                        std::this_thread::sleep_for(after);
                        if (!ended) ::kill(pid, SIGKILL);
                    });
                });
            ended = true;
            if (killer.joinable()) killer.join();
            // Killed, or finished before the kill came.
            EXPECT_TRUE(r.signal == SIGKILL || r.status == 0) << r.status << " " << r.err;
            landed += r.signal == SIGKILL ? 1 : 0;
        }
        EXPECT_GE(landed, 1);
        // The scenario did meet the runner: faults or rate limits are in the log.
        std::size_t faults = 0;
        std::ifstream log(work.file("sandbox.log"));
        for (std::string line; std::getline(log, line);) {
            faults += member(parse(line), "fault").string() ? 1 : 0;
        }
        EXPECT_EQ(faults > 0, !c.scenario.empty()) << faults;
        const ToolResult last = batch({"run", "jobs.jsonl", "--dir", "out", "--download"});
        ASSERT_EQ(last.status, 0) << last.err;
        expectExactlyOnce("out", lines);
        // One image per image line, and no half-written file left behind.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(work.file("out/images"))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected;
        for (std::size_t i = 9; i < lines.size(); i += 10) {
            expected.push_back(std::to_string(lines[i]) + ".png");
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

}  // namespace
}  // namespace tavrin::test
