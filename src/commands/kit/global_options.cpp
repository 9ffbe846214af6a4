/*
 * Declares the flags shared by the commands and hands what was typed for them to the settings
 * store. The table ties flags to GlobalOptions members, readGlobalOptions parses a command's line
 * through it, and bindGlobalOptions passes the result on, so reading comes before binding.
 */
#include "commands/kit/global_options.hpp"

namespace tavrin::cmd {

namespace {

constexpr cli::Option<GlobalOptions> kGlobalOptions[] = {
    {.name = "config",
     .help = "config file (default is $HOME/.tavrin-ctl.yaml)",
     .field = cli::field<&GlobalOptions::config>,
     .takesFile = true},
    {.name = "api-url", .help = "API base URL", .field = cli::field<&GlobalOptions::apiUrl>},
    {.name = "account-id",
     .help = "Account ID to use",
     .field = cli::field<&GlobalOptions::accountId>},
    {.name = "output", .help = "Output format (json)", .field = cli::field<&GlobalOptions::output>},
    {.name = "debug", .help = "Enable debug output", .field = cli::field<&GlobalOptions::debug>},
};

}  // namespace

std::span<const cli::Option<GlobalOptions>> globalOptions() { return kGlobalOptions; }

cli::Parsed<GlobalOptions> readGlobalOptions(const cli::Command& command) {
    return cli::readOptions(command, globalOptions());
}

void bindGlobalOptions(settings::Store& store, const cli::Parsed<GlobalOptions>& parsed) {
    // A fresh GlobalOptions supplies the defaults, so they are written down once, in the struct:
    // "output" is bound with the default "json" whatever was typed.
    const GlobalOptions defaults;
    const GlobalOptions& typed = parsed.values;
    const auto text = [&](std::string_view key, std::string_view flag,
                          std::string GlobalOptions::*field) {
        store.bindFlag(key, {parsed.typed(flag), settings::Value(typed.*field),
                             settings::Value(defaults.*field)});
    };
    // Settings keys take underscores, flags hyphens; the second name has to match the table's,
    // since parsed.typed is asked for it.
    text("api_url", "api-url", &GlobalOptions::apiUrl);
    text("account_id", "account-id", &GlobalOptions::accountId);
    text("output", "output", &GlobalOptions::output);
    store.bindFlag("debug", {parsed.typed("debug"), settings::Value(typed.debug),
                             settings::Value(defaults.debug)});
}

}  // namespace tavrin::cmd
