#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// The manual pages of the account group and its own commands.
extern const cli::Manual kAccountGroupManual;
extern const cli::Manual kAccountCurrentManual;
extern const cli::Manual kAccountUseManual;

}  // namespace tavrin::cmd
