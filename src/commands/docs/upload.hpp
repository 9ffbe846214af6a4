#pragma once

#include <memory>

#include "cli/command.hpp"

namespace tavrin::cmd {

// `upload SERVICE_ID --file F` of the docs group: one document of at most
// 32 MiB as a multipart upload; prints the answer.
std::unique_ptr<cli::Command> docsUploadCommand();

}  // namespace tavrin::cmd
