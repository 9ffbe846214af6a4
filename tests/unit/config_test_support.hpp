#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/value.hpp"

// Shared pieces of the configuration file tests: a scratch directory, a HOME
// pointed into it for the test's duration, and small file helpers.
namespace tavrin::testing_config {

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrin-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets or unsets an environment variable and restores it afterwards.
class EnvOverride {
  public:
    EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A typed rendering of a value, so that a comparison also checks the kind
// (int 17 vs text "17") and a failure shows both sides readably.
inline std::string show(const settings::Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(const std::string& s) const { return "text:\"" + s + "\""; }
        std::string operator()(std::int64_t i) const { return "int:" + std::to_string(i); }
        std::string operator()(double d) const {
            std::ostringstream out;
            out.precision(17);
            out << "double:" << d;
            return out.str();
        }
        std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
        std::string operator()(const settings::List& list) const {
            std::string out = "[";
            for (const auto& v : list) {
                out += (out.size() > 1 ? ", " : "") + show(v);
            }
            return out + "]";
        }
        std::string operator()(const settings::Map& map) const {
            std::string out = "{";
            for (const auto& [k, v] : map) {
                out += (out.size() > 1 ? ", " : "") + k + "=" + show(v);
            }
            return out + "}";
        }
        std::string operator()(const settings::Other& o) const {
            return "other:\"" + o.text + "\"";
        }
    };
    return std::visit(Visitor{}, value.data);
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

}  // namespace tavrin::testing_config
