#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// The whole command tree, in attachment order; its commands use what deps
// hands them.
std::unique_ptr<cli::Command> buildRoot(const Deps& deps);

}  // namespace tavrin::cmd
