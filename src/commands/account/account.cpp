/*
 * Builds the commands that print the account in effect and that save another one. Both work on the
 * settings store in Deps, which must outlive them because their handlers hold references to it.
 */
#include "commands/account/account.hpp"

#include "commands/account/listing.hpp"
#include "commands/kit/resource_completion.hpp"
#include "settings/save_config.hpp"

namespace tavrin::cmd {

namespace {

Status useAccount(const std::string& id, settings::Store& store, api::ApiClients& api) {
    // The listing must not be filtered by whatever account is chosen now.
    api::ClientConfig config = api.config();
    config.account.clear();
    TAVRIN_TRY_VALUE(const std::string body,
                     api.client(config)->call(api::Call{"GET", "accounts"}));
    // A failed request or an unreadable listing returns here, before the store is touched.
    TAVRIN_TRY_VALUE(const std::vector<std::string> ids, readAccountIds(body));
    for (const auto& accessible : ids) {
        // Compares text, not numbers: 7 does not match a listed 7.0.
        if (accessible == id) {
            // Set before saving, since saveConfig is given nothing but the store.
            store.setExplicit("account_id", settings::Value(id));
            return settings::saveConfig(store);
        }
    }
    return fail("account is not accessible");
}

}  // namespace

std::unique_ptr<cli::Command> accountCurrentCommand(const Deps& deps) {
    auto current = std::make_unique<cli::Command>("current");
    current->args = cli::ArgsRule::none();
    current->run = [&store = deps.settings](const cli::Invocation& run,
                                            const std::vector<std::string>&) -> Status {
        return run.writeOut(store.getString("account_id"), "\n");
    };
    return current;
}

std::unique_ptr<cli::Command> accountUseCommand(const Deps& deps) {
    auto use = std::make_unique<cli::Command>("use ID");
    use->args = cli::ArgsRule::exact(1);
    use->completeArgs = argumentCompleter(ArgKind::Account, deps);
    // Copies deps, so the handler does not depend on the caller's object; args[0] relies on the
    // exact(1) rule.
    use->run = [deps](const cli::Invocation&, const std::vector<std::string>& args) {
        return useAccount(args[0], deps.settings, deps.api);
    };
    return use;
}

}  // namespace tavrin::cmd
