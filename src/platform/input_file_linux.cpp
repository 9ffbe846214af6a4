/*
 * Reports an open file's size through fstat, with a failure named "stat".
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/input_file.hpp"

namespace tavrin::platform {

Result<std::uint64_t> InputFile::size() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        return fail(osError("stat", path_, errno));
    }
    // Clamped before the cast, which would turn -1 into 2^64-1.
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
}

}  // namespace tavrin::platform
