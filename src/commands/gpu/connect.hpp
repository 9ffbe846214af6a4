#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `connect ID` of the gpu group: fetches the rental, checks it with sshArgs
// and starts the local ssh with those six arguments, or prints them.
std::unique_ptr<cli::Command> gpuConnectCommand(const Deps& deps);

}  // namespace tavrin::cmd
