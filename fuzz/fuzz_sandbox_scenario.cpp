// The sandbox's scenario reader and its route patterns. The input is a
// scenario file (read through the file, as the sandbox reads it); its first
// line is also tried as a route. A pattern that reads is written back to the
// same pattern and matches a path made from it; a scenario that reads gives
// decisions within its rules' bounds.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "scenario.hpp"

namespace {

using namespace tavrin;

std::string joined(const sandbox::RoutePattern& p) {
    std::string out = p.method.empty() ? "* " : p.method + " ";
    for (const std::string& segment : p.segments) out += "/" + segment;
    return out;
}

// A path the pattern must match: each * one segment, ** two.
std::string pathOf(const sandbox::RoutePattern& p) {
    std::string out;
    for (const std::string& segment : p.segments) {
        out += segment == "*" ? "/x" : segment == "**" ? "/a/b" : "/" + segment;
    }
    return out;
}

void checkPattern(const sandbox::RoutePattern& p) {
    fuzz::require(!p.segments.empty(), "a pattern has a segment");
    auto again = sandbox::parseRoute(joined(p));
    fuzz::require(again.has_value() && again->method == p.method && again->segments == p.segments,
                  "a pattern written back reads the same");
    const std::string method = p.method.empty() ? "GET" : p.method;
    fuzz::require(p.matches(method, pathOf(p)), "a pattern matches a path made from it");
    fuzz::require(!p.matches(method, pathOf(p) + (p.segments.back() == "**" ? "" : "/extra")) ||
                      p.segments.back() == "**",
                  "a pattern without ** matches no longer path");
    fuzz::require(!p.matches(method, "relative"), "a path without / matches nothing");
}

// The file the sandbox reads, one per process (a forked run has several),
// removed when the process ends.
struct ScratchFile {
    std::string path = "/tmp/fuzz_sandbox_scenario." + std::to_string(::getpid()) + ".yaml";
    ~ScratchFile() { std::remove(path.c_str()); }
};

const std::string& scratchFile() {
    static const ScratchFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const std::string_view firstLine = text.substr(0, text.find('\n'));
    if (auto route = sandbox::parseRoute(firstLine)) {
        checkPattern(*route);
        for (std::string_view method : {"GET", "POST", "DELETE"}) {
            (void)route->matches(method, text);
        }
    }

    std::FILE* file = std::fopen(scratchFile().c_str(), "wb");
    fuzz::require(file != nullptr, "the scratch file opens");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    auto scenario = sandbox::loadScenario(scratchFile());
    if (!scenario) {
        fuzz::require(scenario.error().starts_with(scratchFile() + ": ") ||
                          scenario.error().starts_with(scratchFile() + ":"),
                      "an error names the file");
        return 0;
    }
    double latest = 0;
    std::vector<std::string> paths;
    for (const sandbox::Rule& rule : scenario->rules) {
        latest += rule.latency ? rule.latency->second : 0;
        if (rule.route) {
            checkPattern(*rule.route);
            paths.push_back(pathOf(*rule.route));
        }
        double shares = 0;
        for (const sandbox::Fault& f : rule.faults) {
            fuzz::require(f.share >= 0 && f.share <= 1, "a share is from 0 to 1");
            shares += f.share;
            (void)sandbox::describe(f);
        }
        fuzz::require(shares <= 1 + 1e-9, "a rule's shares add up to 1 at most");
    }
    paths.push_back("/api/v1/accounts");
    sandbox::Director director(*scenario, scenario->seed.value_or(7));
    double elapsed = 0;
    for (int i = 0; i < 12; ++i) {
        const std::string& path = paths[static_cast<std::size_t>(i) % paths.size()];
        const sandbox::Decision d = director.decide(i % 2 ? "POST" : "GET", path, elapsed);
        fuzz::require(d.latency >= 0 && d.latency <= latest + 1e-9, "latency within the rules'");
        if (d.retryAfter) {
            fuzz::require(*d.retryAfter >= 1 && *d.retryAfter <= 3600,
                          "Retry-After from a second to an hour");
        }
        elapsed += 0.25 * i;
    }
    return 0;
}
