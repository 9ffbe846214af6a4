#pragma once

#include <iosfwd>
#include <string>

#include "core/error.hpp"
#include "settings/store.hpp"

namespace tavrin::settings {

// Makes the store ready for requests: the environment prefix, the
// built-in default of api_url and the configuration file (the one named, or
// the one found in the home directory). Given a debug stream, says there
// which file was read. Fails only when no home directory is known and none
// was named.
Status loadSettings(Store& store, const std::string& configFlag, std::ostream* debugOut);

}  // namespace tavrin::settings
