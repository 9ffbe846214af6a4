#pragma once

#include <memory>

#include "api/transport.hpp"
#include "cli/command.hpp"
#include "commands/app/settings_clients.hpp"
#include "commands/kit/deps.hpp"
#include "settings/store.hpp"

namespace tavrin::batch {

// The command tree of tavrin-batch: run and status under the global flags
// of tavrin-ctl. A run's exit status beyond success or failure goes to
// `exitStatus`.
std::unique_ptr<cli::Command> buildRoot(cmd::Deps& deps, int& exitStatus);

// What the process runs with, as tavrin-ctl's program has it.
struct BatchProgram {
    settings::Store settings;
    api::Transport transport;
    cmd::SettingsClients clients{settings, transport};
    cmd::Deps deps{settings, clients};
    int exitStatus = 0;
    std::unique_ptr<cli::Command> root = buildRoot(deps, exitStatus);
};

}  // namespace tavrin::batch
