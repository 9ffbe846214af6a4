#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavrin {

// Told how much of a request body has gone out so far, for showing progress.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Cuts an operation off when cancelled or past its deadline. The default
// context never ends.
struct Context {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::atomic<bool>* cancelled = nullptr;
    // Called while a request body is sent; null when nobody watches.
    const UploadProgress* uploadProgress = nullptr;

    bool done() const {
        if (cancelled != nullptr && cancelled->load()) {
            return true;
        }
        return deadline && std::chrono::steady_clock::now() >= *deadline;
    }
};

}  // namespace tavrin
