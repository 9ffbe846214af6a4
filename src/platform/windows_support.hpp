#pragma once

// Shared by the Windows implementation files only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::platform::windows {

// UTF-8 to the system's UTF-16; nothing when the bytes are not UTF-8.
std::optional<std::wstring> toWide(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view wide);

// The system's text for a Win32 error code, without the final period and
// line end.
std::string systemMessage(DWORD code);

// "op path: reason" for a Win32 error code, like osError for errno.
std::string win32Error(std::string_view op, std::string_view path, DWORD code);

// Owns a kernel handle and closes it once. Both null and
// INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const {
        return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
    }
    void reset(HANDLE handle = nullptr) {
        if (*this) {
            ::CloseHandle(handle_);
        }
        handle_ = handle;
    }
    // Hands the handle over, open, to whoever closes it instead.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // Closes now and tells whether the system accepted it.
    bool close() {
        const bool ok = !*this || ::CloseHandle(handle_) != 0;
        handle_ = nullptr;
        return ok;
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace tavrin::platform::windows
