#pragma once

// Scenarios: the faults and timings of a real service, read from a file and
// decided per request. What a rule says is applied by the server (main.cpp);
// this unit only reads the file and decides, so the decisions replay from a
// seed.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

enum class FaultKind { Status, Drop, Reset, Truncate, StallHeaders, StallBody };

struct Fault {
    FaultKind kind = FaultKind::Status;
    double share = 0;    // of the requests the rule sees, 0 to 1
    int status = 503;    // Status
    double seconds = 0;  // StallHeaders, StallBody
};

struct RoutePattern {
    std::string method;                 // empty: any
    std::vector<std::string> segments;  // "*" one segment; "**" last, the rest
    bool matches(std::string_view method, std::string_view path) const;
};

struct RateLimit {
    double perSecond = 0;
    double burst = 1;
};

struct Rule {
    std::optional<RoutePattern> route;  // none: every route
    double from = 0;                    // seconds after start
    std::optional<double> lasts;        // none: until the sandbox stops
    std::optional<RateLimit> rateLimit;
    std::optional<std::pair<double, double>> latency;  // uniform between the two
    std::vector<Fault> faults;
};

struct Scenario {
    std::optional<std::uint64_t> seed;
    std::vector<Rule> rules;
};

// Reads a scenario in YAML or JSON (JSON being YAML's flow form). Errors
// read "FILE:LINE: what is wrong", without the line when there is none.
std::expected<Scenario, std::string> loadScenario(const std::string& file);

// Reads "/api/v1/x/*" or "POST /api/v1/x/*"; the error says what is wrong.
std::expected<RoutePattern, std::string> parseRoute(std::string_view text);

// What happens to one request.
struct Decision {
    double latency = 0;             // seconds before anything else
    std::optional<int> retryAfter;  // rate limited: answer 429 with this
    std::optional<Fault> fault;     // otherwise, at most one fault
};

// A string such as "status 503", "drop" or "stall_body 2s" for the log.
std::string describe(const Fault& fault);

class Director {
  public:
    Director(Scenario scenario, std::uint64_t seed);

    // Thread-safe. Draws are taken in request order, one per rule the
    // request meets, so one sequence of requests meets the same faults on
    // every run with the same seed.
    Decision decide(std::string_view method, std::string_view path, double elapsed);

  private:
    struct Bucket {
        double tokens = 0;
        double at = -1;
    };
    std::mutex mutex_;
    Scenario scenario_;
    std::vector<Bucket> buckets_;
    std::mt19937_64 random_;
};

}  // namespace sandbox
