#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace tavrin::cmd {

// Turns the positional arguments into a path below the API prefix.
using PathBuilder = std::function<std::string(const std::vector<std::string>&)>;

// Always the same path, whatever the arguments.
PathBuilder fixed(std::string path);

// Each "{}" in the pattern takes the next argument, escaped as one segment:
// segments("gpu/instances/{}/actions/{}").
PathBuilder segments(std::string pattern);

// A command that sends one request to one endpoint and prints the answer.
std::unique_ptr<cli::Command> endpointCommand(std::string use, std::string shortText,
                                              std::string method, PathBuilder path, int argCount,
                                              bool takesBody);

// The one-line report of a dry run.
std::string dryRunReport(std::string_view method, std::string_view path);

}  // namespace tavrin::cmd
