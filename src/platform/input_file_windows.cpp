/*
 * Reports an open file's size through _fstat64, whose 64-bit field also holds sizes past 2 GiB.
 */
#ifdef _WIN32

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "platform/input_file.hpp"

namespace tavrin::platform {

Result<std::uint64_t> InputFile::size() const {
    struct _stat64 st {};
    if (::_fstat64(fd_.get(), &st) != 0) {
        return fail(osError("stat", path_, errno));
    }
    // Clamped first, since the cast would make a negative size huge.
    return static_cast<std::uint64_t>(std::max<__int64>(st.st_size, 0));
}

}  // namespace tavrin::platform

#endif  // _WIN32
