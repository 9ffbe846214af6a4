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

}  // namespace tavrin::platform::detail
