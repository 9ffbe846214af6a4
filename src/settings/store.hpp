#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/value.hpp"

namespace tavrin::settings {

// A flag bound to a key, as the command line left it.
struct FlagBinding {
    bool typed = false;  // typed on the command line
    Value value;         // its value: text, or a truth value for a switch
    Value defaultValue;  // the flag's default, same type
};

// Where the configuration file comes from, once fixed for the run (see
// configureSource).
struct ConfigSource {
    std::string flag;       // --config as typed
    std::string searchDir;  // home directory, absolute and clean; used when flag is empty
};

// The layered settings of one run. Keys are case-insensitive and held in
// lower case. A read looks, highest first, at: a value set during this run,
// a bound flag typed on the command line, the non-empty environment variable
// PREFIX_KEY (read anew each time), the configuration file, a registered
// default, the bound flag's default.
class Store {
  public:
    // Binding a key again replaces what it was bound to.
    void bindFlag(std::string_view key, FlagBinding binding);
    // Turns on automatic environment lookup under PREFIX_ followed by the
    // upper-cased key.
    void setEnvPrefix(std::string_view prefix);
    void setDefault(std::string_view key, Value value);
    // The decoded configuration file; keys lower case at every depth.
    void setFileLayer(Map layer);
    // Outranks every other source until the process ends.
    void setExplicit(std::string_view key, Value value);

    // The path of the configuration file in use (chosen or found), or empty.
    void setConfigFile(std::string path) { configFile_ = std::move(path); }
    const std::string& configFile() const { return configFile_; }
    // Where the configuration file is looked for; nothing until it is fixed.
    void setConfigSource(std::optional<ConfigSource> source) { configSource_ = std::move(source); }
    const std::optional<ConfigSource>& configSource() const { return configSource_; }

    // The effective value, or nothing. A null in the file counts as absent.
    // A dotted key walks nested maps of the file layer.
    std::optional<Value> find(std::string_view key) const;
    // find() read as text; nothing reads as the empty text.
    std::string getString(std::string_view key) const;

    // Every known key with its effective value, nested at the dots of the key
    // names: explicit values, bound flags, leaves of the file layer and
    // registered defaults. Null values are left out.
    Map snapshot() const;

  private:
    std::map<std::string, Value> explicit_;
    std::map<std::string, FlagBinding> flags_;
    std::map<std::string, Value> defaults_;
    Map file_;
    std::string envPrefix_;
    bool automaticEnv_ = false;
    std::string configFile_;
    std::optional<ConfigSource> configSource_;
};

}  // namespace tavrin::settings
