#pragma once

#include <memory>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// `upload SERVICE_ID --file F` of the docs group: one document of at most
// 32 MiB as a multipart upload; prints the answer.
std::unique_ptr<cli::Command> docsUploadCommand(const Deps& deps);

}  // namespace tavrin::cmd
