#include "commands/app/root.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/account/account.hpp"
#include "commands/auth/auth.hpp"
#include "commands/requests/requests.hpp"
#include "settings/load_settings.hpp"
#include "commands/kit/catalogue.hpp"
#include "commands/version/version.hpp"
#include "core/build_info.hpp"
#include "platform/platform.hpp"
#include "settings/config_file.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::string_view rootLong =
    "tavrin-ctl is a CLI tool to manage high-performance GPU compute, \n"
    "projects, SSH keys, and AI document services on Corvane.\n"
    "\n"
    "To get started, you'll need an API key from the Corvane Console.\n"
    "You can set your API key in one of the following ways:\n"
    "  1. Run 'tavrin-ctl auth login --token-stdin' with your key on standard input.\n"
    "  2. Set the TAVRIN_API_KEY environment variable.\n"
    "  3. Use the --config flag to point to a configuration file containing your key.\n"
    "\n"
    "Example workflows:\n"
    "  # Authenticate\n"
    "  tavrin-ctl auth login --token-stdin\n"
    "\n"
    "  # List available GPU offerings\n"
    "  tavrin-ctl gpu offerings\n"
    "\n"
    "  # Create a new project\n"
    "  tavrin-ctl projects create --body-file project.json\n"
    "\n"
    "  # Provision a GPU instance\n"
    "  tavrin-ctl gpu provision --body-file rental.json";

struct GlobalFlags {
    cli::Flag* config = nullptr;
    cli::Flag* debug = nullptr;
};

GlobalFlags globals;

void initConfig() {
    std::ostream* debugOut = globals.debug->boolean ? &platform::standardError() : nullptr;
    if (auto loaded = settings::loadSettings(globals.config->text, debugOut); !loaded) {
        (void)platform::writeStderr("Error: " + loaded.error().message + "\n");
        std::exit(1);
    }
}

Status outputCheck(cli::Command&, const std::vector<std::string>&) {
    if (settings::store().getString("output") != "json") {
        return fail("supported output format is json");
    }
    return {};
}

void bindText(std::string_view key, cli::Flag* flag) {
    settings::store().bindFlag(
        key, {[flag] { return flag->changed; }, [flag] { return settings::Value(flag->text); },
              settings::Value(flag->defaultText)});
}

void addRootOptions(cli::Command& root) {
    globals.config =
        root.addStringFlag("config", "", "config file (default is $HOME/.tavrin-ctl.yaml)", true);
    globals.config->takesFile = true;
    auto* apiUrl =
        root.addStringFlag("api-url", std::string(build::DefaultApiUrl), "API base URL", true);
    auto* accountId = root.addStringFlag("account-id", "", "Account ID to use", true);
    auto* output = root.addStringFlag("output", "json", "Output format (json)", true);
    globals.debug = root.addBoolFlag("debug", "Enable debug output", true);
    root.persistentPreRun = outputCheck;

    bindText("api_url", apiUrl);
    bindText("account_id", accountId);
    bindText("output", output);
    cli::Flag* debug = globals.debug;
    settings::store().bindFlag(
        "debug", {[debug] { return debug->changed; },
                  [debug] { return settings::Value(debug->boolean); }, settings::Value(false)});
}

}  // namespace

std::unique_ptr<cli::Command> buildRoot() {
    auto root = std::make_unique<cli::Command>("tavrin-ctl",
                                               "tavrin-ctl is a CLI for managing Corvane services");
    root->longText = std::string(rootLong);
    addAccountCommands(*root);
    addAuthCommands(*root);
    addRequestCommands(*root);
    addRootOptions(*root);
    addCatalogue(*root);
    addVersionCommand(*root);
    return root;
}

int Execute(const std::vector<std::string>& argv) {
    if (platform::startedFromDesktopShell()) {
        (void)platform::writeStderr(
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return 1;
    }
    // The tree lasts until the process ends: taking it apart would cost more
    // than building the branch that ran.
    static cli::Command* const root = buildRoot().release();
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // No streams given: the standard ones, made only if something writes
    // through them.
    auto status = cli::execute(*root, args, {nullptr, nullptr, nullptr}, {initConfig});
    if (!status) {
        (void)platform::writeStderr(status.error().message + "\n");
        return 1;
    }
    return 0;
}

}  // namespace tavrin::cmd
