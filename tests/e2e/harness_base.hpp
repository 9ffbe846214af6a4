#pragma once

// The small pieces every unit of the test harness uses: how it fails, a
// descriptor owner, the deleters of OpenSSL's objects, and the test run's
// environment. Only the
// harness's own units include this.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::test::detail {

// Test servers write to sockets the client may already have closed, and the
// runner to the input of a child that may have ended; that must fail the
// write, not end the test binary.
[[maybe_unused]] inline const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A variable of the test run's environment, empty when unset.
inline std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

[[noreturn]] inline void die(const std::string& what) {
    throw std::runtime_error("test harness: " + what);
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Owns a file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

inline void check(bool ok, const char* what) {
    if (!ok) {
        die(std::string("OpenSSL: ") + what);
    }
}

}  // namespace tavrin::test::detail
