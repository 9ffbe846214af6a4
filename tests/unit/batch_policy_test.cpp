#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "batch/policy.hpp"

namespace tavrin::batch {
namespace {

TEST(BatchPolicy, RetryAfterIsTakenInSecondsOnly) {
    const std::vector<std::pair<std::string, std::optional<long>>> cases = {
        {"0", 0},
        {"7", 7000},
        {"120", 120000},
        {"99999", 3600000},  // an hour at most
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"9999999999999", std::nullopt},
    };
    for (const auto& [text, millis] : cases) {
        SCOPED_TRACE(text);
        const auto got = retryAfter(text);
        ASSERT_EQ(got.has_value(), millis.has_value());
        if (millis) {
            EXPECT_EQ(got->count(), *millis);
        }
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

TEST(BatchPolicy, WindowHalvesOncePerWindowOfRateLimitsAndGrowsByOnePerWindow) {
    ConcurrencyWindow window(8);
    EXPECT_EQ(window.current(), 8);
    window.onRateLimited();
    EXPECT_EQ(window.current(), 4);
    // The seven others in flight were sent under the old window.
    for (int i = 0; i < 7; ++i) window.onRateLimited();
    EXPECT_EQ(window.current(), 4);
    window.onRateLimited();
    EXPECT_EQ(window.current(), 2);
    for (int i = 0; i < 100; ++i) window.onRateLimited();
    EXPECT_EQ(window.current(), 1);

    // Growing back is additive: far more successes than a doubling would need.
    int successes = 0;
    int seen = window.current();
    while (window.current() < 8 && successes < 1000) {
        window.onSuccess();
        ++successes;
        EXPECT_LE(window.current(), seen + 1);
        seen = window.current();
    }
    EXPECT_EQ(window.current(), 8);
    EXPECT_GE(successes, 20);
    EXPECT_LE(successes, 40);
    for (int i = 0; i < 100; ++i) window.onSuccess();
    EXPECT_EQ(window.current(), 8);
}

}  // namespace
}  // namespace tavrin::batch
