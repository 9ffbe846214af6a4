#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `requests submit`: a JSON request from a file, with an idempotency key.
std::unique_ptr<cli::Command> submitCommand(const Deps& deps);
// `requests transcribe`: an audio file as a multipart upload.
std::unique_ptr<cli::Command> transcribeCommand(const Deps& deps);

}  // namespace tavrin::cmd
