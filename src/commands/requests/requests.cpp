/*
 * Builds the requests group and attaches it to the root command, with its subcommands supplied
 * through a callback handed to the group.
 */
#include "commands/requests/requests.hpp"

#include "commands/requests/follow.hpp"
#include "commands/requests/submit.hpp"
#include "commands/kit/catalogue.hpp"
#include "commands/kit/endpoint.hpp"

namespace tavrin::cmd {

void addRequestCommands(cli::Command& root) {
    auto g = group("requests", "Submit and inspect managed AI operations");
    g->addCommandsLater([](cli::Command& requests) {
        requests.addCommand(submitCommand());
        requests.addCommand(transcribeCommand());
        requests.addCommand(downloadCommand());
        requests.addCommand(endpointCommand(kRequestCancel));
        requests.addCommand(endpointCommand(kRequestShow));
        requests.addCommand(waitCommand());
    });
    // Ownership of the group passes to the root, so g must not be used after this.
    root.addCommand(std::move(g));
}

}  // namespace tavrin::cmd
