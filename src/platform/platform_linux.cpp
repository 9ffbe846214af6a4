#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <string>

#include "platform/platform.hpp"

namespace tavrin::platform {

Result<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return fail("$HOME is not defined");
    }
    return std::string(home);
}

Result<std::string> findExecutable(std::string_view name) {
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0) {
            return std::string(name);
        }
        return fail("exec: \"" + std::string(name) + "\": executable file not found");
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the working directory, which we do not search.
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            if (::access(candidate.c_str(), X_OK) == 0) {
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

Result<std::string> readStdin(std::size_t limit) {
    std::string data(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(STDIN_FILENO, data.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("read /dev/stdin: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

Status writeStdout(std::string_view first, std::string_view second) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    int index = 0;
    while (index < 2) {
        ssize_t n = ::writev(STDOUT_FILENO, parts + index, 2 - index);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("write /dev/stdout: ") + std::strerror(errno));
        }
        auto done = static_cast<std::size_t>(n);
        while (index < 2 && done >= parts[index].iov_len) {
            done -= parts[index].iov_len;
            ++index;
        }
        if (index < 2) {
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + done;
            parts[index].iov_len -= done;
        }
    }
    return {};
}

bool startedFromDesktopShell() { return false; }

}  // namespace tavrin::platform
