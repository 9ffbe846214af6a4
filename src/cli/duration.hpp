#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::cli {

// Durations as flags take them and help tables show them, such as 1h30m0s.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace tavrin::cli
