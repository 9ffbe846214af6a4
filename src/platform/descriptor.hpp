#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/platform.hpp"

// What the platform implementations share: reading from descriptors (each
// platform supplies readSome) and the names of temporary files.
namespace tavrin::platform::detail {

// One read of at most `size` bytes: the count (0 at the end of the file), or
// -1 with the system's error number in `error`. Interrupted reads are retried.
long readSome(int fd, char* data, std::size_t size, int& error);

// Opens a file for reading (InputFile's road; "open PATH: reason").
Result<UniqueFd> openForReading(const std::string& path);

// Reads until the end or until `limit` bytes, never further.
Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors);

// The whole rest of a file known to be regular, refused when it holds more
// than `limit` bytes; one byte past the limit is read to tell, and
// `overLimit` set when given.
Result<std::string> readWhole(int fd, std::size_t limit, const std::string& path,
                              bool* overLimit = nullptr);

// The temporary files of replaceFilePrivately: how many names are tried
// before giving up; the start of every name beside `target`, its directory
// (the working directory for a bare name, or on Windows the current one of
// its drive) and the prefix; and the next name to try, the stem followed by
// a random number.
inline constexpr int kTempAttempts = 10000;
std::string tempStem(const std::string& target);
Result<std::string> randomTempName(const std::string& stem);

// What a download's publishing means for writeNewFile's caller.
NewFile newFileOutcome(Published published);

}  // namespace tavrin::platform::detail
