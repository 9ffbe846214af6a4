#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `account current`: the account in effect.
std::unique_ptr<cli::Command> accountCurrentCommand(const Deps& deps);
// `account use ID`: keeps the account when the unfiltered listing holds it.
std::unique_ptr<cli::Command> accountUseCommand(const Deps& deps);

}  // namespace tavrin::cmd
