#pragma once

#include <string_view>

#include "cli/command.hpp"

namespace tavrin::cmd {

// The manual of tavrin-ctl(1) itself: the walk from a key to a first
// request, the environment, the files and the exit status.
extern const cli::Manual kRootManual;
extern const cli::Manual kVersionManual;

// tavrin-sandbox(1), which has no command tree: its synopsis and manual.
extern const std::string_view kSandboxSynopsis;
extern const cli::Manual kSandboxManual;

}  // namespace tavrin::cmd
