#pragma once

// The sandbox's files: the request log and what it writes into --dir may be
// reached through a name someone else planted there, and a scenario file is
// outside text. Nothing is opened through a symbolic link, nothing waits on
// a FIFO or a device, and a scenario is read through a cap.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace sandbox {

// One open descriptor, closed with its owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// The directory itself, never a symbolic link to one: files are then made
// in it by name (writeInto), so a link put in its place later gets nothing.
std::expected<Fd, std::string> openDirectory(const std::string& path);

// Opens `path` to append to, creating it privately when missing; refused
// when it is a symbolic link or anything but a regular file.
std::expected<Fd, std::string> openLog(const std::string& path);

// Writes `name` in the directory with `bytes`, replacing a regular file of
// that name; a symbolic link, a FIFO, a device or a file with other names
// (hard links) there is refused and left as it was. `shown` names it in a
// message.
std::expected<void, std::string> writeInto(const Fd& dir, const std::string& name,
                                           std::string_view bytes, const std::string& shown);

// Every byte, or false with errno set.
bool writeAll(int fd, std::string_view bytes);

// The scenario file's cap: a scenario is a few rules, and the YAML library
// takes many times a file's size in memory.
inline constexpr std::size_t kScenarioCap = 1024 * 1024;

// A regular file's bytes, at most `cap` of them: a larger one is refused
// before anything is parsed, and so is a FIFO or a device.
std::expected<std::string, std::string> readCapped(const std::string& path, std::size_t cap);

// Outside text for a terminal: control bytes, the C1 controls and bytes that
// are not UTF-8 as \xNN, a backslash doubled, so a file cannot move the
// cursor, retitle the window or clear the screen through a message.
std::string escapeText(std::string_view text);

// The sandbox holds its CA's key and a bearer key in memory: no core dump
// may write them out, and the process is not open to ptrace or /proc reads
// by others running as the same user.
void forbidCoreDumps();

}  // namespace sandbox
