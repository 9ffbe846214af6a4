/*
 * Builds the requests group and hands it to root. The subcommands are added by a callback that
 * receives the group as its parameter and captures nothing, since g itself is moved into root at
 * the end.
 */
#include "cmd/managed/requests.hpp"

#include "cmd/managed/follow.hpp"
#include "cmd/managed/submit.hpp"
#include "cmd/services/catalogue.hpp"
#include "cmd/services/endpoint.hpp"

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
    root.addCommand(std::move(g));
}

}  // namespace tavrin::cmd
