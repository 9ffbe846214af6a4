#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// The manual page of docs upload.
extern const cli::Manual kUploadManual;

}  // namespace tavrin::cmd
