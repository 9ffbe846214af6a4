#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `version`: the build's version, commit and date; it uses nothing else.
std::unique_ptr<cli::Command> versionCommand(const Deps&);

}  // namespace tavrin::cmd
