#pragma once

// In-process setup for the request core tests: the test server, trust in
// the test authority, and the settings that the clients are built from.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/transport.hpp"
#include "commands/app/settings_clients.hpp"
#include "harness.hpp"
#include "settings/store.hpp"

namespace tavrin::test {

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("SSL_CERT_FILE", testPki().caFile);
        for (const char* name : {"SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                 "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
            env.set(name, std::nullopt);
        }
        // These tests mostly look at what was sent; any path answers.
        server.setDefault(Answer(200, "{}"));
        store.setExplicit("api_url", server.url());
        store.setExplicit("api_key", "test-key");
    }

    // One exchange through a client built from the store as it is now.
    Result<std::string> apiRequestBytesContext(const Context& context, std::string_view method,
                                               std::string_view path,
                                               std::optional<std::string_view> body,
                                               std::string_view contentType,
                                               std::string_view idempotencyKey,
                                               bool jsonExpected) {
        api::Call call{std::string(method), std::string(path), body, std::string(contentType),
                       std::string(idempotencyKey)};
        call.jsonExpected = jsonExpected;
        return clients.client()->call(context, std::move(call));
    }
    Result<std::string> apiRequestContent(std::string_view method, std::string_view path,
                                          std::optional<std::string_view> body,
                                          std::string_view contentType) {
        return apiRequestBytesContext(Context{}, method, path, body, contentType, {}, true);
    }
    Result<std::string> get(std::string_view path, bool jsonExpected = true,
                            const Context& context = {}) {
        return apiRequestBytesContext(context, "GET", path, std::nullopt, "", "", jsonExpected);
    }

    ScopedEnv env;
    TestServer server;
    settings::Store store;
    api::Transport transport;
    cmd::SettingsClients clients{store, transport};
};

}  // namespace tavrin::test
