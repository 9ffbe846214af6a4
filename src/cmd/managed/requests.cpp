#include "cmd/managed/requests.hpp"

#include "cmd/managed/follow.hpp"
#include "cmd/managed/submit.hpp"
#include "cmd/services/catalogue.hpp"
#include "cmd/services/endpoint.hpp"

namespace tavrin::cmd {

void addRequestCommands(cli::Command& root) {
    auto g = group("requests", "Submit and inspect managed AI operations");
    g->addCommand(submitCommand());
    g->addCommand(transcribeCommand());
    g->addCommand(downloadCommand());
    g->addCommand(endpointCommand("cancel ID", "Cancel a queued request and refund its reservation",
                                  "POST", segments("managed_requests/{}/cancel"), 1, false));
    g->addCommand(endpointCommand("show ID", "Show operation state, output and measured cost",
                                  "GET", segments("managed_requests/{}"), 1, false));
    g->addCommand(waitCommand());
    root.addCommand(std::move(g));
}

}  // namespace tavrin::cmd
