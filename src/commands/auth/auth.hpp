#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

void addAuthCommands(cli::Command& root);

}  // namespace tavrin::cmd
