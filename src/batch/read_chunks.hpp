#pragma once

// The jobs file and the journal are both taken in one pass of fixed-size
// reads, never whole; this is that pass.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace tavrin::batch {

// Hands every chunk of `fd` to `take` until the end; `take` returns a Status
// and its failure ends the pass as it is. `path` names the file in errors.
template <typename Take>
Status readChunks(int fd, const std::string& path, Take&& take) {
    std::array<char, 1 << 16> buffer{};
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(platform::osError("read", path, errno));
        }
        if (n == 0) {
            return {};
        }
        TAVRIN_TRY(take(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
}

}  // namespace tavrin::batch
