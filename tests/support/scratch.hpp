#pragma once

// Scratch space for tests: temporary directories, environment variables set
// for one test only, and small file helpers. Setup failures throw, which
// fails the running test with the message.

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test {

// Writes (replaces) the file with exactly the given bytes.
inline void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The permission bits (with set-id and sticky); 0 when the file is missing.
inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// Names in dir that start with the given prefix.
inline std::vector<std::string> entriesStartingWith(const std::string& dir,
                                                    const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) {
            out.push_back(name);
        }
    }
    return out;
}

// A fresh directory under $TMPDIR (or /tmp; on Windows the user's
// temporary folder), removed with its contents when the object goes.
class TempDir {
  public:
#ifdef _WIN32
    // No mkdtemp: a random name, retried while it is taken.
    TempDir() {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::filesystem::path candidate =
                base / ("tavrin-test-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate.string();
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary directory under " + base.string());
    }
#else
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            (std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
             "tavrin-test-XXXXXX")
                .string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory: " +
                                     std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
#endif
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path/name; nothing is created.
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes (replaces) path/name and returns its full path.
    std::string write(std::string_view name, std::string_view content) const {
        std::string full = file(name);
        writeFile(full, content);
        return full;
    }
    // Contents of path/name; empty when it cannot be read.
    std::string read(std::string_view name) const { return readFile(file(name)); }

  private:
    std::string path_;
};

// Sets or removes (nullopt) process environment variables and puts every
// one back as it was when the object goes.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
#endif
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavrin::test
