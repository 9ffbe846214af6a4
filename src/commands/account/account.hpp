#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

void addAccountCommands(cli::Command& root);

}  // namespace tavrin::cmd
