#include "files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace sandbox {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Opens without following a link as the last part of the path and without
// waiting: a FIFO would hold the open until a reader came, with the stop
// signals not yet watched. What is not a regular file is refused, and the
// descriptor blocks again for the writes and reads that follow.
std::expected<Fd, std::string> openRegular(int at, const std::string& path, int flags,
                                           const std::string& shown) {
    const int fd =
        ::openat(at, path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(shown + ": a symbolic link, not followed");
        // A FIFO opened for writing with no reader.
        if (errno == ENXIO) return std::unexpected(shown + ": not a regular file");
        return std::unexpected(systemError("cannot open " + shown));
    }
    Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(systemError("cannot open " + shown));
    if (S_ISDIR(st.st_mode)) return std::unexpected(shown + ": a directory, not a file");
    if (!S_ISREG(st.st_mode)) return std::unexpected(shown + ": not a regular file");
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        return std::unexpected(systemError("cannot open " + shown));
    }
    return owned;
}

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::expected<Fd, std::string> openDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW on a link names ELOOP, or ENOTDIR with O_DIRECTORY.
        struct stat st {};
        if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            return std::unexpected(path + ": a symbolic link, not followed");
        }
        return std::unexpected(systemError("cannot open " + path));
    }
    return Fd(fd);
}

std::expected<Fd, std::string> openLog(const std::string& path) {
    return openRegular(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, path);
}

std::expected<void, std::string> writeInto(const Fd& dir, const std::string& name,
                                           std::string_view bytes, const std::string& shown) {
    auto file = openRegular(dir.get(), name, O_WRONLY | O_CREAT, shown);
    if (!file) return std::unexpected(file.error());
    struct stat st {};
    if (::fstat(file->get(), &st) != 0)
        return std::unexpected(systemError("cannot write " + shown));
    // Cutting it would cut the file under its other name too.
    if (st.st_nlink > 1)
        return std::unexpected(shown + ": has other names (hard links), not replaced");
    if (::ftruncate(file->get(), 0) != 0 || !writeAll(file->get(), bytes)) {
        return std::unexpected(systemError("cannot write " + shown));
    }
    if (::close(file->release()) != 0) return std::unexpected(systemError("cannot write " + shown));
    return {};
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<std::string, std::string> readCapped(const std::string& path, std::size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read the file");
    Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(systemError("cannot read the file"));
    if (S_ISDIR(st.st_mode)) return std::unexpected("cannot read the file (it is a directory)");
    if (!S_ISREG(st.st_mode)) return std::unexpected("cannot read the file (not a regular file)");
    const std::string over = "larger than the " + std::to_string(cap / (1024 * 1024)) +
                             " MiB a scenario may be; nothing was read";
    if (static_cast<std::size_t>(st.st_size) > cap) return std::unexpected(over);
    std::string out;
    out.resize(cap + 1);
    std::size_t have = 0;
    // One byte past the cap tells a file that grew since it was looked at.
    while (have < out.size()) {
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(systemError("cannot read the file"));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > cap) return std::unexpected(over);
    out.resize(have);
    return out;
}

std::string escapeText(std::string_view text) {
    std::string out;
    auto escape = [&out](unsigned char byte) {
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02x", byte);
        out += code;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) {
                escape(byte);
            } else {
                out.push_back(static_cast<char>(byte));
            }
            ++i;
            continue;
        }
        // A whole UTF-8 sequence passes; anything else goes byte by byte.
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
        std::uint32_t code = length == 4 ? byte & 0x07u : length == 3 ? byte & 0x0fu : byte & 0x1fu;
        bool whole = length > 0 && byte <= 0xf4 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = (next & 0xc0) == 0x80;
            code = code << 6 | (next & 0x3fu);
        }
        // Overlong forms, surrogates, beyond U+10FFFF, and the C1 controls,
        // which some terminals obey as ESC sequences.
        whole = whole && !(length == 3 && code < 0x800) && !(length == 4 && code < 0x10000) &&
                !(code >= 0xd800 && code <= 0xdfff) && code <= 0x10ffff &&
                !(code >= 0x80 && code <= 0x9f);
        if (!whole) {
            escape(byte);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

void forbidCoreDumps() {
    // Not dumpable: no core even where the limit is raised again from
    // outside (prlimit), and /proc/PID/mem and environ are root's.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace sandbox
