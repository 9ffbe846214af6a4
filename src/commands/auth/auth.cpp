#include "commands/auth/auth.hpp"

#include <ostream>

#include "commands/auth/key_input.hpp"
#include "settings/save_config.hpp"
#include "commands/kit/catalogue.hpp"
#include "commands/kit/endpoint.hpp"
#include "settings/store.hpp"
#include "commands/kit/service.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::size_t keyLimit = 8192;

std::unique_ptr<cli::Command> loginCommand() {
    auto login =
        std::make_unique<cli::Command>("login", "Save an API key supplied through standard input");
    login->args = cli::ArgsRule::none();
    cli::Flag* tokenStdin = login->addBoolFlag("token-stdin", "Read the key from standard input");
    login->run = [tokenStdin](cli::Command& self, const std::vector<std::string>&) -> Status {
        if (!tokenStdin->boolean) {
            return fail(
                "use --token-stdin to read your customer API key without command-line exposure");
        }
        // One byte past the limit, so an overlong key is never read whole.
        auto raw = self.readIn(keyLimit + 1);
        if (!raw) {
            return std::unexpected(raw.error());
        }
        std::string_view key = trimWhiteSpace(*raw);
        if (key.empty() || key.size() > keyLimit) {
            return fail("invalid API key");
        }
        api::ClientConfig config = apiClients().config();
        config.key = std::string(key);
        if (auto verified = apiClients().client(config)->call(api::Call{"GET", "accounts"});
            !verified) {
            return std::unexpected(verified.error());
        }
        settings::store().setExplicit("api_key", settings::Value(std::string(key)));
        if (auto saved = settings::saveConfig(); !saved) {
            return saved;
        }
        return self.writeOut("API key verified and saved in a private configuration file.", "\n");
    };
    return login;
}

std::unique_ptr<cli::Command> logoutCommand() {
    auto logout = std::make_unique<cli::Command>("logout");
    logout->args = cli::ArgsRule::none();
    logout->run = [](cli::Command& self, const std::vector<std::string>&) -> Status {
        settings::store().setExplicit("api_key", settings::Value(std::string()));
        settings::store().setExplicit("token", settings::Value(std::string()));
        if (auto saved = settings::saveConfig(); !saved) {
            return saved;
        }
        return self.writeOut(
            "Saved API key removed. Unset TAVRIN_API_KEY and TAVRIN_TOKEN if they are exported.",
            "\n");
    };
    return logout;
}

}  // namespace

void addAuthCommands(cli::Command& root) {
    auto g = group("auth", "Customer API key authentication");
    g->addCommandsLater([](cli::Command& auth) {
        auth.addCommand(loginCommand());
        auth.addCommand(endpointCommand(kAuthStatus));
        auth.addCommand(logoutCommand());
    });
    root.addCommand(std::move(g));
}

}  // namespace tavrin::cmd
