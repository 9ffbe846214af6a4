#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.hpp"

namespace tavrin::platform {

Result<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return fail("$HOME is not defined");
    }
    return std::string(home);
}

namespace {

// Only a regular file we may execute counts, not a directory or device of
// that name.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> findExecutable(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (isExecutableFile(std::string(name))) {
            return std::string(name);
        }
        return fail("exec: \"" + std::string(name) + "\": executable file not found");
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // Empty and relative entries name the working directory or something
        // below it, where a planted program must never be picked up.
        if (dir.starts_with('/') && !name.empty()) {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        dirs.remove_prefix(colon + 1);
    }
    return fail("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
}

namespace {

Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors) {
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        const std::size_t want = std::min(sizeof buf, limit - data.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(osError("read", pathForErrors, errno));
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Both pieces through writev, so a response and its newline are not split.
Status writeBoth(int fd, std::string_view first, std::string_view second,
                 std::string_view pathForErrors) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    int index = 0;
    std::size_t done = 0;
    while (true) {
        while (index < 2 && done >= parts[index].iov_len) {
            done -= parts[index].iov_len;
            ++index;
        }
        if (index == 2) {
            return {};
        }
        parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
        parts[index].iov_len -= done;
        done = 0;
        const ssize_t n = ::writev(fd, parts + index, 2 - index);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(osError("write", pathForErrors, errno));
        }
        done = static_cast<std::size_t>(n);
    }
}

}  // namespace

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    return ::close(std::exchange(fd_, -1));
}

std::string osError(std::string_view op, std::string_view path, int err) {
    std::string message(op);
    message += ' ';
    message += path;
    message += ": ";
    message += std::strerror(err);
    return message;
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
    auto fd = openForReading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return readUpTo(fd->get(), limit, path);
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    // Non-blocking, so that opening a pipe does not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(osError("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("read " + path + ": not a regular file");
    }
    auto text = readUpTo(fd.get(), limit + 1, path);
    if (text && text->size() > limit) {
        return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    return text;
}

EntryKind entryKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return EntryKind::Missing;
    }
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

Result<UniqueFd> openForReading(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    return fd;
}

Result<std::string> readUpTo(const UniqueFd& fd, std::size_t limit,
                             std::string_view pathForErrors) {
    return readUpTo(fd.get(), limit, pathForErrors);
}

Result<std::string> readStdin(std::size_t limit) {
    return readUpTo(STDIN_FILENO, limit, "/dev/stdin");
}

Status writeAll(int fd, std::string_view data, std::string_view pathForErrors) {
    return writeBoth(fd, data, {}, pathForErrors);
}

Status writeStdout(std::string_view first, std::string_view second) {
    return writeBoth(STDOUT_FILENO, first, second, "standard output");
}

Status randomBytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("read random bytes: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xF];
    }
    return hex;
}

NewFile writeNewFile(const std::string& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        return NewFile::NotCreated;
    }
    const bool written = writeAll(fd.get(), data, path).has_value();
    const bool closed = fd.close() == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        return NewFile::WriteFailed;
    }
    return NewFile::Written;
}

bool stderrIsInteractiveTerminal() {
    if (::isatty(STDERR_FILENO) != 1) {
        return false;
    }
    const char* term = std::getenv("TERM");
    return term == nullptr || std::string_view(term) != "dumb";
}

void prepareForFilling(char* data, std::size_t size) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = start + size;
    const std::uintptr_t hugeBegin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t hugeEnd = end & ~(kHugePage - 1);
    if (hugeEnd > hugeBegin) {
        (void)::madvise(reinterpret_cast<void*>(hugeBegin), hugeEnd - hugeBegin, MADV_HUGEPAGE);
    }
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = end & ~(kPage - 1);
    if (last > begin) {
        (void)::madvise(reinterpret_cast<void*>(begin), last - begin, MADV_POPULATE_WRITE);
    }
#endif
}

bool startedFromDesktopShell() { return false; }

}  // namespace tavrin::platform
