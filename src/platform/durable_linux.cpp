/*
 * Implements the crash-safe files of a run with direct Linux system calls, turning a failure into
 * a text through osError. A run's folder is checked by opening it without following a link, and
 * later work on its entries goes through that descriptor, so swapping the path cannot redirect it;
 * the path kept beside it serves error texts here. The run lock is taken through such a folder and
 * lasts as long as its own descriptor. A replacement is created, written and then committed, in
 * that order.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/descriptor.hpp"
#include "platform/durable.hpp"

namespace tavrin::platform {

namespace {

// The directory itself, made when missing, opened without following a link.
Result<UniqueFd> openPrivateDirectory(const std::string& dir) {
    // An existing entry passes here because the open below judges what it is. The mode applies
    // only to a directory made by this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(osError("mkdir", dir, errno));
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved because lstat may overwrite it. A link is looked for first, since opening one with
        // these flags can also give ENOTDIR.
        const int error = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return fail(dir +
                        " is a symbolic link; a run's folders are never followed through one, "
                        "so give the folder itself");
        }
        if (error == ENOTDIR) {
            return fail(dir + " is not a directory");
        }
        return fail(osError("open", dir, error));
    }
    return fd;
}

std::string inFolder(const std::string& dir, std::string_view name) {
    return dir + "/" + std::string(name);
}

}  // namespace

Status makePrivateDirectory(const std::string& dir) {
    TAVRIN_TRY(openPrivateDirectory(dir));
    return {};
}

Result<RunFolder> RunFolder::open(const std::string& path) {
    TAVRIN_TRY_VALUE(UniqueFd fd, openPrivateDirectory(path));
    return RunFolder(std::move(fd), path);
}

Result<std::vector<std::string>> RunFolder::names() const {
    // The listing reads through a descriptor of its own, which closedir
    // closes; the folder's stays.
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    // The duplicate shares its read position with fd_, so without the rewind below a second call
    // would start where the last listing ended.
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        const int error = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        return fail(osError("read", path_, error));
    }
    ::rewinddir(listing);
    std::vector<std::string> out;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it
    // starts at zero and is saved before closedir.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            out.emplace_back(name);
        }
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) {
        return fail(osError("read", path_, error));
    }
    return out;
}

Result<bool> RunFolder::writeNew(std::string_view name, std::string_view data) {
    const std::string target(name);
    const std::string full = inFolder(path_, name);
    // A cheap early answer that also counts a dangling link as taken. The rename below settles it
    // if the name appears later.
    if (struct stat st{}; ::fstatat(fd_.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return false;
    }
    const std::string temp = ".tavrin-ctl-" + target;
    UniqueFd file(::openat(fd_.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return fail(osError("writing", full, errno));
    }
    // The mode given to openat is ignored for a leftover temporary file, so it is set again here.
    int error = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
    // A write may be short: if 6 of 10 bytes go out, the next round writes 4 from offset 6.
    for (std::size_t done = 0; error == 0 && done < data.size();) {
        const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the file gets its final name, or a crash could leave
    // that name on incomplete contents.
    if (error == 0 && ::fdatasync(file.get()) != 0) {
        error = errno;
    }
    if (file.close() != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        // Never over an entry that appeared meanwhile.
        if (::renameat2(fd_.get(), temp.c_str(), fd_.get(), target.c_str(), RENAME_NOREPLACE) !=
            0) {
            error = errno;
            // Where the no-replace rename is unsupported, a hard link does the job: it too fails
            // with EEXIST on a taken name. The temporary name then goes, leaving one.
            if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
                error = ::linkat(fd_.get(), temp.c_str(), fd_.get(), target.c_str(), 0) == 0
                            ? 0
                            : errno;
                ::unlinkat(fd_.get(), temp.c_str(), 0);
            }
        }
    }
    if (error != 0) {
        ::unlinkat(fd_.get(), temp.c_str(), 0);
        if (error == EEXIST) {
            return false;
        }
        return fail(osError("writing", full, error));
    }
    return true;
}

Result<std::string> RunFolder::read(std::string_view name, std::size_t limit) const {
    const std::string full = inFolder(path_, name);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the descriptor, so the file checked is the file read.
    UniqueFd file(::openat(fd_.get(), std::string(name).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        return fail(osError("read", full, errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return fail(osError("read", full, errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(full + " is not a regular file");
    }
    return detail::readUpTo(file.get(), limit, full);
}

void RunFolder::removeStartingWith(std::string_view prefix) {
    // The names are collected before the first removal, so unlinking cannot disturb the listing.
    // An empty prefix matches every name.
    auto all = names();
    if (!all) {
        return;
    }
    for (const std::string& name : *all) {
        if (name.starts_with(prefix)) {
            ::unlinkat(fd_.get(), name.c_str(), 0);
        }
    }
}

Result<RunLock> RunLock::take(const RunFolder& dir) {
    const std::string name(kRunLockName);
    const std::string full = inFolder(dir.path(), name);
    // No O_TRUNC here: the lock is not yet held, and truncating would erase the process ID of the
    // run that holds it.
    UniqueFd fd(
        ::openat(dir.fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(osError("open", full, errno));
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return fail(osError("lock", full, errno));
        }
        // Serves the message only: "4711\n" is shown as 4711, and an unreadable or still empty
        // file as unknown.
        auto holder = detail::readUpTo(fd.get(), 32, full);
        std::string pid = holder ? *holder : "";
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
            pid.pop_back();
        }
        return fail(dir.path() + " is in use by another run (process " +
                    (pid.empty() ? "unknown" : pid) +
                    "); one run at a time per directory: wait for it to end or stop it");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, since "99\n" written over "12345\n" would leave "99\n45\n".
    if (::ftruncate(fd.get(), 0) != 0) {
        return fail(osError("write", full, errno));
    }
    if (::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        return fail(osError("write", full, errno));
    }
    // The lock goes with the open file, so moving the descriptor keeps it. The file stays after
    // release; its presence alone does not mean a run is active.
    return RunLock(std::move(fd));
}

Result<UniqueFd> openFile(const std::string& path, FileAccess access) {
    const int flags = access == FileAccess::Read ? O_RDONLY : (O_RDWR | O_APPEND | O_CREAT);
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    return fd;
}

Result<bool> isRegularFile(const UniqueFd& file, const std::string& path) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return fail(osError("open", path, errno));
    }
    return S_ISREG(st.st_mode);
}

Result<std::string> readAt(const UniqueFd& file, std::uint64_t offset, std::size_t size,
                           std::string_view path) {
    std::string out(size, '\0');
    std::size_t done = 0;
    // Reading 4 bytes at offset 8 of a 10-byte file gets 2, then 0, and the early end is reported
    // as EIO.
    while (done < size) {
        const ssize_t n =
            ::pread(file.get(), out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(osError("read", path, n < 0 ? errno : EIO));
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

Status truncateFile(const UniqueFd& file, std::uint64_t size, std::string_view path) {
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
        return fail(osError("truncate", path, errno));
    }
    return {};
}

Status syncFile(const UniqueFd& file, std::string_view path) {
    // fdatasync also flushes a changed file size, which appended bytes need to be readable after a
    // crash.
    if (::fdatasync(file.get()) != 0) {
        return fail(osError("sync", path, errno));
    }
    return {};
}

Status syncDirectory(const std::string& dir) {
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0) {
        return fail(osError("sync", dir, errno));
    }
    return {};
}

Result<ReplacementFile> ReplacementFile::create(const std::string& target) {
    const std::string temp = target + ".partial";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(osError("open", temp, errno));
    }
    return ReplacementFile(std::move(fd), target);
}

Status ReplacementFile::write(std::string_view data) { return writeAll(fd_.get(), data, temp_); }

Status ReplacementFile::commit() {
    // Synced before the rename, so the target never names unwritten data. The descriptor is closed
    // afterwards, so no write may follow.
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) {
        return fail(osError("write", temp_, errno));
    }
    // The rename swaps the target in one step; putting the new name on the disk is left to
    // syncDirectory.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        return fail(osError("rename", target_, errno));
    }
    return {};
}

}  // namespace tavrin::platform
