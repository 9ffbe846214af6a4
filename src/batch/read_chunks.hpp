#pragma once

// The jobs file and the journal are both taken in one pass of fixed-size
// reads, never whole; this is that pass.

#include <array>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/durable.hpp"

namespace tavrin::batch {

// Hands every chunk of `fd` to `take` until the end; `take` returns a Status
// and its failure ends the pass as it is. `path` names the file in errors.
template <typename Take>
Status readChunks(const platform::UniqueFd& fd, const std::string& path, Take&& take) {
    std::array<char, 1 << 16> buffer{};
    while (true) {
        TAVRIN_TRY_VALUE(const std::size_t n, platform::readSome(fd, buffer, path));
        if (n == 0) {
            return {};
        }
        TAVRIN_TRY(take(std::string_view(buffer.data(), n)));
    }
}

}  // namespace tavrin::batch
