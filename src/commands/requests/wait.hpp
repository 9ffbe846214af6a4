#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `requests wait ID`: polls an operation until it ends or the limit passes.
std::unique_ptr<cli::Command> waitCommand(const Deps& deps);

}  // namespace tavrin::cmd
