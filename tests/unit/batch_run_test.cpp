// The run loop in the test's own process: a scripted service answers after a
// latency on a clock the test owns, so minutes of rate limits and pauses
// pass in an instant and every request's time can be checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "batch/jobs.hpp"
#include "batch/journal.hpp"
#include "batch/policy.hpp"
#include "batch/run.hpp"
#include "scratch.hpp"

namespace tavrin::batch {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

class FakeClock final : public RunClock {
  public:
    steady_clock::time_point now() override { return now_; }
    system_clock::time_point wallNow() override {
        return kWallStart + std::chrono::duration_cast<system_clock::duration>(now_ - kStart);
    }
    void sleepUntil(steady_clock::time_point when) override { advanceTo(when); }

    void advanceTo(steady_clock::time_point when) { now_ = std::max(now_, when); }
    // Seconds since the start, as the service and the test count them.
    double seconds() const { return std::chrono::duration<double>(now_ - kStart).count(); }
    steady_clock::time_point at(double seconds) const {
        return kStart + std::chrono::duration_cast<steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
    }

    // 2026-12-18 12:00:00 UTC.
    static constexpr system_clock::time_point kWallStart{
        std::chrono::sys_days(std::chrono::year(2026) / 12 / 18).time_since_epoch() + 12h};

  private:
    static constexpr steady_clock::time_point kStart{std::chrono::hours(1000)};
    steady_clock::time_point now_ = kStart;
};

// An IMF-fixdate of the fake calendar, as a service sends Retry-After.
std::string httpDate(system_clock::time_point when) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto secs = floor<seconds>(when);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss clock{secs - day};
    char text[64];
    std::snprintf(
        text, sizeof text, "%s, %02u %s %d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
        static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
        static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
        static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
    return text;
}

// The answer a rule gives instead of the service's own.
struct Answer {
    long status = 0;  // 0: the connection dropped
    std::string retryAfter;
};

// A limit as the sandbox keeps it: a bucket of `burst` refilled at `rate`.
struct Bucket {
    double rate;
    double burst;
    double tokens = -1;
    double last = 0;
    // Whole seconds to wait, at least one; none when the request may pass.
    std::optional<int> take(double at) {
        tokens = tokens < 0 ? burst : std::min(burst, tokens + (at - last) * rate);
        last = at;
        if (tokens >= 1) {
            tokens -= 1;
            return std::nullopt;
        }
        return std::max(1, static_cast<int>(std::ceil((1 - tokens) / rate)));
    }
};

struct Request {
    double at;  // when it arrived
    std::string method;
    std::string path;
    std::string key;
    long status;
};

// The service: submissions make one operation per key, which runs for
// `operationSeconds` and then succeeds; rules may answer instead.
class ScriptedService final : public api::ApiClient {
  public:
    using Rule = std::function<std::optional<Answer>(const api::Call&, double at)>;

    explicit ScriptedService(FakeClock& clock) : clock_(clock) {}

    Rule submitRule;
    Rule pollRule;
    double operationSeconds = 3;
    double submitLatency = 0.02;
    double pollLatency = 0.02;
    std::vector<Request> requests;
    std::map<std::string, int> operationOf;  // by key

    std::size_t count(std::string_view method, long status) const {
        return static_cast<std::size_t>(std::count_if(
            requests.begin(), requests.end(),
            [&](const Request& r) { return r.method == method && r.status == status; }));
    }

    Ticket start(const Context&, api::Call call) override {
        const double at = clock_.seconds();
        const bool submit = call.method == "POST";
        const Rule& rule = submit ? submitRule : pollRule;
        std::optional<Answer> instead = rule ? rule(call, at) : std::nullopt;
        Finished f{next_++, std::string()};
        if (instead) {
            f.status = instead->status;
            f.retryAfter = instead->retryAfter;
            f.reply = fail(instead->status == 0 ? "API connection failed" : "refused");
        } else if (submit) {
            auto [it, made] = operationOf.emplace(call.idempotencyKey, operationOf.size() + 1);
            if (made) {
                createdAt_[it->second] = at;
            }
            f.status = 200;
            f.reply = R"({"id":)" + std::to_string(it->second) + R"(,"state":"queued"})";
        } else {
            const int id = std::stoi(call.path.substr(call.path.rfind('/') + 1));
            polls_[id].push_back(at);
            const bool done = at - createdAt_.at(id) >= operationSeconds;
            f.status = 200;
            f.reply = R"({"id":)" + std::to_string(id) + R"(,"state":")" +
                      (done ? "succeeded" : "running") + R"("})";
        }
        requests.push_back({at, call.method, call.path, call.idempotencyKey, f.status});
        const double latency = submit ? submitLatency : pollLatency;
        return pending_.emplace(clock_.at(at + latency), std::move(f))->second.ticket;
    }

    // When each operation was made and polled, for the bound on poll gaps.
    const std::map<int, double>& createdAt() const { return createdAt_; }
    const std::map<int, std::vector<double>>& polls() const { return polls_; }

  protected:
    std::vector<Finished> waitSome(std::optional<steady_clock::time_point> until) override {
        if (pending_.empty()) {
            return {};
        }
        const steady_clock::time_point first = pending_.begin()->first;
        if (until && *until < first) {
            clock_.advanceTo(*until);
            return {};
        }
        clock_.advanceTo(first);
        std::vector<Finished> out;
        while (!pending_.empty() && pending_.begin()->first <= clock_.now()) {
            out.push_back(std::move(pending_.begin()->second));
            pending_.erase(pending_.begin());
        }
        return out;
    }

  private:
    FakeClock& clock_;
    Ticket next_ = 1;
    std::multimap<steady_clock::time_point, Finished> pending_;
    std::map<int, double> createdAt_;
    std::map<int, std::vector<double>> polls_;
};

class BatchRun : public ::testing::Test {
  protected:
    // Runs `lines` text jobs in DIR (kept between runs of one test).
    RunReport run(int lines, int parallel = 8,
                  std::optional<double> deadlineSeconds = std::nullopt) {
        std::string text;
        for (int i = 1; i <= lines; ++i) {
            text += R"({"model_id":"text-small","input":"job )" + std::to_string(i) + "\"}\n";
        }
        const std::string path = scratch.write("jobs.jsonl", text);
        auto jobs = JobsFile::open(path);
        EXPECT_TRUE(jobs) << jobs.error().message;
        const std::string dir = scratch.file("run");
        auto journal = Journal::open(dir);
        EXPECT_TRUE(journal) << journal.error().message;
        auto header = establishRun(*journal, dir, jobs->digest(), jobs->jobs().size());
        EXPECT_TRUE(header) << header.error().message;
        RunSettings settings;
        settings.dir = dir;
        settings.parallel = parallel;
        settings.clock = &clock;
        if (deadlineSeconds) {
            settings.deadline = clock.at(*deadlineSeconds);
        }
        return runJobs(*jobs, *header, *journal, settings, service, err);
    }

    // Submissions the service accepted, in order of arrival.
    std::vector<double> acceptedAt() const {
        std::vector<double> at;
        for (const Request& r : service.requests) {
            if (r.method == "POST" && r.status == 200) at.push_back(r.at);
        }
        return at;
    }

    test::TempDir scratch;
    FakeClock clock;
    ScriptedService service{clock};
    std::ostringstream err;
};

// Every submission refused for the first 30 s with the time it ends, then
// two a second with bursts of five: the storm of the shipped scenario.
void playStorm(ScriptedService& service, const std::function<std::string(double)>& retryAfter) {
    auto bucket = std::make_shared<Bucket>(Bucket{2, 5});
    service.submitRule = [bucket, retryAfter](const api::Call&, double at) {
        if (at < 30) {
            return std::optional<Answer>(Answer{429, retryAfter(at)});
        }
        if (const auto wait = bucket->take(at)) {
            return std::optional<Answer>(Answer{429, std::to_string(*wait)});
        }
        return std::optional<Answer>();
    };
}

class BatchRunStorm : public BatchRun {
  protected:
    // `retryAfter` gives the storm's Retry-After at a second of it.
    void weatherTheStorm(const std::function<std::string(double)>& retryAfter) {
        playStorm(service, retryAfter);
        const RunReport report = run(50);
        EXPECT_EQ(report.ending, Ending::AllSucceeded) << report.message << err.str();
        EXPECT_EQ(service.operationOf.size(), 50u);
        EXPECT_EQ(report.counts.succeeded, 50u);
        // The first window met the storm; nothing more went until it ended.
        std::size_t inStorm = 0;
        for (const Request& r : service.requests) {
            if (r.method == "POST" && r.at < 30) {
                ++inStorm;
                EXPECT_LT(r.at, 0.5) << "sent during the pause";
            }
        }
        EXPECT_EQ(inStorm, 8u);
        // A few refusals once the limit holds, not one a line.
        EXPECT_LE(service.count("POST", 429), 8u + 12u);
        // The limit's own floor is 52.5 s (5 at once, then 2 a second), and
        // the last operation takes 3 s more.
        EXPECT_LE(clock.seconds(), 64) << service.count("POST", 429);
        // No line spent its attempts on the storm, and no wait was long
        // enough to be announced.
        EXPECT_EQ(err.str(), "");
    }
};

TEST_F(BatchRunStorm, ItsTimeInSecondsIsWaitedOutByTheWholeRoute) {
    weatherTheStorm([](double at) { return std::to_string(static_cast<int>(std::ceil(30 - at))); });
}

TEST_F(BatchRunStorm, ItsTimeAsADateIsWaitedOutByTheWholeRoute) {
    weatherTheStorm([](double) { return httpDate(FakeClock::kWallStart + 30s); });
}

TEST_F(BatchRun, ASteadyLimitIsMetNearItsRateWithFewRefusals) {
    auto bucket = std::make_shared<Bucket>(Bucket{2, 5});
    service.submitRule = [bucket](const api::Call&, double at) {
        const auto wait = bucket->take(at);
        return wait ? std::optional<Answer>(Answer{429, std::to_string(*wait)}) : std::nullopt;
    };
    const RunReport report = run(200);
    ASSERT_EQ(report.ending, Ending::AllSucceeded) << report.message;
    EXPECT_EQ(service.operationOf.size(), 200u);
    const std::vector<double> accepted = acceptedAt();
    ASSERT_EQ(accepted.size(), 200u);
    // 5 at once, then 195 at 2 a second would take 97.5 s.
    const double span = accepted.back() - accepted.front();
    EXPECT_LE(span, 97.5 / 0.9) << service.count("POST", 429);
    EXPECT_LE(service.count("POST", 429), 25u);
}

TEST_F(BatchRun, A503SaysWhenOrTheRouteBacksOffAndOnlyFaultsSpendAttempts) {
    // With its time: the route waits it out and no attempt is spent, however
    // many times it comes.
    int refusals = 0;
    service.submitRule = [&](const api::Call&, double at) -> std::optional<Answer> {
        if (at < 40) {
            ++refusals;
            return Answer{503, "4"};
        }
        return std::nullopt;
    };
    RunReport report = run(20, 4);
    EXPECT_EQ(report.ending, Ending::AllSucceeded) << report.message;
    EXPECT_GE(refusals, 10);  // more than one line's attempts in all
    // The first window at once, then one request after each pause.
    std::size_t first = 0;
    double last = -1;
    for (const Request& r : service.requests) {
        if (r.method != "POST" || r.status != 503) continue;
        if (r.at < 1) {
            ++first;
        } else {
            if (last >= 0) {
                EXPECT_GE(r.at - last, 3.99);
            }
            last = r.at;
        }
    }
    EXPECT_EQ(first, 4u);
    EXPECT_EQ(err.str(), "");
}

TEST_F(BatchRun, A503WithoutATimeBacksTheRouteOffAndSpendsTheLinesAttempts) {
    // One line's submissions always fail so; the others pass.
    const std::string bad = "job 3\"";
    service.submitRule = [&](const api::Call& call, double) -> std::optional<Answer> {
        if (call.body && call.body->find(bad) != std::string_view::npos) return Answer{503, ""};
        return std::nullopt;
    };
    // Lines 1 and 2 are accepted before line 3 goes alone.
    const RunReport report = run(3, 2);
    EXPECT_EQ(report.ending, Ending::Unfinished);
    EXPECT_EQ(report.message,
              "1 line ran out of attempts with 1 line not yet accepted; run the same command "
              "again to continue");
    std::vector<double> tries;
    for (const Request& r : service.requests) {
        if (r.status == 503) tries.push_back(r.at);
    }
    ASSERT_EQ(tries.size(), static_cast<std::size_t>(RetryPolicy::kMaxAttempts));
    // Backed off, doubling: the route waited at least the lower half of
    // each ceiling before the next try.
    for (std::size_t i = 1; i < tries.size(); ++i) {
        const auto least = RetryPolicy::delay(static_cast<int>(i), std::nullopt, 0.0);
        EXPECT_GE((tries[i] - tries[i - 1]) * 1000, static_cast<double>(least.count() - 1)) << i;
    }
    EXPECT_NE(err.str().find("gave up after 8 attempts"), std::string::npos) << err.str();
}

TEST_F(BatchRun, SubmissionsAreNotHeldBackByPollsAndEveryOperationIsPolledInTime) {
    // Creating is slow and reading fast, and the operations run long: the
    // polls' demand outgrows their share while submissions go on.
    service.submitLatency = 1.0;
    service.pollLatency = 0.1;
    service.operationSeconds = 40;
    const int lines = 300;
    const RunReport report = run(lines);
    ASSERT_EQ(report.ending, Ending::AllSucceeded) << report.message;
    const std::vector<double> accepted = acceptedAt();
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(lines));
    // Seven of eight places a second for submissions, less what late polls
    // take: far from what polls taking every place due would leave.
    EXPECT_LE(accepted.back(), lines / 7.0 * 1.15);

    // No faster than every 2 s, and no operation waited past 2 s + 10 s
    // after its last answer, and then for a place to free up (at most one
    // submission's time) and its own round trip.
    double longest = 0;
    for (const auto& [id, created] : service.createdAt()) {
        double answered = created + service.submitLatency;
        for (double poll : service.polls().at(id)) {
            EXPECT_GE(poll - answered, 2.0 - 1e-6) << id;
            longest = std::max(longest, poll - answered);
            answered = poll + service.pollLatency;
        }
    }
    EXPECT_LE(longest, 12.0 + service.submitLatency + service.pollLatency);
    // The bound was tested: the polls' share alone would have left some
    // operations waiting longer.
    EXPECT_GT(longest, 12.0);
}

TEST_F(BatchRun, TheDeadlineEndsALongPauseAndTheRunResumesAfterIt) {
    bool calm = false;
    service.submitRule = [&](const api::Call&, double) -> std::optional<Answer> {
        if (calm) return std::nullopt;
        return Answer{429, "86400"};
    };
    RunReport report = run(20, 8, 90);
    EXPECT_EQ(report.ending, Ending::Unfinished);
    EXPECT_EQ(report.message,
              "the deadline passed with 20 lines not yet accepted; run the same command again to "
              "continue");
    EXPECT_NEAR(clock.seconds(), 90, 0.5);
    EXPECT_EQ(service.count("POST", 429), 8u);
    // Told once, when the wait began, with the hour it is cut to.
    EXPECT_EQ(err.str(),
              "service rate limit: no submission before 2026-12-18 13:00:00 UTC (in 60m00s)\n");

    calm = true;
    err.str("");
    report = run(20);
    EXPECT_EQ(report.ending, Ending::AllSucceeded) << report.message;
    EXPECT_EQ(service.operationOf.size(), 20u);  // under the keys of the first run
    EXPECT_EQ(service.count("POST", 200), 20u);
}

TEST_F(BatchRun, RateLimitedPollsPauseThePollRouteWithoutSpendingAttempts) {
    service.operationSeconds = 1;
    service.pollRule = [&](const api::Call&, double at) -> std::optional<Answer> {
        if (at < 25) return Answer{429, "5"};
        return std::nullopt;
    };
    const RunReport report = run(10, 8);
    EXPECT_EQ(report.ending, Ending::AllSucceeded) << report.message;
    // All ten submitted at once, never held by the polls' pause.
    for (const Request& r : service.requests) {
        if (r.method == "POST") {
            EXPECT_LT(r.at, 0.1);
        }
    }
    // The polls went in waves five seconds apart, not one a line.
    std::size_t limited = service.count("GET", 429);
    EXPECT_LE(limited, 10u + 5u);
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tavrin::batch
