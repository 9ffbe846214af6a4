#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrin {

// Every failure in the program is one English message handed up to the top.
struct Error {
    std::string message;
    // Whether the command's usage text helps with this failure; it does not
    // when the command ran and only its output was lost.
    bool usage = true;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace tavrin
