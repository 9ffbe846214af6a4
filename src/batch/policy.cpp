/*
 * Decides when a request may be sent or tried again, and puts the state of a run into words. A
 * Retry-After value becomes a wait in retryAfter, which a caller can hand to
 * RoutePace::onPushedBack; there it sets a pause and may cut the rate, and nextSend turns both
 * into the earliest time for the next request. RoutePace learns from what it is told, so onSent
 * has to be called for each request as it goes out, and onSuccess, onPushedBack or onFailure as
 * its outcome is known. Nothing here reads a clock or sleeps: times and the random share come in
 * as arguments.
 */
#include "batch/policy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/status_line.hpp"

namespace tavrin::batch {

namespace {

using namespace std::chrono_literals;

// Reads an HTTP date a piece at a time; any surprise makes it unreadable.
class DateCursor {
  public:
    // Keeps a view, not a copy, so the text has to outlive the cursor.
    explicit DateCursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }
    // Moves on only when the character matches, so a caller can try one form and, on false,
    // another from the same place.
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Matches a prefix only: "GMTX" passes here and is refused by the atEnd check that closes
    // readDate.
    bool takeWord(std::string_view word) {
        if (text_.substr(at_).starts_with(word)) {
            at_ += word.size();
            return true;
        }
        return false;
    }
    void skipSpaces() {
        while (take(' ')) {
        }
    }
    // Letters up to the next non-letter.
    std::string_view letters() {
        // The result may be empty; the name tables hold no empty entry, so a missing name is
        // refused there.
        const std::size_t from = at_;
        while (at_ < text_.size() && ((text_[at_] >= 'A' && text_[at_] <= 'Z') ||
                                      (text_[at_] >= 'a' && text_[at_] <= 'z'))) {
            ++at_;
        }
        return text_.substr(from, at_ - from);
    }
    // Exactly `count` digits.
    std::optional<int> digits(int count) {
        // On failure the digits already read stay consumed, which is harmless because readDate
        // gives up on the whole date. Callers ask for at most four digits, so the value cannot
        // overflow.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text_[at_++] - '0');
        }
        return value;
    }

  private:
    std::string_view text_;
    // Stays at or below the text's size, which keeps substr from throwing.
    std::size_t at_ = 0;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// In calendar order, because monthOf takes the month's number from the position: "Nov" is at index
// 10 and gives 11.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<unsigned> monthOf(std::string_view word) {
    const auto it = std::find(kMonths.begin(), kMonths.end(), word);
    if (it == kMonths.end()) {
        return std::nullopt;
    }
    return static_cast<unsigned>(it - kMonths.begin()) + 1;
}

// The fields as written in the text. Whether the day exists in its month is checked later, by
// untilDate.
struct DateParts {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool readClock(DateCursor& c, DateParts& d) {
    const auto hour = c.digits(2);
    if (!hour || !c.take(':')) return false;
    const auto minute = c.digits(2);
    if (!minute || !c.take(':')) return false;
    const auto second = c.digits(2);
    if (!second) return false;
    d.hour = *hour;
    d.minute = *minute;
    d.second = *second;
    // A second of 60 is let through for leap seconds; untilDate brings it down to 59.
    return d.hour <= 23 && d.minute <= 59 && d.second <= 60;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37 GMT" (the
// two-digit year as the most recent past year that ends so, unless it is at
// most 50 years ahead), or "Sun Nov  6 08:49:37 1994".
std::optional<DateParts> readDate(std::string_view text, int thisYear) {
    DateCursor c(text);
    DateParts d;
    const std::string_view weekday = c.letters();
    // The comma tells the forms apart. With it, the length of the weekday's name then picks the
    // separators and the width of the year. The weekday has to be a known name but is not compared
    // with the date.
    if (c.take(',')) {
        const bool longForm = oneOf(weekday, kLongDays);
        if (!longForm && !oneOf(weekday, kDays)) return std::nullopt;
        if (!c.take(' ')) return std::nullopt;
        const auto day = c.digits(2);
        if (!day || !c.take(longForm ? '-' : ' ')) return std::nullopt;
        const auto month = monthOf(c.letters());
        if (!month || !c.take(longForm ? '-' : ' ')) return std::nullopt;
        const auto year = c.digits(longForm ? 2 : 4);
        if (!year || !c.take(' ') || !readClock(c, d) || !c.take(' ') || !c.takeWord("GMT")) {
            return std::nullopt;
        }
        d.day = static_cast<unsigned>(*day);
        d.month = *month;
        d.year = *year;
        if (longForm) {
            // Starts in the current century. In 2026, "94" gives 2094, which is beyond 2076, so it
            // becomes 1994, while "30" stays 2030. In 2060, "05" gives 2005, and since 2105 is
            // within 2110 it becomes 2105.
            d.year += thisYear - thisYear % 100;
            // From the second half of a century, the next one's early years
            // are near enough to be meant.
            if (d.year > thisYear + 50) {
                d.year -= 100;
            } else if (d.year + 100 <= thisYear + 50) {
                d.year += 100;
            }
        }
    } else {
        if (!oneOf(weekday, kDays) || !c.take(' ')) return std::nullopt;
        const auto month = monthOf(c.letters());
        if (!month || !c.take(' ')) return std::nullopt;
        // The day is two wide, a single digit padded with a space.
        std::optional<int> day;
        // The separator is already taken, so a second space means a padded day: "Nov  6" reads one
        // digit here and "Nov 16" reads two below.
        if (c.take(' ')) {
            day = c.digits(1);
        } else {
            day = c.digits(2);
        }
        if (!day || !c.take(' ') || !readClock(c, d) || !c.take(' ')) return std::nullopt;
        const auto year = c.digits(4);
        if (!year) return std::nullopt;
        d.day = static_cast<unsigned>(*day);
        d.month = *month;
        d.year = *year;
    }
    // Text left over makes the whole date unreadable rather than half believed.
    if (!c.atEnd()) return std::nullopt;
    return d;
}

std::optional<Millis> untilDate(std::string_view text, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Today's date is needed only for its year, which settles a two-digit one.
    const year_month_day today{floor<days>(now)};
    const auto parts = readDate(text, static_cast<int>(today.year()));
    if (!parts) {
        return std::nullopt;
    }
    const year_month_day date{year(parts->year), month(parts->month), day(parts->day)};
    // Refuses days that do not exist, such as 31 February or day 0, before the date is turned into
    // a point in time.
    if (!date.ok()) {
        return std::nullopt;
    }
    // A leap second is taken as the second before it.
    const sys_seconds at = sys_days(date) + hours(parts->hour) + minutes(parts->minute) +
                           seconds(std::min(parts->second, 59));
    // In milliseconds, not the clock's nanoseconds, which end in 2262: a
    // date up to 9999 still reads as the longest wait. `at` is whole
    // seconds, so this is the time to it rounded up.
    const milliseconds left = at - floor<milliseconds>(now);
    // A date already past gives a wait of zero, not a negative one.
    return std::clamp<Millis>(left, 0ms, kLongestWait);
}

}  // namespace

std::optional<Millis> retryAfter(std::string_view value,
                                 std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    // The first character picks the form: each date form begins with a weekday, so what starts
    // with a digit must be seconds. "-5" goes to the date reader and fails there for want of a
    // weekday.
    if (value.front() < '0' || value.front() > '9') {
        return untilDate(value, now);
    }
    // Capping at every digit also keeps the multiplication by ten from overflowing. With a longest
    // wait of 3600 seconds, "99999" runs through 9, 99 and 999, then stays at 3600.
    const std::int64_t longest = kLongestWait.count() / 1000;
    std::int64_t seconds = 0;
    for (char c : value) {
        // One stray character spoils the value: "1.5" is unreadable, not 1.
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Any number of digits: past the longest wait it no longer matters.
        seconds = std::min(seconds * 10 + (c - '0'), longest);
    }
    return Millis(seconds * 1000);
}

Verdict judge(long status) {
    if (status >= 200 && status <= 299) {
        return Verdict::Done;
    }
    // 0 is no status an HTTP answer can carry; it is tried again just as 429 and 503 are.
    if (status == 0 || status == 429 || status == 503) {
        return Verdict::Retry;
    }
    // These two concern the credentials rather than the line that was sent, so they are kept apart
    // from a refusal of one line.
    if (status == 401 || status == 403) {
        return Verdict::Fatal;
    }
    // Everything else ends here, so 404 and 500 alike are Final.
    return Verdict::Final;
}

// A 503 counts as the service asking for less only when it came with a time; without one it is
// treated as a fault. onPushedBack draws the same line before it cuts the rate.
bool backpressure(long status, bool saidWhen) {
    return status == 429 || (status == 503 && saidWhen);
}

Millis RetryPolicy::delay(int attempts, std::optional<Millis> serviceSaid, double unit) {
    // The service's own time is used as given, neither shortened nor spread.
    if (serviceSaid) {
        return *serviceSaid;
    }
    // The first attempt has no doubling, and an attempt count of 0 is treated like 1. The upper
    // bound keeps the shift small however many attempts there were.
    const int doublings = std::clamp(attempts - 1, 0, 16);
    const Millis ceiling = std::min(kCap, Millis(kFirst.count() << doublings));
    // The wait lies between half the ceiling and all of it, which spreads out clients that failed
    // together. A ceiling of 4000 ms with a unit of 0.5 gives a share of 0.75 and a wait of 3000
    // ms.
    const double share = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
    return Millis(static_cast<std::int64_t>(static_cast<double>(ceiling.count()) * share));
}

// The later of two limits: the end of the pause and, once a rate is set, one gap after the last
// request. At 4 per second the gap is 250 ms. A result in the past means the request may go now.
TimePoint RoutePace::nextSend() const {
    TimePoint next = pausedUntil_;
    if (rate_ && sentCount_ > 0) {
        const auto gap = std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::duration<double>(1.0 / *rate_));
        next = std::max(next, lastSent_ + gap);
    }
    return next;
}

void RoutePace::onSent(TimePoint now) {
    // Marks the first request sent once a pause is over. This has to be tested before lastSent_ is
    // overwritten. With a pause until second 10 and the last request at 7, one sent at 10 is the
    // probe and the next is not.
    if (sentCount_ > 0 && lastSent_ < pausedUntil_ && now >= pausedUntil_) {
        probe_ = now;
    }
    lastSent_ = now;
    // The ring overwrites its oldest time, while sentCount_ goes on counting past the ring's size.
    sent_[sentCount_ % sent_.size()] = now;
    ++sentCount_;
}

void RoutePace::onSuccess() {
    // The next failure starts again from the shortest backoff.
    failures_ = 0;
    if (!rate_) {
        return;
    }
    // A success every 1/rate seconds: the rate grows by the step each second.
    const double step = std::max(kGrowth, kGrowthShare * *rate_);
    // The step is per second, so each success adds its share: at 10 per second and a step of 1,
    // each adds 0.1, and ten of them make up the step.
    rate_ = *rate_ + step / *rate_;
    // Above the fastest rate the route is no longer spaced at all, until a later push back sets a
    // rate again.
    if (*rate_ > kFastest) {
        rate_.reset();
    }
}

// Measures how fast the route really sent over the last second. It gives onPushedBack something to
// halve when no rate is set yet.
double RoutePace::sentRate(TimePoint now) const {
    const std::size_t kept = std::min(sentCount_, sent_.size());
    std::size_t recent = 0;
    TimePoint oldest = now;
    for (std::size_t i = 0; i < kept; ++i) {
        if (now - sent_[i] <= 1s) {
            ++recent;
            oldest = std::min(oldest, sent_[i]);
        }
    }
    // When the whole ring fell within the second, it saw only part of it.
    const double span = recent == sent_.size()
                            ? std::max(std::chrono::duration<double>(now - oldest).count(), 1e-3)
                            : 1.0;
    // Counting at least one request keeps the rate above zero. If a ring of 32 was filled within
    // 0.25 seconds, the rate is 128 per second, not 32; the lower bound on the span avoids a
    // division by zero when all were sent at one instant.
    return static_cast<double>(std::max<std::size_t>(recent, 1)) / span;
}

void RoutePace::pause(TimePoint now, TimePoint until, PauseCause cause) {
    // The cause belongs to the pause that ends last. While a rate limit holds until second 30, a
    // failure asking for second 12 changes neither the cause nor the end.
    if (until > pausedUntil_ || pausedUntil_ <= now) {
        cause_ = cause;
    }
    pausedUntil_ = std::max(pausedUntil_, until);
}

void RoutePace::onPushedBack(TimePoint now, TimePoint sentAt, std::optional<Millis> serviceSaid,
                             double unit, bool unavailable) {
    // A request sent before the last cut says nothing about the pace after it. Without this, four
    // refusals from one burst would take 16 per second down to 1 instead of 8.
    if (sentAt < lastCut_) {
        // Only the service's own word still counts: the later time stands.
        if (serviceSaid) {
            pause(now, now + *serviceSaid,
                  unavailable ? PauseCause::Unavailable : PauseCause::RateLimit);
        }
        return;
    }
    lastCut_ = now;
    ++failures_;
    // The first request after a pause probes whether it is over; its
    // refusal says nothing of the rate. A 503 without a time is a fault.
    const bool probe = probe_ && sentAt == *probe_;
    if (!probe && (!unavailable || serviceSaid)) {
        // Halves the rate in force or, if there is none, the measured one: 24 per second becomes
        // 12.
        rate_ = std::max(kSlowest, 0.5 * (rate_ ? *rate_ : sentRate(now)));
    }
    // failures_ was raised above, so the first push back waits the shortest backoff and later ones
    // double it until a success resets the count.
    const Millis wait = RetryPolicy::delay(std::max(failures_, 1), serviceSaid, unit);
    pause(now, now + wait, unavailable ? PauseCause::Unavailable : PauseCause::RateLimit);
}

// Shares lastCut_ with onPushedBack, so a burst of failures counts once. The rate is left alone,
// since a missing answer does not say the pace was too high; only the pause grows.
void RoutePace::onFailure(TimePoint now, TimePoint sentAt, double unit) {
    if (sentAt < lastCut_) {
        return;
    }
    lastCut_ = now;
    ++failures_;
    pause(now, now + RetryPolicy::delay(std::max(failures_, 1), std::nullopt, unit),
          PauseCause::Failures);
}

namespace {

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A running pause is told before a pace, and an empty result means there is nothing to say. The
// noun is passed in the singular, because the pace text adds its own "s".
std::string routeText(const RouteNote& note, std::string_view what, bool showRate) {
    if (note.cause != PauseCause::None && note.secondsLeft > 0) {
        const std::string_view why = note.cause == PauseCause::RateLimit     ? "service rate limit"
                                     : note.cause == PauseCause::Unavailable ? "service unavailable"
                                                                             : "no answer";
        return std::string(why) + ": next " + std::string(what) + " in " +
               cli::elapsedText(note.secondsLeft);
    }
    if (showRate && note.rate) {
        std::array<char, 48> text{};
        std::snprintf(text.data(), text.size(), "%.1f/s", *note.rate);
        return "service rate limit: " + std::string(what) + "s paced at " + text.data();
    }
    return {};
}

}  // namespace

std::string progressText(const Progress& p) {
    // The average over the whole run, shown as it is; the time left is worked out from a different
    // span below.
    const double rate = p.seconds > 0 ? static_cast<double>(p.finishedThisRun) / p.seconds : 0;
    std::array<char, 32> rateText{};
    std::snprintf(rateText.data(), rateText.size(), "%.1f/s", rate);
    std::string text = std::to_string(p.accepted) + "/" + std::to_string(p.lines) + " submitted, " +
                       std::to_string(p.running) + " running, " + std::to_string(p.succeeded) +
                       " succeeded, " + std::to_string(p.failed) + " failed, " +
                       (p.rejected > 0 ? std::to_string(p.rejected) + " rejected, " : "") +
                       rateText.data();
    // Once no submissions are left, a pause or pace on their route holds nothing up and is not
    // mentioned.
    const std::string held = p.submissionsLeft ? routeText(p.submissions, "submission", true) : "";
    const bool paused = p.submissionsLeft && p.submissions.cause != PauseCause::None &&
                        p.submissions.secondsLeft > 0;
    // At least 10 lines, or 5 percent of those open at the start, rounded up: 1000 open lines need
    // 50, 201 need 11, and 100 still need 10.
    const std::size_t enough = std::max<std::size_t>(10, (p.openAtStart * 5 + 99) / 100);
    if (!paused && p.finishedThisRun >= enough && p.finishingSeconds >= 5) {
        // Measured from the first line that ended: a wait before it (a
        // storm of refusals, the first operations' own time) would say
        // nothing of the pace from here on.
        const double pace = static_cast<double>(p.finishedThisRun) / p.finishingSeconds;
        // Lines that have not ended, including those not yet sent. With 700 open and 200 finished
        // in 100 seconds, the pace is 2 per second and about 350 seconds are left.
        const std::size_t open = p.lines - p.succeeded - p.failed - p.rejected;
        text +=
            ", about " + cli::elapsedText(std::llround(static_cast<double>(open) / pace)) + " left";
    }
    if (!held.empty()) {
        text += "; " + held;
    }
    // Only a pause of the polls is told; a mere pace on them is left out.
    if (const std::string polls = routeText(p.polls, "poll", false); !polls.empty()) {
        text += "; " + polls;
    }
    return text;
}

// Expects at least one count above zero, as "with" is written before either is looked at. With 2
// running and 1 pending it reads "2 operations still running at the service and 1 line not yet
// accepted".
std::string unfinishedText(std::string_view why, std::size_t running, std::size_t pending) {
    std::string text(why);
    text += " with ";
    if (running > 0) {
        text += plural(running, "operation", "operations") + " still running at the service";
        if (pending > 0) {
            text += " and ";
        }
    }
    if (pending > 0) {
        text += plural(pending, "line", "lines") + " not yet accepted";
    }
    return text + "; run the same command again to continue";
}

std::string wallClockText(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Floors to whole seconds, then to days, and the difference is the time of day: 90061 seconds
    // after the epoch gives 1970-01-02 01:01:01 UTC. The casts below make the arguments match the
    // format, whatever types the library uses.
    const auto secs = floor<seconds>(when);
    const auto day = floor<days>(secs);
    const year_month_day date{day};
    const hh_mm_ss clock{secs - day};
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02u %02lld:%02lld:%02lld UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                  static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return text.data();
}

}  // namespace tavrin::batch
