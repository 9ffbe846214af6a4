#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// The managed operations group.
void addRequestCommands(cli::Command& root);

}  // namespace tavrin::cmd
