#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::platform {

// SHA-256 taken piece by piece, for input that never sits in memory whole
// (sha256Hex takes it at once).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits of every byte given. Once only: it
    // fails after that, and when the system could not hash at any point.
    Result<std::string> finishHex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform
