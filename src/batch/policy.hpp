#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// When to try a request again and how many to keep in flight: the rules of
// a runner that faces rate limits and faults, apart from any clock or socket.
namespace tavrin::batch {

using Millis = std::chrono::milliseconds;

// Retry-After as delta-seconds (an HTTP date or anything else: none). Capped
// at an hour, the longest a service is taken at its word.
std::optional<Millis> retryAfter(std::string_view value);

// What an answer means for the request that got it. `status` 0: no answer
// came (connection failure, cut-off body).
enum class Verdict {
    Done,   // a 2xx answer
    Retry,  // 429, 503 or no answer: the same request again, later
    Fatal,  // authentication or access: no request can succeed
    Final,  // any other refusal: this line ends with it
};
Verdict judge(long status);

class RetryPolicy {
  public:
    static constexpr int kMaxAttempts = 8;
    static constexpr Millis kFirst{500};
    static constexpr Millis kCap{30'000};

    // Whether a request that has failed `attempts` times may go again.
    static bool mayRetry(int attempts) { return attempts < kMaxAttempts; }
    // The pause before the next attempt after `attempts` failures (1 or
    // more): the service's Retry-After when it gave one, else a random point
    // in the upper half of min(cap, first * 2^(attempts-1)). `unit` is a
    // uniform draw in [0, 1).
    static Millis delay(int attempts, std::optional<Millis> serviceSaid, double unit);
};

// How many requests go out at once: additive increase, multiplicative
// decrease. A rate-limit answer halves the window (at most once per window's
// worth of answers, since those in flight were sent under the old one); each
// success adds 1/window, so a full window of successes adds one.
class ConcurrencyWindow {
  public:
    explicit ConcurrencyWindow(int limit);

    int current() const { return static_cast<int>(window_); }
    int limit() const { return limit_; }
    void onSuccess();
    void onRateLimited();

  private:
    int limit_;
    double window_;
    // Answers to wait for before the next halving counts.
    int quiet_ = 0;
};

}  // namespace tavrin::batch
