#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace tavrin::cmd {

// The whole command tree, in attachment order.
std::unique_ptr<cli::Command> buildRoot();

// Runs one command line (the program name first, then its arguments) and
// returns the process's exit status; what standard output still holds is
// left for platform::finishProcess.
int Execute(const std::vector<std::string>& argv);

}  // namespace tavrin::cmd
