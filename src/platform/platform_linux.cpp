#include <unistd.h>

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

bool startedFromDesktopShell() { return false; }

}  // namespace tavrin::platform
