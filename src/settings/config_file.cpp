#include "settings/config_file.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>

#include "platform/platform.hpp"
#include "settings/decode_formats.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {

namespace {

constexpr std::string_view kBaseName = ".tavrin-ctl";
constexpr std::size_t kConfigLimit = 1024 * 1024;
// A discovered file is always read as YAML, whatever its extension.
constexpr std::string_view kDiscoveredType = "yaml";

std::string join(const std::string& dir, std::string_view name) {
    if (!dir.empty() && platform::isPathSeparator(dir.back())) {
        return dir + std::string(name);
    }
    return dir + platform::kPathSeparator + std::string(name);
}

// The first candidate that exists and is not a directory. An entry whose
// status cannot be read counts as absent.
std::optional<std::string> discover(const std::string& dir) {
    auto usable = [](const std::string& path) {
        return platform::entryKind(path) == platform::EntryKind::Other;
    };
    for (std::string_view ext : kConfigTypes) {
        std::string candidate = join(dir, std::string(kBaseName) + "." + std::string(ext));
        if (usable(candidate)) {
            return candidate;
        }
    }
    std::string bare = join(dir, kBaseName);
    if (usable(bare)) {
        return bare;
    }
    return std::nullopt;
}

// The text after the last dot of the last path element, as written.
std::string extensionOf(std::string_view path) {
    auto slash = path.find_last_of(platform::kPathSeparators);
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot + 1));
}

Result<Map> decode(std::string_view type, std::string_view text) {
    if (type == "json") {
        return decodeJson(text);
    }
    if (type == "toml") {
        return decodeToml(text);
    }
    if (type == "yaml" || type == "yml") {
        return decodeYaml(text);
    }
    if (type == "dotenv" || type == "env") {
        return decodeDotenv(text);
    }
    return fail("no decoder for configuration type " + std::string(type));
}

// Only a regular file of sensible size: a link to a device or a pipe must
// neither exhaust memory nor wait forever. A larger file is an error of its
// own, never taken for a missing one: a save would replace it with a
// snapshot lacking all it holds.
Result<std::string> readWithinCap(const std::string& path, bool& overCap) {
    auto text = platform::readRegularFile(path, kConfigLimit, &overCap);
    if (overCap) {
        return fail("configuration file " + path + " exceeds the 1 MiB limit");
    }
    return text;
}

// The type a file is decoded as: --config's extension, else YAML.
std::string typeOf(const Store& store, const std::string& path) {
    return configFlag(store).empty() ? std::string(kDiscoveredType) : extensionOf(path);
}

// Steps that may fail; the caller drops the reason, but for a file over the
// cap, which `overCap` tells.
Result<std::string> load(Store& store, bool& overCap) {
    if (!store.configSource()) {
        return fail("configuration source not set");
    }
    const ConfigSource& source = *store.configSource();
    std::string path;
    std::string type;
    if (!source.flag.empty()) {
        path = source.flag;
        type = extensionOf(path);
    } else {
        auto found = discover(source.searchDir);
        if (!found) {
            return fail("no configuration file found");
        }
        path = *found;
        // A file that then fails to read is still the one a save replaces.
        store.setConfigFile(path);
        type = kDiscoveredType;
    }
    if (std::ranges::find(kConfigTypes, type) == kConfigTypes.end()) {
        return fail("unsupported configuration type " + type);
    }
    // Another kind of file counts as broken, which leaves the file layer empty.
    TAVRIN_TRY_VALUE(const std::string text, readWithinCap(path, overCap));
    TAVRIN_TRY_VALUE(Map layer, decode(type, text));
    store.setFileLayer(std::move(layer));
    return path;
}

}  // namespace

Status configureSource(Store& store, std::string configFlag) {
    store.setConfigSource(std::nullopt);
    if (!configFlag.empty()) {
        store.setConfigFile(configFlag);
        store.setConfigSource(ConfigSource{std::move(configFlag), {}});
        return {};
    }
    TAVRIN_TRY_VALUE(const std::string home, platform::homeDirectory());
    store.setConfigSource(ConfigSource{{}, platform::absolutePath(home)});
    return {};
}

const std::string& configFlag(const Store& store) {
    static const std::string none;
    return store.configSource() ? store.configSource()->flag : none;
}

std::string defaultConfigPath(const std::string& home) {
    return join(home, std::string(kBaseName) + ".yaml");
}

Status readConfig(Store& store, std::ostream* debugOut) {
    bool overCap = false;
    auto path = load(store, overCap);
    if (overCap) {
        return passUp(std::move(path));
    }
    if (path && debugOut != nullptr) {
        *debugOut << "Using config file: " << *path << "\n";
    }
    return {};
}

Status rereadConfig(Store& store, const std::string& path) {
    if (platform::entryKind(path) == platform::EntryKind::Missing) {
        store.setFileLayer(Map{});
        return {};
    }
    const std::string type = typeOf(store, path);
    if (std::ranges::find(kConfigTypes, type) == kConfigTypes.end()) {
        return {};
    }
    bool overCap = false;
    auto text = readWithinCap(path, overCap);
    if (overCap) {
        return passUp(std::move(text));
    }
    if (!text) {
        return {};
    }
    if (auto layer = decode(type, *text)) {
        store.setFileLayer(std::move(*layer));
    }
    return {};
}

}  // namespace tavrin::settings
