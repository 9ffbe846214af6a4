#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "batch/policy.hpp"

namespace tavrin::batch {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-18 12:00:00.250 UTC, a Friday.
const system_clock::time_point kNow =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 12h + 250ms;

TEST(BatchPolicy, RetryAfterTakesSecondsAndEveryFormOfDate) {
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"0", 0},
        {"7", 7000},
        {" 120\t", 120000},
        {"99999", 3600000},                         // an hour at most
        {"9999999999999999999999999999", 3600000},  // however many digits
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"12s", std::nullopt},
        {"soon", std::nullopt},
        // The three forms of one instant, 3 s ahead (less the quarter second
        // already gone).
        {"Fri, 18 Dec 2026 12:00:03 GMT", 2750},
        {"Friday, 18-Dec-26 12:00:03 GMT", 2750},
        {"Fri Dec 18 12:00:03 2026", 2750},
        {"Fri Dec  8 12:00:03 2026", 0},  // a single-digit day, padded; past
        {"Sat, 19 Dec 2026 12:00:00 GMT", 3600000},
        {"Fri, 18 Dec 2026 11:59:00 GMT", 0},  // past: at once
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},          // 1994, not 2094
        {"Saturday, 18-Dec-76 12:00:00 GMT", 3600000},  // 2076: 50 years ahead
        {"Fri, 18 Dec 2026 12:00:60 GMT", 58750},       // a leap second
        {"Fri, 18 Dec 2026 12:00:03 UTC", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:03", std::nullopt},
        {"Fri, 31 Feb 2026 12:00:03 GMT", std::nullopt},
        {"Fri, 18 Dez 2026 12:00:03 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 24:00:03 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:03 GMT junk", std::nullopt},
        {"Fri 18 Dec 2026 12:00:03 GMT", std::nullopt},
        {"Fri, 8 Dec 2026 12:00:03 GMT", std::nullopt},
    };
    for (const auto& [text, millis] : cases) {
        SCOPED_TRACE(text);
        const auto got = retryAfter(text, kNow);
        ASSERT_EQ(got.has_value(), millis.has_value());
        if (millis) {
            EXPECT_EQ(got->count(), *millis);
        }
    }
}

// Found by fuzz_retry_after: a date past 2262 overflowed the clock's
// nanoseconds, and from a century's second half a two-digit year never
// named the next century's early years.
TEST(BatchPolicy, RetryAfterReadsFarDatesAndTwoDigitYearsNearAnyYear) {
    // 2077-06-01 00:00:00 UTC.
    const system_clock::time_point later = std::chrono::sys_days(std::chrono::year(2077) / 6 / 1);
    const std::vector<std::tuple<system_clock::time_point, std::string, long>> cases = {
        {kNow, "Fri, 31 Dec 9999 23:59:59 GMT", 3600000},
        {kNow, "Fri Dec 31 23:59:59 9999", 3600000},
        {later, "Tuesday, 01-Jun-77 00:00:01 GMT", 1000},     // 2077
        {later, "Tuesday, 01-Jun-10 00:00:00 GMT", 3600000},  // 2110, 33 years ahead
        {later, "Saturday, 01-Jun-30 00:00:00 GMT", 0},       // 2030: 2130 is over 50 years ahead
    };
    for (const auto& [now, text, millis] : cases) {
        SCOPED_TRACE(text);
        const auto got = retryAfter(text, now);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->count(), millis);
    }
}

TEST(BatchPolicy, EachStatusHasItsVerdict) {
    const std::vector<std::pair<long, Verdict>> cases = {
        {200, Verdict::Done},  {202, Verdict::Done},  {0, Verdict::Retry},   {429, Verdict::Retry},
        {503, Verdict::Retry}, {401, Verdict::Fatal}, {403, Verdict::Fatal}, {400, Verdict::Final},
        {404, Verdict::Final}, {409, Verdict::Final}, {500, Verdict::Final}, {302, Verdict::Final},
    };
    for (const auto& [status, verdict] : cases) {
        EXPECT_EQ(judge(status), verdict) << status;
    }
    // Only the service's pacing spares a line's attempts.
    EXPECT_TRUE(backpressure(429, false));
    EXPECT_TRUE(backpressure(429, true));
    EXPECT_TRUE(backpressure(503, true));
    EXPECT_FALSE(backpressure(503, false));
    EXPECT_FALSE(backpressure(0, false));
    EXPECT_FALSE(backpressure(500, true));
}

TEST(BatchPolicy, BackoffDoublesToItsCapWithJitterAndObeysTheService) {
    long long previousCeiling = 0;
    for (int attempts = 1; attempts <= 12; ++attempts) {
        SCOPED_TRACE(attempts);
        const long long ceiling = std::min<long long>(
            RetryPolicy::kCap.count(), RetryPolicy::kFirst.count() << (attempts - 1));
        const long long low = RetryPolicy::delay(attempts, std::nullopt, 0.0).count();
        const long long high = RetryPolicy::delay(attempts, std::nullopt, 0.999).count();
        EXPECT_EQ(low, ceiling / 2);
        EXPECT_GT(high, low);
        EXPECT_LE(high, ceiling);
        EXPECT_GE(ceiling, previousCeiling);
        previousCeiling = ceiling;
        // The service's word stands, whatever the attempt.
        EXPECT_EQ(RetryPolicy::delay(attempts, Millis(4000), 0.5).count(), 4000);
    }
    EXPECT_EQ(previousCeiling, RetryPolicy::kCap.count());
    EXPECT_TRUE(RetryPolicy::mayRetry(RetryPolicy::kMaxAttempts - 1));
    EXPECT_FALSE(RetryPolicy::mayRetry(RetryPolicy::kMaxAttempts));
}

const TimePoint kStart{std::chrono::hours(1000)};

TEST(BatchPolicy, ARateLimitPausesTheRouteAndHalvesWhatWasSentOnce) {
    RoutePace pace;
    EXPECT_TRUE(pace.open(kStart));
    EXPECT_FALSE(pace.rate());
    // Eight sent at once, then eight refusals: the first cuts, the others
    // were sent under the old pace.
    for (int i = 0; i < 8; ++i) pace.onSent(kStart);
    const TimePoint answered = kStart + 20ms;
    pace.onPushedBack(answered, kStart, Millis(29'000), 0.5, false);
    ASSERT_TRUE(pace.rate());
    EXPECT_DOUBLE_EQ(*pace.rate(), 4.0);
    EXPECT_EQ(pace.cause(), PauseCause::RateLimit);
    EXPECT_EQ(pace.pausedUntil(), answered + 29s);
    for (int i = 0; i < 7; ++i) pace.onPushedBack(answered + 1ms, kStart, Millis(1000), 0.5, false);
    EXPECT_DOUBLE_EQ(*pace.rate(), 4.0);
    EXPECT_EQ(pace.pausedUntil(), answered + 29s);  // a shorter word does not shorten it
    EXPECT_FALSE(pace.open(answered + 28s));
    EXPECT_TRUE(pace.open(answered + 29s));

    // Then one at a time, at the rate: a quarter second apart.
    const TimePoint resumed = answered + 29s;
    pace.onSent(resumed);
    EXPECT_EQ(pace.nextSend(), resumed + 250ms);
    // The first after the pause only finds it not over: no cut.
    pace.onPushedBack(resumed + 10ms, resumed, Millis(1000), 0.5, false);
    EXPECT_DOUBLE_EQ(*pace.rate(), 4.0);
    const TimePoint again = resumed + 1010ms;
    EXPECT_EQ(pace.nextSend(), again);
    pace.onSent(again);
    pace.onSuccess();
    // It grows back slowly: a second's worth of successes adds a step.
    for (int i = 0; i < 3; ++i) pace.onSuccess();
    const double step = std::max(RoutePace::kGrowth, RoutePace::kGrowthShare * 4);
    EXPECT_NEAR(*pace.rate(), 4 + step, 0.01);
    // A refusal of one sent at the rate cuts it.
    pace.onSent(again + 250ms);
    pace.onPushedBack(again + 260ms, again + 250ms, Millis(1000), 0.5, false);
    EXPECT_NEAR(*pace.rate(), (4 + step) / 2, 0.01);
    EXPECT_EQ(pace.nextSend(), again + 1260ms);
    // Far enough, and the limit is taken to be gone.
    for (int i = 0; i < 1'000'000 && pace.rate(); ++i) pace.onSuccess();
    EXPECT_FALSE(pace.rate());
}

TEST(BatchPolicy, FailuresBackTheRouteOffDoublingAndASuccessStartsOver) {
    RoutePace pace;
    TimePoint now = kStart;
    long long previous = 0;
    for (int failure = 1; failure <= 10; ++failure) {
        SCOPED_TRACE(failure);
        pace.onSent(now);
        now += 5ms;
        pace.onFailure(now, now - 5ms, 0.0);
        // Three more in flight, sent before this failure: no further doubling.
        pace.onFailure(now + 1ms, now - 5ms, 0.0);
        const long long wait = std::chrono::duration_cast<Millis>(pace.pausedUntil() - now).count();
        EXPECT_EQ(wait, RetryPolicy::delay(failure, std::nullopt, 0.0).count());
        EXPECT_GE(wait, previous);
        previous = wait;
        EXPECT_EQ(pace.cause(), PauseCause::Failures);
        now = pace.pausedUntil();
    }
    EXPECT_EQ(previous, RetryPolicy::kCap.count() / 2);
    EXPECT_FALSE(pace.rate());  // no answer says nothing of a rate
    pace.onSuccess();
    pace.onSent(now);
    pace.onFailure(now + 5ms, now, 0.0);
    EXPECT_EQ(pace.pausedUntil() - (now + 5ms), RetryPolicy::kFirst / 2);

    // A 503 without the service's word backs off the same way, with no cut.
    RoutePace busy;
    busy.onSent(kStart);
    busy.onPushedBack(kStart + 5ms, kStart, std::nullopt, 0.0, true);
    EXPECT_EQ(busy.cause(), PauseCause::Unavailable);
    EXPECT_EQ(busy.pausedUntil(), kStart + 5ms + RetryPolicy::kFirst / 2);
    EXPECT_FALSE(busy.rate());
}

// One sender against a bucket of 2 a second with bursts of 5, each answer at
// once with Retry-After in whole seconds as the sandbox gives it: the pace
// settles near the limit with few refusals.
TEST(BatchPolicy, ASteadyLimitIsMetNearItsRateWithFewRefusals) {
    RoutePace pace;
    double tokens = 5;
    TimePoint last = kStart;
    int accepted = 0;
    int refused = 0;
    const auto length = 300s;
    for (TimePoint now = kStart; now < kStart + length; now += 1ms) {
        if (!pace.open(now)) continue;
        tokens = std::min(5.0, tokens + std::chrono::duration<double>(now - last).count() * 2);
        last = now;
        pace.onSent(now);
        if (tokens >= 1) {
            tokens -= 1;
            ++accepted;
            pace.onSuccess();
        } else {
            ++refused;
            const auto wait = static_cast<long>(std::ceil((1 - tokens) / 2));
            pace.onPushedBack(now, now, Millis(std::max(1L, wait) * 1000), 0.5, false);
        }
    }
    const double seconds = std::chrono::duration<double>(length).count();
    EXPECT_GE(accepted / seconds, 1.85);
    EXPECT_LE(accepted / seconds, 2.0 + 5 / seconds);
    // About one refusal every thirteen seconds.
    EXPECT_LE(refused, 30);
}

TEST(BatchPolicy, TheStatusLineSaysWhatHoldsItAndATimeLeftOnlyWhenKnown) {
    Progress base;
    base.lines = 50;
    base.accepted = 12;
    base.running = 3;
    base.succeeded = 9;
    base.failed = 0;
    base.finishedThisRun = 9;
    base.openAtStart = 50;
    base.seconds = 10;
    base.finishingSeconds = 6;
    base.submissionsLeft = true;
    struct Case {
        std::string name;
        std::function<void(Progress&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"too few ended", [](Progress&) {},
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 0.9/s"},
        {"enough ended",
         [](Progress& p) {
             p.finishedThisRun = 10;
             p.succeeded = 10;
         },
         // 10 ended in 6 s of history: 40 open at 5/3 a second.
         "12/50 submitted, 3 running, 10 succeeded, 0 failed, 1.0/s, about 24s left"},
        {"too short a history",
         [](Progress& p) {
             p.finishedThisRun = 10;
             p.finishingSeconds = 4;
         },
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 1.0/s"},
        {"5% of a long run",
         [](Progress& p) {
             p.lines = 1000;
             p.openAtStart = 1000;
             p.finishedThisRun = 40;
         },
         "12/1000 submitted, 3 running, 9 succeeded, 0 failed, 4.0/s"},
        {"a rate limit's pause",
         [](Progress& p) {
             p.finishedThisRun = 10;
             p.submissions = {PauseCause::RateLimit, 12, 2.0};
         },
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 1.0/s; service rate limit: next "
         "submission in 12s"},
        {"paced, not paused",
         [](Progress& p) {
             p.submissions = {PauseCause::None, 0, 1.86};
         },
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 0.9/s; service rate limit: "
         "submissions paced at 1.9/s"},
        {"nothing left to submit",
         [](Progress& p) {
             p.submissionsLeft = false;
             p.submissions = {PauseCause::RateLimit, 12, 2.0};
         },
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 0.9/s"},
        {"polls held",
         [](Progress& p) {
             p.polls = {PauseCause::Unavailable, 65, std::nullopt};
         },
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 0.9/s; service unavailable: next "
         "poll in 1m05s"},
        {"no answers",
         [](Progress& p) {
             p.submissions = {PauseCause::Failures, 3, std::nullopt};
         },
         "12/50 submitted, 3 running, 9 succeeded, 0 failed, 0.9/s; no answer: next submission "
         "in 3s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Progress p = base;
        c.change(p);
        EXPECT_EQ(progressText(p), c.text);
    }
}

TEST(BatchPolicy, AnUnfinishedRunNamesWhatIsLeftAsItIs) {
    const std::vector<std::tuple<std::size_t, std::size_t, std::string>> cases = {
        {0, 24,
         "2 lines ran out of attempts with 24 lines not yet accepted; run the same command again "
         "to continue"},
        {3, 0,
         "2 lines ran out of attempts with 3 operations still running at the service; run the "
         "same command again to continue"},
        {1, 1,
         "2 lines ran out of attempts with 1 operation still running at the service and 1 line "
         "not yet accepted; run the same command again to continue"},
    };
    for (const auto& [running, pending, text] : cases) {
        EXPECT_EQ(unfinishedText("2 lines ran out of attempts", running, pending), text);
    }
}

TEST(BatchPolicy, AWaitsEndIsShownInUniversalTime) {
    EXPECT_EQ(wallClockText(kNow + 3600s), "2026-12-18 13:00:00 UTC");
    EXPECT_EQ(wallClockText(kNow + 12h), "2026-12-19 00:00:00 UTC");
}

}  // namespace
}  // namespace tavrin::batch
