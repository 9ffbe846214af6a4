#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// Attaches accounts and the resource, gpu, billing, models and docs groups.
void addCatalogue(cli::Command& root);

// A group: no run operation, shows its help.
std::unique_ptr<cli::Command> group(std::string use, std::string shortText,
                                    std::vector<std::string> aliases = {});

}  // namespace tavrin::cmd
