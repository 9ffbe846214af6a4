#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// The manual page of gpu connect.
extern const cli::Manual kConnectManual;

}  // namespace tavrin::cmd
