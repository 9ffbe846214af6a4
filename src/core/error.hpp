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

// The error of a failed Result or Status, to return from a caller of another
// type as it is.
template <class T>
std::unexpected<Error> passUp(std::expected<T, Error>&& failed) {
    return std::unexpected(std::move(failed.error()));
}
template <class T>
std::unexpected<Error> passUp(const std::expected<T, Error>& failed) {
    return std::unexpected(failed.error());
}

}  // namespace tavrin

// Evaluates a Result or Status and returns its error from the enclosing
// function when it failed; the value, if any, is dropped.
//   TAVRIN_TRY(writeOut(body, "\n"));
#define TAVRIN_TRY(expr)                                      \
    do {                                                      \
        if (auto tavrinTried_ = (expr); !tavrinTried_) {      \
            return ::tavrin::passUp(std::move(tavrinTried_)); \
        }                                                     \
    } while (false)

#define TAVRIN_TRY_JOIN2(a, b) a##b
#define TAVRIN_TRY_JOIN(a, b) TAVRIN_TRY_JOIN2(a, b)
// Evaluates a Result and returns its error from the enclosing function when
// it failed; otherwise moves its value into the declaration given.
//   TAVRIN_TRY_VALUE(std::string body, readBodyFile(path));
#define TAVRIN_TRY_VALUE(declaration, expr)                                         \
    auto TAVRIN_TRY_JOIN(tavrinTried_, __LINE__) = (expr);                         \
    if (!TAVRIN_TRY_JOIN(tavrinTried_, __LINE__)) {                                \
        return ::tavrin::passUp(std::move(TAVRIN_TRY_JOIN(tavrinTried_, __LINE__))); \
    }                                                                              \
    declaration = std::move(*TAVRIN_TRY_JOIN(tavrinTried_, __LINE__))
