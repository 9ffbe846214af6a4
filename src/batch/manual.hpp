#pragma once

#include "cli/command.hpp"

namespace tavrin::batch {

// The manual pages of tavrin-batch and its two commands.
extern const cli::Manual kBatchManual;
extern const cli::Manual kRunManual;
extern const cli::Manual kStatusManual;

}  // namespace tavrin::batch
