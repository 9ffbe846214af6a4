#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

void addVersionCommand(cli::Command& root);

}  // namespace tavrin::cmd
