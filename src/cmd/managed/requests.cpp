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
    g->addCommand(endpointCommand(kRequestCancel));
    g->addCommand(endpointCommand(kRequestShow));
    g->addCommand(waitCommand());
    root.addCommand(std::move(g));
}

}  // namespace tavrin::cmd
