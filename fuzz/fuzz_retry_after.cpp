// Retry-After as the batch runner reads it: delta-seconds and the three
// HTTP date forms. Whatever it accepts is a wait from 0 to the longest; a
// later clock never waits longer, nor less than the time that passed less;
// a date written in each form from a fuzzed instant reads back as the time
// to it, and delta-seconds as their number.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "batch/policy.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An instant in one of the three forms, written here from the calendar.
std::string httpDate(sys_seconds at, int form) {
    const sys_days day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss clock{at - day};
    const unsigned weekday = year_month_weekday{day}.weekday().c_encoding();
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month());
    const unsigned d = static_cast<unsigned>(ymd.day());
    const auto hour = static_cast<int>(clock.hours().count());
    const auto minute = static_cast<int>(clock.minutes().count());
    const auto second = static_cast<int>(clock.seconds().count());
    char text[64];
    switch (form) {
        case 0:
            std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday],
                          d, kMonths[m - 1], y, hour, minute, second);
            break;
        case 1:
            std::snprintf(text, sizeof text, "%s, %02u-%s-%02d %02d:%02d:%02d GMT",
                          kLongDays[weekday], d, kMonths[m - 1], y % 100, hour, minute, second);
            break;
        default:
            std::snprintf(text, sizeof text, "%s %s %2u %02d:%02d:%02d %04d", kDays[weekday],
                          kMonths[m - 1], d, hour, minute, second, y);
            break;
    }
    return text;
}

int yearOf(system_clock::time_point t) {
    return static_cast<int>(year_month_day{floor<days>(t)}.year());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Dates from 1970 to the end of 9999, where every form can still be
    // written; the clock within what it holds (nanoseconds: up to 2262).
    constexpr std::int64_t kLast = 253402300799;
    constexpr std::int64_t kLastNow = 7258118400;  // 2200-01-01
    const sys_seconds now{seconds(in.ConsumeIntegralInRange<std::int64_t>(0, kLastNow))};
    const milliseconds later{in.ConsumeIntegralInRange<std::int64_t>(0, 86'400'000)};
    const std::int64_t target = in.ConsumeIntegralInRange<std::int64_t>(0, kLast);
    const int form = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string value = in.ConsumeRemainingBytesAsString();

    const auto first = batch::retryAfter(value, now);
    if (first) {
        fuzz::require(*first >= 0ms && *first <= batch::kLongestWait,
                      "a wait is from 0 to the longest");
    }
    // A two-digit year is read near the current one, so moving into another
    // year may read it in another century; within a year time only passes.
    if (yearOf(now) == yearOf(now + later)) {
        const auto second = batch::retryAfter(value, now + later);
        fuzz::require(first.has_value() == second.has_value(),
                      "whether a value reads does not depend on the clock within a year");
        if (first) {
            fuzz::require(*second <= *first, "a later clock never waits longer");
            fuzz::require(*first - *second <= later, "a wait shrinks at most by the time passed");
        }
    }
    // Delta-seconds: digits alone, blanks around them allowed.
    const std::string_view trimmed = [&] {
        std::string_view t = value;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        return t;
    }();
    if (!trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t expected = 0;
        for (char c : trimmed) expected = std::min<std::int64_t>(expected * 10 + (c - '0'), 3600);
        fuzz::require(first.has_value() && *first == milliseconds(expected * 1000),
                      "delta-seconds read as their number, cut at an hour");
    }

    // A date written from the calendar. The two-digit year only names a year
    // within fifty of the current one.
    sys_seconds at{seconds(target)};
    if (form == 1) {
        const std::int64_t span = 86400LL * 365 * 40;
        at = sys_seconds{seconds(std::clamp<std::int64_t>(
            now.time_since_epoch().count() + target % (2 * span) - span, 0, kLast))};
        if (std::abs(yearOf(at) - yearOf(now)) > 45) {
            return 0;
        }
    }
    const std::string date = httpDate(at, form);
    const auto read = batch::retryAfter(date, now);
    fuzz::require(read.has_value(), "a date written in an HTTP form reads");
    const milliseconds expected = std::clamp<milliseconds>(at - now, 0ms, batch::kLongestWait);
    fuzz::require(*read == expected, "a date reads as the time until it");
    return 0;
}
