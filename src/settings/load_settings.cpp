/*
 * Settles the configuration source first, then registers the environment prefix and the api_url
 * default, and reads the file last, returning the status of that read.
 */
#include "settings/load_settings.hpp"

#include "core/build_info.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {

Status loadSettings(Store& store, const std::string& configFlag, std::ostream* debugOut) {
    TAVRIN_TRY(configureSource(store, configFlag));
    store.setEnvPrefix("TAVRIN");
    store.setDefault("api_url", Value(std::string(build::DefaultApiUrl)));
    return readConfig(store, debugOut);
}

}  // namespace tavrin::settings
