#pragma once

#include "cli/command.hpp"

namespace tavrin::cmd {

// The manual pages of the requests group and its own commands.
extern const cli::Manual kRequestsGroupManual;
extern const cli::Manual kSubmitManual;
extern const cli::Manual kTranscribeManual;
extern const cli::Manual kDownloadManual;
extern const cli::Manual kWaitManual;

}  // namespace tavrin::cmd
