#include "commands/account/account.hpp"

#include <ostream>

#include "commands/account/listing.hpp"
#include "settings/save_config.hpp"
#include "commands/kit/catalogue.hpp"
#include "commands/kit/endpoint.hpp"
#include "settings/store.hpp"
#include "commands/kit/service.hpp"

namespace tavrin::cmd {

namespace {

std::unique_ptr<cli::Command> currentCommand() {
    auto current = std::make_unique<cli::Command>("current");
    current->args = cli::ArgsRule::none();
    current->run = [](cli::Command& self, const std::vector<std::string>&) -> Status {
        return self.writeOut(settings::store().getString("account_id"), "\n");
    };
    return current;
}

std::unique_ptr<cli::Command> useCommand() {
    auto use = std::make_unique<cli::Command>("use ID");
    use->args = cli::ArgsRule::exact(1);
    use->completeArgs = argumentCompleter(ArgKind::Account);
    use->run = [](cli::Command&, const std::vector<std::string>& args) -> Status {
        auto& store = settings::store();
        // The listing must not be filtered by whatever account is chosen now.
        api::ClientConfig config = apiClients().config();
        config.account.clear();
        auto body = apiClients().client(config)->call(api::Call{"GET", "accounts"});
        if (!body) {
            return std::unexpected(body.error());
        }
        auto ids = readAccountIds(*body);
        if (!ids) {
            return std::unexpected(ids.error());
        }
        for (const auto& id : *ids) {
            if (id == args[0]) {
                store.setExplicit("account_id", settings::Value(args[0]));
                return settings::saveConfig();
            }
        }
        return fail("account is not accessible");
    };
    return use;
}

}  // namespace

void addAccountCommands(cli::Command& root) {
    auto g = group("account", "Select account context");
    g->addCommandsLater([](cli::Command& account) {
        account.addCommand(endpointCommand(kAccountList));
        account.addCommand(currentCommand());
        account.addCommand(useCommand());
    });
    root.addCommand(std::move(g));
}

}  // namespace tavrin::cmd
