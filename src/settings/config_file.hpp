#pragma once

#include <array>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "settings/store.hpp"

// Which configuration file is meant and how it gets into the store's file
// layer. Reading fails a command only for a file over the 1 MiB cap: a
// missing, unreadable or undecodable file only leaves the file layer empty.
namespace tavrin::settings {

// The extensions tried by discovery, in order; also the only types that
// reading accepts (the ones without a decoder are accepted and read nothing).
inline constexpr std::array<std::string_view, 12> kConfigTypes = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Fixes in the store where the file comes from: the --config text when it
// is not empty (also remembered as the file in use), else discovery of
// ".tavrin-ctl" in the home directory. Fails only when there is no --config
// and the home directory cannot be determined.
Status configureSource(Store& store, std::string configFlag);

// The --config text given to configureSource, or empty.
const std::string& configFlag(const Store& store);

// Where a configuration file goes when none is in use and no --config was
// given: ".tavrin-ctl.yaml" in the home directory.
std::string defaultConfigPath(const std::string& home);

// Finds and decodes the file and makes it the store's file layer. A file found
// by discovery is remembered in the store before it is read. Given a debug
// stream and a file that was read, reports it there. Failures are silent but
// for a file over the cap: "configuration file PATH exceeds the 1 MiB limit".
Status readConfig(Store& store, std::ostream* debugOut);

// Reads the file at `path` (the one a save replaces) again, as readConfig
// would, into the store's file layer: another run may have changed it
// since. A missing file empties the layer; one that cannot be read or
// decoded leaves the layer as it was. Fails only for a file over the cap.
Status rereadConfig(Store& store, const std::string& path);

}  // namespace tavrin::settings
