/*
 * Implements auth login and auth logout, which both change the settings store and then write it
 * out with saveConfig. Login reads a key, trims it, tries it in one request and only then stores
 * it, so a refused key leaves the saved settings as they were. Logout asks nothing of the service
 * and blanks both settings that can supply a key.
 */
#include "commands/auth/auth.hpp"

#include "cli/options.hpp"
#include "commands/auth/key_input.hpp"
#include "platform/terminal.hpp"
#include "settings/save_config.hpp"

namespace tavrin::cmd {

namespace {

// Counted in bytes after trimming; the manual page of auth login names the same number.
constexpr std::size_t keyLimit = 8192;
constexpr std::string_view kKeyPrompt = "Customer API key (input is hidden): ";

struct LoginOptions {
    bool tokenStdin = false;
};

constexpr cli::Option<LoginOptions> kLoginOptions[] = {
    {.name = "token-stdin",
     .help = "Read the key from standard input",
     .field = cli::field<&LoginOptions::tokenStdin>},
};

Status login(const cli::Invocation& run, const LoginOptions& options, const Deps& deps) {
    if (!options.tokenStdin) {
        return fail(
            "use --token-stdin to read your customer API key without command-line exposure");
    }
    // One byte past the limit, so an overlong key is never read whole. A
    // person at a terminal gets a prompt and a line that is not shown;
    // piped input is read to its end as ever.
    TAVRIN_TRY_VALUE(const std::string raw, run.inputIsTerminal()
                                                ? platform::readHiddenLine(kKeyPrompt, keyLimit + 1)
                                                : run.readIn(keyLimit + 1));
    // The result is a view into raw, which must stay alive until the key has been copied. A key of
    // 8192 bytes and its newline fill the 8193 bytes read and trim to 8192, which passes; 8193
    // bytes of key fail.
    const std::string_view key = trimWhiteSpace(raw);
    if (key.empty() || key.size() > keyLimit) {
        return fail("invalid API key");
    }
    // Only the key is replaced in this copy, so the check goes to the API address and account in
    // effect, through the same proxy.
    api::ClientConfig config = deps.api.config();
    config.key = std::string(key);
    TAVRIN_TRY(deps.api.client(config)->call(api::Call{"GET", "accounts"}));
    // Must follow the request above: TAVRIN_TRY returns on failure, before the store is touched.
    deps.settings.setExplicit("api_key", settings::Value(std::string(key)));
    TAVRIN_TRY(settings::saveConfig(deps.settings));
    return run.writeOut("API key verified and saved in a private configuration file.", "\n");
}

Status logout(const cli::Invocation& run, settings::Store& store) {
    // Blanking api_key alone would bring token into effect through SettingsClients::config().
    store.setExplicit("api_key", settings::Value(std::string()));
    store.setExplicit("token", settings::Value(std::string()));
    TAVRIN_TRY(settings::saveConfig(store));
    return run.writeOut(
        "Saved API key removed. Unset TAVRIN_API_KEY and TAVRIN_TOKEN if they are exported.", "\n");
}

}  // namespace

std::unique_ptr<cli::Command> authLoginCommand(const Deps& deps) {
    auto command =
        std::make_unique<cli::Command>("login", "Save an API key supplied through standard input");
    command->args = cli::ArgsRule::none();
    cli::setRun(*command, kLoginOptions,
                [deps](const cli::Invocation& run, const LoginOptions& options,
                       const std::vector<std::string>&) { return login(run, options, deps); });
    return command;
}

std::unique_ptr<cli::Command> authLogoutCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>("logout");
    command->args = cli::ArgsRule::none();
    // Binds to the store that deps refers to, so the store has to outlive the command.
    command->run = [&store = deps.settings](const cli::Invocation& run,
                                            const std::vector<std::string>&) {
        return logout(run, store);
    };
    return command;
}

}  // namespace tavrin::cmd
