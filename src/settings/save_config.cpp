#include "settings/save_config.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "platform/platform.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {

namespace {

Status writeValue(json::Writer& w, const settings::Value& value);

// Members come out in the map's byte order of names, which is the order the
// file wants.
Status writeMap(json::Writer& w, const settings::Map& map) {
    w.beginObject();
    for (const auto& [name, member] : map) {
        w.key(name);
        TAVRIN_TRY(writeValue(w, member));
    }
    w.endObject();
    return {};
}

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
                TAVRIN_TRY(writeValue(w, element));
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

Result<std::string> targetPath(const Store& store) {
    if (const std::string& inUse = store.configFile(); !inUse.empty()) {
        return inUse;
    }
    if (const std::string& flag = configFlag(store); !flag.empty()) {
        return flag;
    }
    TAVRIN_TRY_VALUE(const std::string home, platform::homeDirectory());
    return defaultConfigPath(home);
}

}  // namespace

Result<std::string> configText(const settings::Map& snapshot) {
    json::Writer writer(json::Writer::Style::Indented);
    TAVRIN_TRY(writeMap(writer, snapshot));
    return writer.take();
}

Status saveConfig(const Store& store) {
    TAVRIN_TRY_VALUE(const std::string target, targetPath(store));
    if (platform::isSymbolicLink(target)) {
        return fail("refusing a symlink configuration file");
    }
    // Runs that save at once each change the file as it is under the lock,
    // not as it was when they started: what another run saved meanwhile
    // stays, and only what this run sets (or reads from elsewhere) differs.
    TAVRIN_TRY_VALUE(const std::optional<platform::FileLock> lock,
                     platform::FileLock::acquire(target + ".lock"));
    Store current = store;
    TAVRIN_TRY(rereadConfig(current, target));
    TAVRIN_TRY_VALUE(const std::string text, configText(current.snapshot()));
    return platform::replaceFilePrivately(target, text);
}

}  // namespace tavrin::settings
