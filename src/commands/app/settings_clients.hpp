#pragma once

#include <memory>

#include "api/api_client.hpp"
#include "settings/store.hpp"

namespace tavrin::cmd {

// Clients built from a settings store as it is at the moment of asking, and
// from the proxy and trust variables of the environment the process was
// started with.
class SettingsClients final : public api::ApiClients {
  public:
    explicit SettingsClients(const settings::Store& store) : store_(store) {}

    using api::ApiClients::client;
    api::ClientConfig config() const override;
    std::unique_ptr<api::ApiClient> client(const api::ClientConfig& config) override;

  private:
    const settings::Store& store_;
};

}  // namespace tavrin::cmd
