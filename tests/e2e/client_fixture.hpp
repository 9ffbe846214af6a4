#pragma once

// In-process setup for the request core tests: the test server, trust in
// the test authority, and the settings the core reads.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/client.hpp"
#include "harness.hpp"
#include "settings/store.hpp"

namespace tavrin::test {

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings::store().reset();
        env.set("SSL_CERT_FILE", testPki().caFile);
        for (const char* name : {"SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                 "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
            env.set(name, std::nullopt);
        }
        // These tests mostly look at what was sent; any path answers.
        server.setDefault(Answer(200, "{}"));
        settings::store().setExplicit("api_url", server.url());
        settings::store().setExplicit("api_key", "test-key");
    }
    void TearDown() override { settings::store().reset(); }

    static Result<std::string> get(std::string_view path, bool jsonExpected = true,
                                   const Context& context = {}) {
        return api::apiRequestBytesContext(context, "GET", path, std::nullopt, "", "",
                                              jsonExpected);
    }

    ScopedEnv env;
    TestServer server;
};

}  // namespace tavrin::test
