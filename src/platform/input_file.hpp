#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace tavrin::platform {

// A local file opened for reading, closed when the object goes. Errors are
// "op path: reason" in the system's words.
class InputFile {
  public:
    static Result<InputFile> open(const std::string& path);

    // The size the file system reports for the open file, before any read.
    Result<std::uint64_t> size() const;

    // Reads from the current position into the end of `out` until the end
    // of the file or until `limit` bytes were added, straight into its
    // storage (reserve it first to avoid a copy). Returns the bytes added.
    Result<std::size_t> appendTo(std::string& out, std::size_t limit);

  private:
    InputFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::string path_;
};

}  // namespace tavrin::platform
