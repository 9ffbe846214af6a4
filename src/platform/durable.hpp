#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/platform.hpp"

// The files of a long run that must outlive a crash: a journal appended to
// and read back by offset, an input read again by offset, results replaced
// whole, and the private directory that holds them. Errors are "op path:
// reason" in the system's words.
namespace tavrin::platform {

// Makes a directory that only its owner may use; one already there is
// fine, but not a symbolic link to one (or anything else in its place):
// "mkdir DIR: reason", "DIR is a symbolic link; ...", "DIR is not a directory".
Status makePrivateDirectory(const std::string& dir);

// A folder of a run, held open from the moment it is checked: made privately
// when missing, and never taken through a symbolic link, so a link planted
// in its place (before the run or during it) receives nothing. Errors as
// makePrivateDirectory's.
class RunFolder {
  public:
    static Result<RunFolder> open(const std::string& path);

    const std::string& path() const { return path_; }
    // The names in it, without "." and "..". "read DIR: reason".
    Result<std::vector<std::string>> names() const;
    // A new owner-only file `name` holding `data`, whole or not at all: it is
    // written under a temporary name that starts with ".tavrin-ctl-" and then
    // given its own without replacing anything. False when the name is taken.
    // "writing DIR/NAME: reason".
    Result<bool> writeNew(std::string_view name, std::string_view data);
    // The regular file `name`, up to `limit` bytes, never through a link.
    // "read DIR/NAME: reason".
    Result<std::string> read(std::string_view name, std::size_t limit) const;
    // Removes the files whose names start with `prefix`; one that cannot go
    // stays, since remains only take space.
    void removeStartingWith(std::string_view prefix);

  private:
    friend class RunLock;
    RunFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// One run at a time in a run directory: the file "lock" in it, locked for as
// long as this is held (the system lets go when the process ends, however it
// ends) and holding the holder's process ID. "DIR is in use by another run
// (process N); ...".
class RunLock {
  public:
    static Result<RunLock> take(const RunFolder& dir);

  private:
    explicit RunLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};
inline constexpr std::string_view kRunLockName = "lock";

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
