#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// When to try a request again and how fast to send: the rules of a runner
// that faces rate limits and faults, apart from any clock or socket.
namespace tavrin::batch {

using Millis = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The longest wait a service is taken at its word for.
inline constexpr Millis kLongestWait{3'600'000};

// Retry-After as delta-seconds or an HTTP date (the IMF form, and the
// obsolete RFC 850 and asctime forms), the date measured from `now`. A past
// date means at once; anything longer than kLongestWait is cut to it;
// anything unreadable is none.
std::optional<Millis> retryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// What an answer means for the request that got it. `status` 0: no answer
// came (connection failure, cut-off body).
enum class Verdict {
    Done,   // a 2xx answer
    Retry,  // 429, 503 or no answer: the same request again, later
    Fatal,  // authentication or access: no request can succeed
    Final,  // any other refusal: this line ends with it
};
Verdict judge(long status);

// A 429, or a 503 that says when to come back: the service is pacing us.
// Neither spends a line's attempts; only a fault does.
bool backpressure(long status, bool saidWhen);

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

// Why a route is held back.
enum class PauseCause : std::uint8_t {
    None,
    RateLimit,    // 429
    Unavailable,  // 503
    Failures,     // no answer: dropped, reset, cut off
};

// The pace of one route (submissions, or polls and downloads), shared by
// every line that goes that way. A pause holds the whole route until the
// service's time or a backoff that doubles with each failure in a row. A
// rate limit also sets a rate of sending: half of what was being sent, then
// growing back slowly with each success (additive increase, multiplicative
// decrease, on the rate rather than on the number in flight), so a steady
// limit is met near its rate with few refusals.
class RoutePace {
  public:
    static constexpr double kSlowest = 0.1;  // requests a second, at worst
    // Once the rate grows past this, the service is taken to have no limit.
    static constexpr double kFastest = 1000;
    // Per second of successes the rate grows by the larger of these.
    static constexpr double kGrowth = 0.1;
    static constexpr double kGrowthShare = 0.05;

    // When the next request may leave.
    TimePoint nextSend() const;
    bool open(TimePoint now) const { return now >= nextSend(); }
    void onSent(TimePoint now);
    void onSuccess();
    // A 429 or a 503 (`unavailable`) with or without the service's word,
    // for a request sent at `sentAt`. Answers to requests sent before the
    // last cut were sent under the old pace: only the service's word still
    // extends the pause; they neither cut again nor count as another
    // failure in a row. The refusal of the first request after a pause
    // does not cut the rate again either: it only finds the pause not over.
    void onPushedBack(TimePoint now, TimePoint sentAt, std::optional<Millis> serviceSaid,
                      double unit, bool unavailable);
    // No answer at all: a backoff pause, no cut in the rate.
    void onFailure(TimePoint now, TimePoint sentAt, double unit);

    // None: no rate learned, only the window of requests in flight holds.
    std::optional<double> rate() const { return rate_; }
    TimePoint pausedUntil() const { return pausedUntil_; }
    PauseCause cause() const { return cause_; }

  private:
    void pause(TimePoint now, TimePoint until, PauseCause cause);
    // Requests a second sent lately, from the latest sending times.
    double sentRate(TimePoint now) const;

    std::optional<double> rate_;
    TimePoint pausedUntil_{};
    PauseCause cause_ = PauseCause::None;
    TimePoint lastSent_{};
    TimePoint lastCut_{};
    std::optional<TimePoint> probe_;  // the first sent after the latest pause
    int failures_ = 0;                // in a row, for the backoff
    // The latest sending times, a ring.
    std::array<TimePoint, 32> sent_{};
    std::size_t sentCount_ = 0;
};

// What the status line shows of a route that is held back or paced.
struct RouteNote {
    PauseCause cause = PauseCause::None;
    long long secondsLeft = 0;  // of the pause
    std::optional<double> rate;
};

// What the status line is made from.
struct Progress {
    std::size_t lines = 0;
    std::size_t accepted = 0;  // lines the service named an operation for
    std::size_t running = 0;
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    std::size_t rejected = 0;  // refused on submission: shown only when some are
    std::size_t finishedThisRun = 0;
    std::size_t openAtStart = 0;  // lines not ended when this run began
    double seconds = 0;           // since the run began
    double finishingSeconds = 0;  // since the first line ended in this run
    bool submissionsLeft = false;
    RouteNote submissions;
    RouteNote polls;
};

// "12/50 submitted, 3 running, 9 succeeded, 0 failed, 1.9/s, about 20s left;
// service rate limit: next submission in 12s". The time left appears only
// once at least 10 lines and 5% of those open at the start have ended in
// this run, over at least 5 seconds, and never while submissions are held.
std::string progressText(const Progress& p);

// How a run that stops early describes what it leaves: the operations still
// running and the lines the service has not accepted, each named only when
// there are some.
std::string unfinishedText(std::string_view why, std::size_t running, std::size_t pending);

// "2026-12-18 15:04:05 UTC", for announcing when a long wait ends.
std::string wallClockText(std::chrono::system_clock::time_point when);

}  // namespace tavrin::batch
