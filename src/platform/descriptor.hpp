#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Reading from descriptors, shared by the platform implementations; each
// platform supplies readSome.
namespace tavrin::platform::detail {

// One read of at most `size` bytes: the count (0 at the end of the file), or
// -1 with the system's error number in `error`. Interrupted reads are retried.
long readSome(int fd, char* data, std::size_t size, int& error);

// Reads until the end or until `limit` bytes, never further.
Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors);

// The whole rest of a file known to be regular, refused when it holds more
// than `limit` bytes; one byte past the limit is read to tell.
Result<std::string> readWhole(int fd, std::size_t limit, const std::string& path);

}  // namespace tavrin::platform::detail
