#include "commands/app/root.hpp"

#include <chrono>
#include <thread>

#include "commands/kit/global_options.hpp"
#include "platform/platform.hpp"
#include "settings/load_settings.hpp"

namespace tavrin::cmd {

int runCommandLine(cli::Command& root, const Deps& deps, const std::vector<std::string>& args,
                   cli::Streams streams, ErrorEcho echo) {
    bool loadFailed = false;
    const cli::Initializer loadSettings = [&](const cli::Invocation& run) -> Status {
        const auto globals = readGlobalOptions(run.command());
        bindGlobalOptions(deps.settings, globals);
        std::ostream* debugOut = globals.values.debug ? &run.err() : nullptr;
        auto loaded = settings::loadSettings(deps.settings, globals.values.config, debugOut);
        if (!loaded) {
            // Without settings nothing can run: the message alone, once.
            loadFailed = true;
            loaded.error().usage = false;
        }
        return loaded;
    };
    auto status = cli::execute(root, args, streams, {loadSettings});
    if (status) {
        return 0;
    }
    // The layer has reported it with the usage text; the message comes once
    // more on a line of its own.
    if (!loadFailed && echo == ErrorEcho::Repeat) {
        cli::Invocation(root, streams).writeErr(status.error().message + "\n");
    }
    return 1;
}

int Execute(const std::vector<std::string>& argv) {
    if (platform::startedFromDesktopShell()) {
        (void)platform::writeStderr(
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return 1;
    }
    // Everything lasts until the process ends: taking the tree apart would
    // cost more than building the branch that ran.
    static Program& program = *new Program();
    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // No streams given: the standard ones, made only if something writes
    // through them.
    return runCommandLine(*program.root, program.deps, args, {});
}

}  // namespace tavrin::cmd
