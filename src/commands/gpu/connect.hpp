#pragma once

#include <memory>

#include "cli/command.hpp"

namespace tavrin::cmd {

// `connect ID` of the gpu group: fetches the rental, checks it with sshArgs
// and starts the local ssh with those six arguments, or prints them.
std::unique_ptr<cli::Command> gpuConnectCommand();

}  // namespace tavrin::cmd
