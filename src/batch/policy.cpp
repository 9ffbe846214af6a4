#include "batch/policy.hpp"

#include <algorithm>

namespace tavrin::batch {

namespace {
constexpr std::int64_t kLongestWaitSeconds = 3600;
}

std::optional<Millis> retryAfter(std::string_view value) {
    if (value.empty() || value.size() > 12) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (c - '0');
    }
    return Millis(std::min(seconds, kLongestWaitSeconds) * 1000);
}

Verdict judge(long status) {
    if (status >= 200 && status <= 299) {
        return Verdict::Done;
    }
    if (status == 0 || status == 429 || status == 503) {
        return Verdict::Retry;
    }
    if (status == 401 || status == 403) {
        return Verdict::Fatal;
    }
    return Verdict::Final;
}

Millis RetryPolicy::delay(int attempts, std::optional<Millis> serviceSaid, double unit) {
    if (serviceSaid) {
        return *serviceSaid;
    }
    const int doublings = std::clamp(attempts - 1, 0, 16);
    const Millis ceiling = std::min(kCap, Millis(kFirst.count() << doublings));
    const double share = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
    return Millis(static_cast<std::int64_t>(static_cast<double>(ceiling.count()) * share));
}

ConcurrencyWindow::ConcurrencyWindow(int limit)
    : limit_(std::max(1, limit)), window_(static_cast<double>(limit_)) {}

void ConcurrencyWindow::onSuccess() {
    if (quiet_ > 0) {
        --quiet_;
    }
    window_ = std::min(static_cast<double>(limit_), window_ + 1.0 / window_);
}

void ConcurrencyWindow::onRateLimited() {
    if (quiet_ > 0) {
        --quiet_;
        return;
    }
    // Those still in flight were sent under the old window; their 429s say
    // nothing new.
    const int before = current();
    window_ = std::max(1.0, window_ / 2.0);
    quiet_ = before - 1;
}

}  // namespace tavrin::batch
