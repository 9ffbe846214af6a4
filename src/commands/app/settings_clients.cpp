/*
 * Turns the settings store and the environment into client configurations and clients. config()
 * reads the store and the environment anew on every call, so a setting changed between two calls
 * shows in the second. client() takes its configuration as an argument, which lets a caller such
 * as login change the copy it got from config() before a client is built.
 */
#include "commands/app/settings_clients.hpp"

#include "api/client.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd {

namespace {

// The first of the two spellings that is set and not empty.
std::string envAny(const char* first, const char* second) {
    // The first name wins: with HTTPS_PROXY set but empty and https_proxy filled, the loop goes on
    // to the second.
    for (const char* name : {first, second}) {
        if (std::string value = platform::environmentVariable(name); !value.empty()) {
            return value;
        }
    }
    return {};
}

}  // namespace

api::ProxyEnv proxyEnvFromProcess() {
    return api::ProxyEnv{envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

api::ClientConfig SettingsClients::config() const {
    api::ClientConfig config;
    config.apiUrl = store_.getString("api_url");
    config.key = store_.getString("api_key");
    // token counts only while api_key is empty, so logout has to blank both.
    if (config.key.empty()) {
        config.key = store_.getString("token");
    }
    config.account = store_.getString("account_id");
    config.proxy = proxyEnvFromProcess();
    config.trust.certFile = platform::environmentVariable("SSL_CERT_FILE");
    config.trust.certDir = platform::environmentVariable("SSL_CERT_DIR");
    return config;
}

std::unique_ptr<api::ApiClient> SettingsClients::client(const api::ClientConfig& config) {
    auto client = std::make_unique<api::Client>(config, transport_);
    client->watchWaits(waits_);
    return client;
}

}  // namespace tavrin::cmd
