/*
 * Keeps a run's files on Windows: it opens and holds the run folder, takes the run lock in it, and
 * reads, appends, truncates, flushes and replaces files. Paths are turned from UTF-8 to UTF-16 on
 * the way to the system, and one that cannot be converted fails with EILSEQ. RunFolder holds an
 * open directory descriptor but reaches its entries by full path, and RunLock starts from such a
 * folder. New content is written under a temporary name, flushed, closed and then moved into
 * place, so the final name gets a finished file. For ReplacementFile that means create, write as
 * often as needed, then commit once.
 */
#ifdef _WIN32

#include "platform/windows_support.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/descriptor.hpp"
#include "platform/durable.hpp"

namespace tavrin::platform {

using windows::toWide;
using windows::win32Error;

namespace {

// The CRT descriptor of a file; -1 with errno set.
int openWide(const std::string& path, int flags) {
    auto wide = toWide(path);
    if (!wide) {
        errno = EILSEQ;
        return -1;
    }
    // Binary mode keeps the CRT from translating line ends, so byte offsets and sizes match the
    // file. Without _O_NOINHERIT a child process could inherit the handle and keep the file open
    // after this process closes it.
    return ::_wopen(wide->c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

}  // namespace

namespace {

// The directory itself, made when missing, opened as the entry it is (a
// junction or a symbolic link is not followed) and held so that it cannot be
// renamed or removed, so nothing can be put in its place while it is open.
// Windows has no permission bits; the directory takes the access list of
// the one it is made in, in the user's own tree as private as the user's files.
Result<UniqueFd> openPrivateDirectory(const std::string& dir) {
    auto wide = toWide(dir);
    if (!wide) {
        return fail(osError("mkdir", dir, EILSEQ));
    }
    // An entry that already exists is let through here whatever it is; the checks on the opened
    // handle decide whether it will do.
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            return fail(win32Error("mkdir", dir, error));
        }
    }
    // Leaving out FILE_SHARE_DELETE is what blocks renaming and removal while the handle is open.
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all.
    windows::UniqueHandle handle(
        ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        return fail(win32Error("open", dir, ::GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) {
        return fail(win32Error("open", dir, ::GetLastError()));
    }
    // Tested before the directory attribute, because a junction carries both and would pass that
    // test.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fail(dir +
                    " is a symbolic link; a run's folders are never followed through one, so "
                    "give the folder itself");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return fail(dir + " is not a directory");
    }
    // On success the descriptor owns the handle, so the wrapper must release it or it would be
    // closed twice. On failure the wrapper still owns it and closes it.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY);
    if (fd < 0) {
        return fail(osError("open", dir, errno));
    }
    (void)handle.release();
    return UniqueFd(fd);
}

std::string inFolder(const std::string& dir, std::string_view name) {
    return dir + "\\" + std::string(name);
}

}  // namespace

// The descriptor is not kept, so the directory is held only during this call; RunFolder::open
// keeps it.
Status makePrivateDirectory(const std::string& dir) {
    TAVRIN_TRY(openPrivateDirectory(dir));
    return {};
}

Result<RunFolder> RunFolder::open(const std::string& path) {
    TAVRIN_TRY_VALUE(UniqueFd fd, openPrivateDirectory(path));
    return RunFolder(std::move(fd), path);
}

// Lists files and subdirectories alike, without "." and "..". An error partway discards what was
// gathered, so a caller does not mistake a partial list for the whole.
Result<std::vector<std::string>> RunFolder::names() const {
    auto pattern = toWide(inFolder(path_, "*"));
    if (!pattern) {
        return fail(osError("read", path_, EILSEQ));
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return std::vector<std::string>{};
        }
        return fail(win32Error("read", path_, error));
    }
    std::vector<std::string> out;
    do {
        std::string name = windows::toUtf8(found.cFileName);
        if (name != "." && name != "..") {
            out.push_back(std::move(name));
        }
    } while (::FindNextFileW(search, &found));
    // Read before FindClose, which may overwrite the last error. ERROR_NO_MORE_FILES is the normal
    // end of the loop.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        return fail(win32Error("read", path_, error));
    }
    return out;
}

// True means written, false that the name was already taken, and an error anything else. The
// temporary name is derived from the final one, so two writers of one name would share it.
Result<bool> RunFolder::writeNew(std::string_view name, std::string_view data) {
    const std::string full = inFolder(path_, name);
    const std::string tempName = inFolder(path_, ".tavrin-ctl-" + std::string(name));
    auto target = toWide(full);
    auto temp = toWide(tempName);
    if (!target || !temp) {
        return fail(osError("writing", full, EILSEQ));
    }
    // Saves writing data for a name already taken; an entry that appears later is caught by the
    // move.
    if (::GetFileAttributesW(target->c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    DWORD error = 0;
    {
        // CREATE_ALWAYS empties a leftover temporary file. Share mode 0 keeps others out while it
        // is written, and the enclosing block closes the handle first, since the move would fail
        // on a file still open this way.
        windows::UniqueHandle file(
            ::CreateFileW(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) {
            return fail(win32Error("writing", full, ::GetLastError()));
        }
        // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls, of 1, 1 and 0.5 GiB. Empty data skips the loop and gives an
        // empty file.
        for (std::size_t done = 0; error == 0 && done < data.size();) {
            const auto want =
                static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
            DWORD wrote = 0;
            if (!::WriteFile(file.get(), data.data() + done, want, &wrote, nullptr) || wrote == 0) {
                error = ::GetLastError();
                break;
            }
            done += wrote;
        }
        if (error == 0 && !::FlushFileBuffers(file.get())) {
            error = ::GetLastError();
        }
    }
    // Without MOVEFILE_REPLACE_EXISTING: never over an entry that appeared meanwhile.
    if (error == 0 && !::MoveFileExW(temp->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
    }
    if (error != 0) {
        ::DeleteFileW(temp->c_str());
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            return false;
        }
        return fail(win32Error("writing", full, error));
    }
    return true;
}

Result<std::string> RunFolder::read(std::string_view name, std::size_t limit) const {
    const std::string full = inFolder(path_, name);
    if (isSymbolicLink(full)) {
        return fail(full + " is not a regular file");
    }
    return readRegularFile(full, limit);
}

// Best effort: a failed listing or deletion is not reported. The list is complete before the first
// deletion, DeleteFileW leaves subdirectories alone, and an empty prefix matches every name.
void RunFolder::removeStartingWith(std::string_view prefix) {
    auto all = names();
    if (!all) {
        return;
    }
    for (const std::string& name : *all) {
        if (name.starts_with(prefix)) {
            if (auto wide = toWide(inFolder(path_, name))) {
                ::DeleteFileW(wide->c_str());
            }
        }
    }
}

Result<RunLock> RunLock::take(const RunFolder& dir) {
    const std::string full = inFolder(dir.path(), kRunLockName);
    // Opened without _O_TRUNC, because the file may hold the process ID of a run that has the
    // lock, which the message below reads.
    UniqueFd fd(openWide(full, _O_RDWR | _O_CREAT));
    if (!fd) {
        return fail(osError("open", full, errno));
    }
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
    // The lock is on a byte far past the process ID, which a locked range
    // would keep from the second run that reads it.
    OVERLAPPED where{};
    where.OffsetHigh = 0x40000000u;
    // Fails at once instead of waiting. The lock belongs to this open handle, so it lasts as long
    // as the descriptor moved into the returned RunLock.
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &where)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            return fail(win32Error("lock", full, error));
        }
        // "4312\n" is trimmed to "4312". If the file cannot be read or is still empty, as between
        // the holder's locking and writing, the message says "unknown".
        auto holder = readRegularFile(full, 32);
        std::string pid = holder ? *holder : "";
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r' || pid.back() == ' ')) {
            pid.pop_back();
        }
        return fail(dir.path() + " is in use by another run (process " +
                    (pid.empty() ? "unknown" : pid) +
                    "); one run at a time per directory: wait for it to end or stop it");
    }
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    // Emptied only once the lock is held. Without this, "678\n" written over "12345\n" would leave
    // "678\n5\n".
    if (::_chsize_s(fd.get(), 0) != 0 || ::_lseek(fd.get(), 0, SEEK_SET) != 0) {
        return fail(osError("write", full, errno));
    }
    TAVRIN_TRY(writeAll(fd.get(), pid, full));
    return RunLock(std::move(fd));
}

Result<UniqueFd> openFile(const std::string& path, FileAccess access) {
    // Any access other than Read creates a missing file, keeps existing content and puts each
    // write at the end.
    const int flags = access == FileAccess::Read ? _O_RDONLY : (_O_RDWR | _O_APPEND | _O_CREAT);
    UniqueFd fd(openWide(path, flags));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    return fd;
}

// Asks about the open descriptor, so the answer concerns the file in hand even if the path now
// names another; the path serves only the error text.
Result<bool> isRegularFile(const UniqueFd& file, const std::string& path) {
    struct _stat64 st {};
    if (::_fstat64(file.get(), &st) != 0) {
        return fail(osError("open", path, errno));
    }
    return (st.st_mode & _S_IFMT) == _S_IFREG;
}

// Returns exactly `size` bytes or fails; a file that ends sooner gives EIO, not a shorter string.
// Size 0 returns an empty string without reading.
Result<std::string> readAt(const UniqueFd& file, std::uint64_t offset, std::size_t size,
                           std::string_view path) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.get()));
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(osError("read", path, EBADF));
    }
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // The offset travels with the call; the file's position moves too,
        // which an append does not mind.
        const std::uint64_t at = offset + done;
        // The 64-bit offset is split into halves: 0x100000010 becomes OffsetHigh 1 and Offset
        // 0x10.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle, out.data() + done, want, &got, &where)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                return fail(osError("read", path, EIO));
            }
            return fail(win32Error("read", path, error));
        }
        // A successful read of no bytes would otherwise repeat this loop forever.
        if (got == 0) {
            return fail(osError("read", path, EIO));
        }
        done += got;
    }
    return out;
}

Status truncateFile(const UniqueFd& file, std::uint64_t size, std::string_view path) {
    // _chsize_s returns its error code directly, so errno is not consulted. A size beyond the
    // current end extends the file with zero bytes.
    if (const errno_t error = ::_chsize_s(file.get(), static_cast<long long>(size)); error != 0) {
        return fail(osError("truncate", path, error));
    }
    return {};
}

Status syncFile(const UniqueFd& file, std::string_view path) {
    if (::_commit(file.get()) != 0) {
        return fail(osError("sync", path, errno));
    }
    return {};
}

// Succeeds without touching the directory; the moves in writeNew and commit ask for
// MOVEFILE_WRITE_THROUGH themselves.
Status syncDirectory(const std::string&) { return {}; }

// "state.json" is built as "state.json.partial" in the same directory, and a leftover of that name
// is emptied. The target stays untouched until commit.
Result<ReplacementFile> ReplacementFile::create(const std::string& target) {
    const std::string temp = target + ".partial";
    UniqueFd fd(openWide(temp, _O_WRONLY | _O_CREAT | _O_TRUNC));
    if (!fd) {
        return fail(osError("open", temp, errno));
    }
    return ReplacementFile(std::move(fd), target);
}

Status ReplacementFile::write(std::string_view data) { return writeAll(fd_.get(), data, temp_); }

Status ReplacementFile::commit() {
    // Flushed before the move, so the target's name does not reach data still in the cache, and
    // closed because Windows refuses to rename a file the CRT holds open. A second commit fails
    // here, as the descriptor is gone.
    if (::_commit(fd_.get()) != 0 || fd_.close() != 0) {
        return fail(osError("write", temp_, errno));
    }
    auto wideTemp = toWide(temp_);
    auto wideTarget = toWide(target_);
    if (!wideTemp || !wideTarget) {
        return fail(osError("rename", target_, EILSEQ));
    }
    if (!::MoveFileExW(wideTemp->c_str(), wideTarget->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(win32Error("rename", target_, ::GetLastError()));
    }
    return {};
}

}  // namespace tavrin::platform

#endif  // _WIN32
