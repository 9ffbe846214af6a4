// The parts of the platform layer that are the same on every system, built
// on each one's descriptors and readSome.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/descriptor.hpp"
#include "platform/durable.hpp"
#include "platform/input_file.hpp"
#include "platform/platform.hpp"
#include "platform/sha256.hpp"

namespace tavrin::platform {

namespace detail {

// The result stops at limit without saying whether more was there, so a caller who needs to know
// asks for one byte extra, as readWhole does. What was read before an error is dropped.
Result<std::string> readUpTo(int fd, std::size_t limit, std::string_view pathForErrors) {
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        int error = 0;
        // With limit 100000 and 65536 bytes already in, this asks for 34464, so data never grows
        // past limit.
        const long n = readSome(fd, buf, std::min(sizeof buf, limit - data.size()), error);
        if (n < 0) {
            return fail(osError("read", pathForErrors, error));
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Asks for one byte beyond the limit: with limit 10, a file of 10 bytes passes and one of 11 is
// refused. *overLimit is set only then and never cleared, so the caller must start it at false.
Result<std::string> readWhole(int fd, std::size_t limit, const std::string& path, bool* overLimit) {
    auto text = readUpTo(fd, limit + 1, path);
    if (text && text->size() > limit) {
        if (overLimit != nullptr) {
            *overLimit = true;
        }
        return fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    return text;
}

NewFile newFileOutcome(Published published) {
    switch (published) {
        case Published::Done:
            return NewFile::Written;
        case Published::Exists:
            return NewFile::NotCreated;
        case Published::Failed:
            break;
    }
    return NewFile::WriteFailed;
}

// The name shares the target's directory so that the final rename stays within one file system:
// "d/a" gives "d/.tavrin-ctl-" and "/a" gives "/.tavrin-ctl-" (with '/' as the separator).
std::string tempStem(const std::string& target) {
    constexpr std::string_view kTempPrefix = ".tavrin-ctl-";
    const auto slash = target.find_last_of(kPathSeparators);
    if (slash == std::string::npos) {
        // "C:a" means a in the current directory of drive C; a separator after the colon would
        // move the file to the drive's root.
        if (kWindowsPaths && target.size() >= 2 && target[1] == ':') {
            return target.substr(0, 2) + std::string(kTempPrefix);
        }
        return std::string(".") + kPathSeparator + std::string(kTempPrefix);
    }
    std::string dir = target.substr(0, slash);
    while (!dir.empty() && isPathSeparator(dir.back())) {
        dir.pop_back();
    }
    return dir + kPathSeparator + std::string(kTempPrefix);
}

Result<std::string> randomTempName(const std::string& stem) {
    unsigned char bytes[4];
    TAVRIN_TRY(randomBytes(bytes));
    // First byte highest: 0, 0, 1, 2 make 258. Widening each byte first keeps the shift by 24 out
    // of a signed int.
    const std::uint32_t number = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                 std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    return stem + std::to_string(number);
}

}  // namespace detail

namespace {

// How much the buffer grows by when it has no room left.
constexpr std::size_t kMinRead = 64 * 1024;

}  // namespace

std::string osError(std::string_view op, std::string_view path, int err) {
    std::string message(op);
    message += ' ';
    message += path;
    message += ": ";
    message += std::strerror(err);
    return message;
}

Result<InputFile> InputFile::open(const std::string& path) {
    TAVRIN_TRY_VALUE(UniqueFd fd, detail::openForReading(path));
    return InputFile(std::move(fd), path);
}

// Returns how much was added, which is less than limit only at the end of the file. After an
// error, out keeps the pieces already read.
Result<std::size_t> InputFile::appendTo(std::string& out, std::size_t limit) {
    std::size_t added = 0;
    while (added < limit) {
        // Fill the room there is before growing, so a buffer reserved for
        // the whole file is never moved just to find the end of the file.
        const std::size_t room = out.capacity() - out.size();
        // Never 0 inside this loop, so a read of 0 bytes can only mean the end of the file.
        const std::size_t want = std::min(limit - added, room > 0 ? room : kMinRead);
        const std::size_t before = out.size();
        long got = 0;
        int error = 0;
        // Read straight into the string's storage, without zero-filling it first.
        out.resize_and_overwrite(before + want, [&](char* data, std::size_t) {
            got = detail::readSome(fd_.get(), data + before, want, error);
            // A failed read gives -1, which max turns into 0, so the string goes back to its
            // former length.
            return before + static_cast<std::size_t>(std::max(got, 0L));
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

// A single read: the count may fall short of the span, and 0 means the end of the file or an empty
// span.
Result<std::size_t> readSome(const UniqueFd& file, std::span<char> into, std::string_view path) {
    int error = 0;
    const long n = detail::readSome(file.get(), into.data(), into.size(), error);
    if (n < 0) {
        return fail(osError("read", path, error));
    }
    return static_cast<std::size_t>(n);
}

// Returns an empty string when the hash could not be finished.
std::string sha256Hex(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    auto hex = hash.finishHex();
    return hex ? std::move(*hex) : std::string{};
}

}  // namespace tavrin::platform
