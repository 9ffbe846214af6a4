/*
 * Writes the current settings to the configuration file as indented JSON. saveConfig picks the
 * target, renders a snapshot through configText, writes it to a new file in the target's directory
 * and renames that over the target. The text is complete before any file is created and the rename
 * comes last, so a failure on the way leaves the old configuration as it was. TempPathGuard
 * removes the temporary file on those early returns.
 */
#include "cmd/config/save_config.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "platform/platform.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::string_view kTempPrefix = ".tavrin-ctl-";
constexpr int kTempAttempts = 10000;

using platform::osError;

// The start of every temporary file name beside `path`: its directory ("."
// for a bare name) and the prefix.
std::string tempStem(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "./" + std::string(kTempPrefix);
    }
    // "conf//a.json" gives "conf/.tavrin-ctl-". For "/a.json" the directory is empty, and the
    // slash added below makes it the root again.
    std::string dir = path.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') {
        dir.pop_back();
    }
    return dir + "/" + std::string(kTempPrefix);
}

// RAND_bytes returns 1 on success; otherwise the standard library's device supplies the number.
// Uniqueness does not rest on this value, since createTemp detects a name already taken.
std::uint32_t randomNumber() {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) == 1) {
        return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
               std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    }
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

// Declared ahead because writeMap and writeValue call each other for nested values.
Status writeValue(json::Writer& w, const settings::Value& value);

// Members come out in the map's byte order of names, which is the order the
// file wants.
Status writeMap(json::Writer& w, const settings::Map& map) {
    w.beginObject();
    for (const auto& [name, member] : map) {
        w.key(name);
        if (auto s = writeValue(w, member); !s) {
            return s;
        }
    }
    w.endObject();
    return {};
}

// std::visit picks the overload for the type held, and lists and maps recurse as deep as the data
// goes. A failure stops the walk at once and leaves the writer's output unfinished; configText
// then returns the error instead of the text.
Status writeValue(json::Writer& w, const settings::Value& value) {
    struct Visitor {
        json::Writer& w;
        Status operator()(std::monostate) const {
            w.null();
            return {};
        }
        Status operator()(const std::string& s) const {
            w.string(s);
            return {};
        }
        Status operator()(std::int64_t i) const {
            w.integer(i);
            return {};
        }
        Status operator()(double d) const { return w.number(d); }
        Status operator()(bool b) const {
            w.boolean(b);
            return {};
        }
        Status operator()(const settings::List& list) const {
            w.beginArray();
            for (const auto& element : list) {
                if (auto s = writeValue(w, element); !s) {
                    return s;
                }
            }
            w.endArray();
            return {};
        }
        Status operator()(const settings::Map& map) const { return writeMap(w, map); }
        Status operator()(const settings::Other& o) const {
            w.string(o.text);
            return {};
        }
    };
    return std::visit(Visitor{w}, value.data);
}

// Takes the first path that is not empty: the store's, then the flag's. The home directory is
// looked up only when both are empty, so a failure there cannot stop a save to a named file.
Result<std::string> targetPath() {
    if (const std::string& inUse = settings::store().configFile(); !inUse.empty()) {
        return inUse;
    }
    if (const std::string& flag = settings::configFlag(); !flag.empty()) {
        return flag;
    }
    auto home = platform::homeDirectory();
    if (!home) {
        return std::unexpected(home.error());
    }
    return settings::defaultConfigPath(*home);
}

// Removes the temporary path on every way out; after a successful rename
// there is nothing left to remove and the failure is ignored.
class TempPathGuard {
  public:
    TempPathGuard() = default;
    TempPathGuard(const TempPathGuard&) = delete;
    TempPathGuard& operator=(const TempPathGuard&) = delete;
    ~TempPathGuard() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    void set(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

Status createTemp(const std::string& stem, TempPathGuard& guard, platform::UniqueFd& file) {
    // O_EXCL makes open fail with EEXIST when the name is in use, even by a symlink, and only that
    // error earns another random name. Others, such as a missing directory, are returned at once.
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::string path = stem + std::to_string(randomNumber());
        platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
        if (fd) {
            file = std::move(fd);
            // Handed over before fchmod, so that a failure there still gets the file removed.
            guard.set(std::move(path));
            // The umask may have taken bits away; the file is to be exactly 0600.
            if (::fchmod(file.get(), 0600) != 0) {
                return fail(osError("chmod", guard.path(), errno));
            }
            return {};
        }
        if (errno != EEXIST) {
            return fail(osError("open", stem + "*", errno));
        }
    }
    return fail(osError("open", stem + "*", EEXIST));
}

}  // namespace

Result<std::string> configText(const settings::Map& snapshot) {
    json::Writer writer(json::Writer::Style::Indented);
    if (auto s = writeMap(writer, snapshot); !s) {
        return std::unexpected(s.error());
    }
    return writer.take();
}

Status saveConfig() {
    auto target = targetPath();
    if (!target) {
        return std::unexpected(target.error());
    }
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it; the rename below would replace
    // the link, not the file it points to. A failed lstat does not stop the save, as the file may
    // not exist yet.
    if (::lstat(target->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return fail("refusing a symlink configuration file");
    }

    auto text = configText(settings::store().snapshot());
    if (!text) {
        return std::unexpected(text.error());
    }

    // Declared before file, so that on an early return the descriptor is closed first and the path
    // removed after it.
    TempPathGuard guard;
    platform::UniqueFd file;
    if (auto s = createTemp(tempStem(*target), guard, file); !s) {
        return s;
    }
    if (auto s = platform::writeAll(file.get(), *text, guard.path()); !s) {
        file.close();
        return s;
    }
    // Some write errors surface only at close, so its result is checked before the rename puts the
    // new file in place.
    if (file.close() != 0) {
        return fail(osError("close", guard.path(), errno));
    }
    // Both names share a directory, as rename cannot cross file systems. It swaps the target in
    // one step, so a reader finds either the old file or the new one.
    if (::rename(guard.path().c_str(), target->c_str()) != 0) {
        return fail(osError("rename", guard.path() + " " + *target, errno));
    }
    return {};
}

}  // namespace tavrin::cmd
