#ifdef _WIN32

#include "platform/windows_support.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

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
    return ::_wopen(wide->c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

}  // namespace

// Windows has no permission bits; the directory takes the access list of
// the one it is made in, in the user's own tree as private as the user's files.
Status makePrivateDirectory(const std::string& dir) {
    auto wide = toWide(dir);
    if (!wide) {
        return fail(osError("mkdir", dir, EILSEQ));
    }
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            return fail(win32Error("mkdir", dir, error));
        }
    }
    return {};
}

Result<UniqueFd> openFile(const std::string& path, FileAccess access) {
    const int flags = access == FileAccess::Read ? _O_RDONLY : (_O_RDWR | _O_APPEND | _O_CREAT);
    UniqueFd fd(openWide(path, flags));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    return fd;
}

Result<bool> isRegularFile(const UniqueFd& file, const std::string& path) {
    struct _stat64 st {};
    if (::_fstat64(file.get(), &st) != 0) {
        return fail(osError("open", path, errno));
    }
    return (st.st_mode & _S_IFMT) == _S_IFREG;
}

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
        if (got == 0) {
            return fail(osError("read", path, EIO));
        }
        done += got;
    }
    return out;
}

Status truncateFile(const UniqueFd& file, std::uint64_t size, std::string_view path) {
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

Status syncDirectory(const std::string&) { return {}; }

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
