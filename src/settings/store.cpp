/*
 * Keeps each source of settings in a layer of its own and settles which one wins only when a key
 * is read. The setters lower-case the key just as find does, so the two meet; the file layer is
 * stored as given and must arrive in lower case. snapshot gathers the keys of the layers and asks
 * find for each, so it follows the same precedence. A key known only from the environment is not
 * listed, since variables are looked up by key.
 */
#include "settings/store.hpp"
#include "core/lower_case.hpp"
#include "core/text.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace tavrin::settings {

namespace {

// Walks nested maps along the dots of the key.
const Value* lookupPath(const Map& layer, std::string_view key) {
    // A member whose own name holds the dots wins over a nested one: "a.b" as a single name is
    // taken before b inside a.
    if (auto it = layer.find(std::string(key)); it != layer.end()) {
        return &it->second;
    }
    const Map* current = &layer;
    while (true) {
        auto dot = key.find('.');
        auto it = current->find(std::string(key.substr(0, dot)));
        if (it == current->end()) {
            return nullptr;
        }
        if (dot == std::string_view::npos) {
            return &it->second;
        }
        current = std::get_if<Map>(&it->second.data);
        // A plain value where a map is needed ends the walk: with a = 5, "a.b" finds nothing.
        if (current == nullptr) {
            return nullptr;
        }
        key.remove_prefix(dot + 1);
    }
}

// Empty maps yield no key, and a list counts as one leaf: {a: {b: 1, c: {}}} gives only "a.b".
void collectLeaves(const Map& layer, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& [name, value] : layer) {
        std::string key = prefix.empty() ? name : prefix + "." + name;
        if (const Map* inner = std::get_if<Map>(&value.data)) {
            collectLeaves(*inner, key, out);
        } else {
            out.push_back(key);
        }
    }
}

void setPath(Map& root, std::string_view key, Value value) {
    Map* current = &root;
    while (true) {
        auto dot = key.find('.');
        std::string part = text::simpleLower(key.substr(0, dot));
        if (dot == std::string_view::npos) {
            (*current)[part] = std::move(value);
            return;
        }
        Value& next = (*current)[part];
        // A plain value standing at a parent name gives way to a map: a = 1 followed by a.b = 2
        // leaves only the nested b.
        if (!std::holds_alternative<Map>(next.data)) {
            next = Map{};
        }
        current = &std::get<Map>(next.data);
        key.remove_prefix(dot + 1);
    }
}

}  // namespace

void Store::bindFlag(std::string_view key, FlagBinding binding) {
    flags_[text::simpleLower(key)] = std::move(binding);
}

void Store::setEnvPrefix(std::string_view prefix) {
    envPrefix_ = std::string(prefix);
    automaticEnv_ = true;
}

void Store::setDefault(std::string_view key, Value value) {
    defaults_[text::simpleLower(key)] = std::move(value);
}

void Store::setFileLayer(Map layer) { file_ = std::move(layer); }

void Store::setExplicit(std::string_view key, Value value) {
    explicit_[text::simpleLower(key)] = std::move(value);
}

std::optional<Value> Store::find(std::string_view rawKey) const {
    const std::string key = text::simpleLower(rawKey);
    if (auto it = explicit_.find(key); it != explicit_.end()) {
        return it->second;
    }
    auto flag = flags_.find(key);
    if (flag != flags_.end() && flag->second.typed) {
        return flag->second.value;
    }
    if (automaticEnv_) {
        // With the prefix "TAVRIN", the key "api_url" is read from TAVRIN_API_URL.
        std::string name =
            envPrefix_.empty() ? text::asciiUpper(key) : envPrefix_ + "_" + text::asciiUpper(key);
        if (std::string env = platform::environmentVariable(name); !env.empty()) {
            return Value(std::move(env));
        }
    }
    if (const Value* v = lookupPath(file_, key); v != nullptr && !v->isNull()) {
        return *v;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) {
        return it->second;
    }
    if (flag != flags_.end()) {
        return flag->second.defaultValue;
    }
    return std::nullopt;
}

std::string Store::getString(std::string_view key) const {
    auto value = find(key);
    return value ? toText(*value) : std::string();
}

Map Store::snapshot() const {
    std::vector<std::string> keys;
    for (const auto& [key, _] : explicit_) {
        keys.push_back(key);
    }
    for (const auto& [key, _] : flags_) {
        keys.push_back(key);
    }
    collectLeaves(file_, "", keys);
    for (const auto& [key, _] : defaults_) {
        keys.push_back(key);
    }
    // std::unique drops only equal neighbours, so the sort must come first; it also hands "a" to
    // setPath before "a.b".
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    Map out;
    for (const auto& key : keys) {
        auto value = find(key);
        // An explicit null hides the lower layers in find and is then left out here.
        if (value && !value->isNull()) {
            setPath(out, key, std::move(*value));
        }
    }
    return out;
}

}  // namespace tavrin::settings
