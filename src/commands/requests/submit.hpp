#pragma once

#include <memory>

#include "cli/command.hpp"

namespace tavrin::cmd {

// `requests submit`: a JSON request from a file, with an idempotency key.
std::unique_ptr<cli::Command> submitCommand();
// `requests transcribe`: an audio file as a multipart upload.
std::unique_ptr<cli::Command> transcribeCommand();

}  // namespace tavrin::cmd
