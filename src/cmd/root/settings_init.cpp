/*
 * Prepares the settings store. configureSource handles the flag first, and its failure returns
 * before the prefix and the API address default are set and the configuration is read.
 */
#include "cmd/root/settings_init.hpp"

#include "core/build_info.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

Status loadSettings(const std::string& configFlag, std::ostream* debugOut) {
    if (auto configured = settings::configureSource(configFlag); !configured) {
        return configured;
    }
    auto& store = settings::store();
    store.setEnvPrefix("TAVRIN");
    store.setDefault("api_url", settings::Value(std::string(build::DefaultApiUrl)));
    settings::readConfig(debugOut);
    return {};
}

}  // namespace tavrin::cmd
