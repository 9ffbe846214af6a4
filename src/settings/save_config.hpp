#pragma once

#include <string>

#include "core/error.hpp"
#include "settings/store.hpp"
#include "settings/value.hpp"

namespace tavrin::settings {

// The configuration file's text for a settings snapshot: indented JSON,
// members in byte order of their names, no line break after the last brace.
// Fails for a number JSON cannot hold (not-a-number, infinities).
Result<std::string> configText(const settings::Map& snapshot);

// Writes a snapshot of every setting in effect in the store to the
// configuration file in use (else the --config path, else ".tavrin-ctl.yaml" in the home
// directory), replacing it through a private temporary file and a rename. A
// symbolic link as target is refused. The file is read again first, holding
// the lock file beside it (TARGET.lock), so that what other runs saved
// meanwhile is kept; a file grown over the cap is an error. On failure the
// old file is unchanged.
Status saveConfig(const Store& store);

}  // namespace tavrin::settings
