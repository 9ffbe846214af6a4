#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/descriptor.hpp"
#include "platform/platform.hpp"

namespace tavrin::platform {

void initialiseProcess() {
    // A key may be in our memory from the start (the environment) or soon
    // after (the configuration file, standard input): no run may leave a
    // core dump that carries it.
    forbidCoreDumps();
    // Lowest number first, so that each open below takes the one it fills.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // Open the other way round, so that using it fails as the closed
        // descriptor did (EBADF); without a null device, the root directory
        // refuses both too.
        int stand = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (stand < 0) {
            stand = ::open("/", O_RDONLY | O_DIRECTORY);
        }
        if (stand > fd) {
            ::dup2(stand, fd);
            ::close(stand);
        }
    }
}

void finishProcess(int status) {
    flushStandardOutput();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::exit(status);  // the sanitizers report at exit
#else
    // Nothing registered to run at exit has work left that matters: the
    // streams are written out and no file is left to remove.
    ::_exit(status);
#endif
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

std::string absolutePath(const std::string& path) {
    // By hand rather than through std::filesystem, whose set-up every start
    // would pay for this one call.
    std::string full = path;
    if (path.empty() || path.front() != '/') {
        if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
            full = std::string(cwd) + "/" + path;
            std::free(cwd);
        }
    }
    const bool rooted = !full.empty() && full.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = full;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (rooted) {
                continue;  // nothing is above the root
            }
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += i == 0 ? "" : "/";
        out += parts[i];
    }
    if (out.empty() && !full.empty()) {
        out = ".";
    }
    return out;
}

std::string_view systemCertificateDirectory() { return "/etc/ssl/certs"; }

std::string_view systemCertificateBundle() { return "/etc/ssl/certs/ca-certificates.crt"; }

bool socketConnected(std::int64_t socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return socket >= 0 && ::getpeername(static_cast<int>(socket),
                                        reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

namespace {

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

}  // namespace

SocketPorts socketPorts(std::int64_t socket) {
    SocketPorts ports;
    if (socket < 0) {
        return ports;
    }
    const int fd = static_cast<int>(socket);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ports.local = portOf(address);
    }
    address = {};
    length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ports.peer = portOf(address);
    }
    return ports;
}

void shutdownSocket(std::int64_t socket) {
    if (socket >= 0) {
        ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    }
}

int closeSocket(std::int64_t socket) {
    return socket >= 0 && ::close(static_cast<int>(socket)) != 0 ? errno : 0;
}

void blockSignalsInThisThread() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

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

long detail::readSome(int fd, char* data, std::size_t size, int& error) {
    while (true) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) {
            error = errno;
            return static_cast<long>(n);
        }
    }
}

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    return ::close(std::exchange(fd_, -1));
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit, bool* overLimit) {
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
    return detail::readWhole(fd.get(), limit, path, overLimit);
}

Result<std::optional<FileLock>> FileLock::acquire(const std::string& path) {
    // Non-blocking only for the open: a FIFO planted under the name must not
    // hold the run up.
    UniqueFd fd(::open(path.c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return fail(osError("open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(osError("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("open " + path + ": not a regular file");
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return fail(osError("lock", path, errno));
        }
    }
    // The lock goes with the descriptor: closing it releases the lock.
    FileLock lock(fd.get());
    (void)fd.release();
    return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

EntryKind entryKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return EntryKind::Missing;
    }
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

Result<UniqueFd> detail::openForReading(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    return fd;
}

Result<std::string> readStdin(std::size_t limit) {
    return detail::readUpTo(STDIN_FILENO, limit, "/dev/stdin");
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

bool isSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// Removes the temporary file on every way out but success.
class TempFile {
  public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

  private:
    std::string path_;
};

// A new temporary file beside `target`, created exclusively under a name
// nobody else has, with the owner's read and write permission only.
Status createPrivateTemp(const std::string& target, UniqueFd& fd, std::string& created) {
    const std::string stem = detail::tempStem(target);
    for (int attempt = 0; attempt < detail::kTempAttempts && !fd; ++attempt) {
        TAVRIN_TRY_VALUE(created, detail::randomTempName(stem));
        fd = UniqueFd(::open(created.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            return fail(osError("open", stem + "*", errno));
        }
    }
    if (!fd) {
        return fail(osError("open", stem + "*", EEXIST));
    }
    return {};
}

}  // namespace

Status replaceFilePrivately(const std::string& target, std::string_view data) {
    UniqueFd fd;
    std::string created;
    TAVRIN_TRY(createPrivateTemp(target, fd, created));
    TempFile temp(std::move(created));
    // The umask may have taken bits away; the file is to be exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) {
        return fail(osError("chmod", temp.path(), errno));
    }
    TAVRIN_TRY(writeAll(fd.get(), data, temp.path()));
    if (fd.close() != 0) {
        return fail(osError("close", temp.path(), errno));
    }
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        return fail(osError("rename", temp.path() + " " + target, errno));
    }
    temp.keep();
    return {};
}

namespace {

// The directory in which an entry named `path` would be made.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    std::string dir = path.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') {
        dir.pop_back();
    }
    return dir.empty() ? "/" : dir;
}

// Refusals that come from the directory itself, which a named file would
// meet just the same.
bool directoryRefuses(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EROFS:
        case ENOSPC:
        case EDQUOT:
        case ENAMETOOLONG:
        case ELOOP:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

// The data as a file without a name in the destination's directory, named
// only once whole: a process killed at any moment leaves nothing at all.
// Nothing when the kernel or the file system cannot make such a file, or
// /proc cannot name it for the link, for a named temporary file to be used.
std::optional<NewFile> writeAnonymousFile(const std::string& path, std::string_view data) {
    UniqueFd fd(::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        // Anything else says that this file system (EOPNOTSUPP), this
        // kernel (EISDIR, EINVAL) or a filter in between does not offer it.
        return directoryRefuses(errno) ? std::optional(NewFile::NotCreated) : std::nullopt;
    }
    // A second descriptor keeps the file alive when the first is closed, so
    // that what closing reports is heard before the name appears; the link
    // is made through it, by its name under /proc, which must be this file.
    UniqueFd kept(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    const std::string self = "/proc/self/fd/" + std::to_string(kept.get());
    struct stat opened {};
    struct stat named {};
    if (!kept || ::fstat(kept.get(), &opened) != 0 || ::stat(self.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return std::nullopt;
    }
    const bool written =
        ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), data, self).has_value();
    const bool closed = fd.close() == 0;
    if (!written || !closed) {
        return NewFile::WriteFailed;
    }
    // Like the no-replace rename, a link never takes a name that is taken.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return NewFile::Written;
    }
    return errno == EEXIST ? NewFile::NotCreated : NewFile::WriteFailed;
}

}  // namespace

NewFile writeNewFile(const std::string& path, std::string_view data) {
    // Refused before anything is written when the name is taken already.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return NewFile::NotCreated;
    }
    if (const std::optional<NewFile> anonymous = writeAnonymousFile(path, data)) {
        return *anonymous;
    }
    UniqueFd fd;
    std::string created;
    if (!createPrivateTemp(path, fd, created)) {
        return NewFile::NotCreated;
    }
    TempFile temp(std::move(created));
    const bool written =
        ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), data, temp.path()).has_value();
    const bool closed = fd.close() == 0;
    if (!written || !closed) {
        return NewFile::WriteFailed;
    }
    const std::string published = temp.path();
    temp.keep();  // publishing removes the temporary name on every outcome
    return detail::newFileOutcome(publishNewFile(published, path));
}

Published publishNewFile(const std::string& temp, const std::string& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return Published::Done;
    }
    int error = errno;
    // A file system without the no-replace rename: a hard link is just as
    // unable to replace anything, and the temporary name is dropped after.
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
        error = ::link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    ::unlink(temp.c_str());
    if (error == 0) {
        return Published::Done;
    }
    return error == EEXIST ? Published::Exists : Published::Failed;
}

void forbidCoreDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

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
