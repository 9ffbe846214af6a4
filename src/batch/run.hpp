#pragma once

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "batch/jobs.hpp"
#include "batch/journal.hpp"
#include "core/error.hpp"

namespace tavrin::batch {

// How a run ends, as the process's exit status.
enum class Ending {
    AllSucceeded = 0,
    CouldNotRun = 1,
    SomeFailed = 2,  // every line is final, not all succeeded
    Unfinished = 3,  // deadline, interruption or retries spent: run again
};

// The run's sense of time, handed in so a test can drive a run without
// waiting: the steady time the loop schedules by, the calendar's (an HTTP
// date in Retry-After, the end of a long wait as announced), and a sleep.
// The client's wait(until) takes the steady time of this clock.
class RunClock {
  public:
    virtual ~RunClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual std::chrono::system_clock::time_point wallNow() = 0;
    virtual void sleepUntil(std::chrono::steady_clock::time_point when) = 0;
};
// The process's own clocks.
RunClock& realClock();

struct RunSettings {
    std::string dir;
    int parallel = 1;  // the --parallel flag holds the default; at least one in flight
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool download = false;
    // Set from a signal handler: send nothing new, collect what is in flight.
    const std::atomic<bool>* stop = nullptr;
    // Null: realClock().
    RunClock* clock = nullptr;
};

struct RunReport {
    Ending ending = Ending::AllSucceeded;
    std::string message;  // why it could not run, or what to do next
    Counts counts;
};

// Takes every job of the run to its end, or as far as the deadline allows,
// sending through `client` with the journal as its memory. Progress goes to
// `err` on a terminal; errors of single lines always do.
RunReport runJobs(const JobsFile& jobs, const RunHeader& header, Journal& journal,
                  const RunSettings& settings, api::ApiClient& client, std::ostream& err);

}  // namespace tavrin::batch
