#include "batch/jobs.hpp"

#include "json/valid.hpp"
#include "platform/platform.hpp"

namespace tavrin::batch {

namespace {

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

Result<std::vector<Job>> readJobs(std::string_view text) {
    std::vector<Job> jobs;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (blank(line)) {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.size() > kLineLimit) {
            return fail(where + "longer than 64 KiB; nothing was sent");
        }
        if (!json::isValid(line)) {
            return fail(where + "not valid JSON; nothing was sent");
        }
        jobs.push_back(Job{number, line});
    }
    if (jobs.empty()) {
        return fail("the jobs file holds no request; nothing was sent");
    }
    return jobs;
}

std::string lineKey(std::string_view runId, std::size_t line, std::string_view body) {
    // The length of each part goes in first, so no two inputs hash alike by
    // moving bytes from one part to the next.
    std::string material = std::to_string(runId.size()) + ":" + std::string(runId) + ":" +
                           std::to_string(line) + ":" + std::to_string(body.size()) + ":";
    material += body;
    return "tb-" + platform::sha256Hex(material);
}

}  // namespace tavrin::batch
