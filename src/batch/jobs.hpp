#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

// The input of a batch: one JSON request body per line, checked whole before
// anything is sent.
namespace tavrin::batch {

// A line longer than this is refused, as the service would refuse its body.
inline constexpr std::size_t kLineLimit = 64 * 1024;

struct Job {
    std::size_t line = 0;   // 1-based, counting blank lines too
    std::string_view body;  // views the text handed to readJobs
};

// The non-blank lines of `text`, each valid JSON of at most kLineLimit bytes
// (a trailing carriage return is not part of it). The first bad line fails
// the whole input with its number, so nothing is sent.
Result<std::vector<Job>> readJobs(std::string_view text);

// The idempotency key of a line: fixed by the run's identifier, the line's
// number and its content, and acceptable to the service (letters, digits
// and hyphens, 67 characters).
std::string lineKey(std::string_view runId, std::size_t line, std::string_view body);

}  // namespace tavrin::batch
