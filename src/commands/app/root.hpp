#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/app/settings_clients.hpp"
#include "commands/app/tree.hpp"
#include "commands/kit/deps.hpp"
#include "commands/kit/service_wait_line.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

// How a failed command line is reported after the layer's "Error: ..."
// line: tavrin-ctl's fixed way gives the message once more on a line of its
// own; tavrin-batch says it once.
enum class ErrorEcho { Repeat, Once };

// Runs one command line (the arguments after the program name) through the
// tree on the streams given and returns the exit status. The settings are
// loaded into deps.settings before the command runs; an error is reported
// the way the program reports it.
int runCommandLine(cli::Command& root, const Deps& deps, const std::vector<std::string>& args,
                   cli::Streams streams, ErrorEcho echo = ErrorEcho::Repeat);

// What the process runs with: its settings, the transport that keeps its
// connections, the clients built from both (whose single calls show the
// wait for a slow answer on a terminal), and the tree whose commands use
// them.
struct Program {
    settings::Store settings;
    api::Transport transport;
    ServiceWaitLine waitLine;
    SettingsClients clients{settings, transport, &waitLine};
    Deps deps{settings, clients};
    std::unique_ptr<cli::Command> root = buildRoot(deps);
};

// Runs one command line (the program name first, then its arguments) and
// returns the process's exit status; what standard output still holds is
// left for platform::finishProcess.
int Execute(const std::vector<std::string>& argv);

}  // namespace tavrin::cmd
