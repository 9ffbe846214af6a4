#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "platform/input_file.hpp"

namespace tavrin::cmd {

// A local file a command takes as input (a request body, an audio file, a
// document), named by one of its options. Every command opens and reads its
// input this way; what it tells the user when the file is missing, cannot be
// read or is too large stays the command's own, so this only hands back what
// happened. Errors are "open PATH: reason", "stat PATH: reason" and
// "read PATH: reason".
class InputFile {
  public:
    // An empty path names no file: refused with `whenEmpty`.
    static Result<InputFile> open(const std::string& path, std::string_view whenEmpty);

    const std::string& path() const { return path_; }

    // The size the file system reports for the open file, before any read:
    // a file known to be too large is refused without reading it.
    Result<std::uint64_t> size() const { return file_.size(); }

    // What one read through a cap took.
    struct Read {
        std::size_t bytes = 0;
        bool overLimit = false;
    };
    // Reads the rest of the file onto the end of `out`, straight into its
    // storage, through a cap one byte above `limit`: a file over the limit
    // (also one that grew since its size was told, or that tells none) is
    // found without reading the rest of it.
    Result<Read> appendTo(std::string& out, std::size_t limit);

    // The rest of the file through the same cap: at most limit + 1 bytes.
    struct Contents {
        std::string bytes;
        bool overLimit = false;
    };
    Result<Contents> read(std::size_t limit);

  private:
    InputFile(platform::InputFile file, std::string path)
        : file_(std::move(file)), path_(std::move(path)) {}

    platform::InputFile file_;
    std::string path_;
};

}  // namespace tavrin::cmd
