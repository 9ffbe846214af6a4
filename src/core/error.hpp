#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavrin {

// Every failure in the program is one English message handed up to the top.
struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace tavrin
