#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/platform.hpp"

// The files of a long run that must outlive a crash: a journal appended to
// and read back by offset, an input read again by offset, results replaced
// whole, and the private directory that holds them. Errors are "op path:
// reason" in the system's words.
namespace tavrin::platform {

// Makes a directory that only its owner may use; one already there is
// fine. "mkdir DIR: reason".
Status makePrivateDirectory(const std::string& dir);

enum class FileAccess {
    Read,    // an existing file
    Append,  // read, and written at its end only; made owner-only when missing
};
// "open PATH: reason".
Result<UniqueFd> openFile(const std::string& path, FileAccess access);

// Whether the open file is a regular one, the only kind whose bytes stay
// where they were read; "open PATH: reason" when it cannot be told.
Result<bool> isRegularFile(const UniqueFd& file, const std::string& path);

// One read from the current position: the bytes read into `into`, 0 at the
// end of the file. "read PATH: reason".
Result<std::size_t> readSome(const UniqueFd& file, std::span<char> into, std::string_view path);

// Exactly `size` bytes from `offset`, whatever the position; a file that
// ends before is an error too. The position afterwards is not to be relied
// on (appends still go to the end). "read PATH: reason".
Result<std::string> readAt(const UniqueFd& file, std::uint64_t offset, std::size_t size,
                           std::string_view path);

// Cuts the file to `size` bytes. "truncate PATH: reason".
Status truncateFile(const UniqueFd& file, std::uint64_t size, std::string_view path);

// What was written to the file is on the disk. "sync PATH: reason".
Status syncFile(const UniqueFd& file, std::string_view path);

// A name made in the directory is on the disk too. "sync DIR: reason".
// Nothing to do on Windows, whose file system keeps names in its own log.
Status syncDirectory(const std::string& dir);

// Replaces `target` whole, or not at all: written to TARGET.partial
// (owner-only, emptied first), which commit puts on the disk and renames
// over the target. Errors: "open TARGET.partial: reason", "write
// TARGET.partial: reason", "rename TARGET: reason". One not committed
// leaves its partial file, which the next one empties.
class ReplacementFile {
  public:
    static Result<ReplacementFile> create(const std::string& target);

    Status write(std::string_view data);
    Status commit();

  private:
    ReplacementFile(UniqueFd fd, std::string target)
        : fd_(std::move(fd)), target_(std::move(target)), temp_(target_ + ".partial") {}
    UniqueFd fd_;
    std::string target_;
    std::string temp_;
};

}  // namespace tavrin::platform
