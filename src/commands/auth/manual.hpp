#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// The manual pages of the auth group and its own commands.
extern const cli::Manual kAuthGroupManual;
extern const cli::Manual kAuthLoginManual;
extern const cli::Manual kAuthLogoutManual;

}  // namespace tavrin::cmd
