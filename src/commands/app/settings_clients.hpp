#pragma once

#include <memory>

#include "api/api_client.hpp"
#include "api/transport.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

// The proxy variables of the environment as they are now; an empty variable
// counts as unset.
api::ProxyEnv proxyEnvFromProcess();

// Clients built from a settings store as it is at the moment of asking, and
// from the proxy and trust variables of the environment the process was
// started with, all sending through one transport. Each client's calls
// tell `waits` of their waits, when given.
class SettingsClients final : public api::ApiClients {
  public:
    SettingsClients(const settings::Store& store, api::Transport& transport,
                    api::WaitWatcher* waits = nullptr)
        : store_(store), transport_(transport), waits_(waits) {}

    using api::ApiClients::client;
    api::ClientConfig config() const override;
    std::unique_ptr<api::ApiClient> client(const api::ClientConfig& config) override;

  private:
    const settings::Store& store_;
    api::Transport& transport_;
    api::WaitWatcher* waits_;
};

}  // namespace tavrin::cmd
