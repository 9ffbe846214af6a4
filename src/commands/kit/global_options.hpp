#pragma once

#include <span>
#include <string>

#include "cli/command.hpp"
#include "cli/options.hpp"
#include "core/build_info.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

// The root's flags, which every command takes.
struct GlobalOptions {
    std::string config;
    std::string apiUrl{build::DefaultApiUrl};
    std::string accountId;
    std::string output = "json";
    bool debug = false;
};

std::span<const cli::Option<GlobalOptions>> globalOptions();

// The global options as the command's line gave them.
cli::Parsed<GlobalOptions> readGlobalOptions(const cli::Command& command);

// Binds api_url, account_id, output and debug to the flags: what the line
// typed outranks the environment and the file, the flags' defaults rank
// last. Binding again replaces the bindings before.
void bindGlobalOptions(settings::Store& store, const cli::Parsed<GlobalOptions>& parsed);

}  // namespace tavrin::cmd
