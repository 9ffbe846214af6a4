#include "settings/save_config.hpp"

#include <cstdint>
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
        if (auto s = writeValue(w, member); !s) {
            return s;
        }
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
    if (platform::isSymbolicLink(*target)) {
        return fail("refusing a symlink configuration file");
    }

    auto text = configText(settings::store().snapshot());
    if (!text) {
        return std::unexpected(text.error());
    }

    return platform::replaceFilePrivately(*target, *text);
}

}  // namespace tavrin::settings
