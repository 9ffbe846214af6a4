#pragma once

#include "cli/command.hpp"

namespace tavrin::batch {

// The manual pages of tavrin-batch and its commands.
extern const cli::Manual kBatchManual;
extern const cli::Manual kRunManual;
extern const cli::Manual kStatusManual;
extern const cli::Manual kVersionManual;

}  // namespace tavrin::batch
