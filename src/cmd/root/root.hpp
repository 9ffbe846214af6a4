#pragma once

#include <memory>

#include "cli/command.hpp"

namespace tavrin::cmd {

// The whole command tree, in attachment order.
std::unique_ptr<cli::Command> buildRoot();

// Runs one command line and returns the process's exit status.
int Execute(int argc, char** argv);

}  // namespace tavrin::cmd
