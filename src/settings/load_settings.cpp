#include "settings/load_settings.hpp"

#include "core/build_info.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {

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

}  // namespace tavrin::settings
