#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/descriptor.hpp"
#include "platform/durable.hpp"

namespace tavrin::platform {

Status makePrivateDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(osError("mkdir", dir, errno));
    }
    return {};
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
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) {
        return fail(osError("write", temp_, errno));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        return fail(osError("rename", target_, errno));
    }
    return {};
}

}  // namespace tavrin::platform
