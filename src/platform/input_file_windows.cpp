#ifdef _WIN32

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "platform/input_file.hpp"

namespace tavrin::platform {

namespace {

// How much the buffer grows by when it has no room left.
constexpr std::size_t kMinRead = 64 * 1024;
// The largest piece one CRT read is asked for.
constexpr std::size_t kMaxRead = 1u << 30;

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
    auto fd = openForReading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return InputFile(std::move(*fd), path);
}

Result<std::uint64_t> InputFile::size() const {
    struct _stat64 st {};
    if (::_fstat64(fd_.get(), &st) != 0) {
        return fail(osError("stat", path_, errno));
    }
    return static_cast<std::uint64_t>(std::max<__int64>(st.st_size, 0));
}

Result<std::size_t> InputFile::appendTo(std::string& out, std::size_t limit) {
    std::size_t added = 0;
    while (added < limit) {
        // Fill the room there is before growing, so a buffer reserved for
        // the whole file is never moved just to find the end of the file.
        const std::size_t room = out.capacity() - out.size();
        const std::size_t want =
            std::min({limit - added, room > 0 ? room : kMinRead, kMaxRead});
        const std::size_t before = out.size();
        int got = 0;
        int error = 0;
        // Read straight into the string's storage, without zero-filling it first.
        out.resize_and_overwrite(before + want, [&](char* data, std::size_t) {
            got = ::_read(fd_.get(), data + before, static_cast<unsigned>(want));
            error = errno;
            return before + static_cast<std::size_t>(std::max(got, 0));
        });
        if (got < 0) {
            return fail(osError("read", path_, error));
        }
        if (got == 0) {
            break;
        }
        added += static_cast<std::size_t>(got);
    }
    return added;
}

}  // namespace tavrin::platform

#endif  // _WIN32
