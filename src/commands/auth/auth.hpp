#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `auth login --token-stdin`: verifies the key read from standard input
// with the service, then saves it.
std::unique_ptr<cli::Command> authLoginCommand(const Deps& deps);
// `auth logout`: saves the key empty.
std::unique_ptr<cli::Command> authLogoutCommand(const Deps& deps);

}  // namespace tavrin::cmd
