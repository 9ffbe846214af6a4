#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace tavrin {

// Cuts an operation off when cancelled or past its deadline. The default
// context never ends.
struct Context {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::atomic<bool>* cancelled = nullptr;

    bool done() const {
        if (cancelled != nullptr && cancelled->load()) {
            return true;
        }
        return deadline && std::chrono::steady_clock::now() >= *deadline;
    }
};

}  // namespace tavrin
