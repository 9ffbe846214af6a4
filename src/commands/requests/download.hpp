#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `requests download ID`: saves a verified image result into a new file.
std::unique_ptr<cli::Command> downloadCommand(const Deps& deps);

}  // namespace tavrin::cmd
