#pragma once

#include <string_view>

#include "cli/command.hpp"
#include "commands/kit/endpoint.hpp"

namespace tavrin::cmd {

// The manual page text and examples of a plain API command, or null.
const cli::Manual* endpointManual(const Endpoint& endpoint);
// Those of a group of the tree, by its name ("projects"), or null.
const cli::Manual* groupManual(std::string_view group);

}  // namespace tavrin::cmd
