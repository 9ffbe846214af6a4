#pragma once

// Runs the built program against a test server, the way a user would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace tavrin::test {

inline constexpr const char* kTestKey = "secret-test-key-1234";

class ToolTest : public ::testing::Test {
  protected:
    // Environment every run gets: the server as base URL and a key.
    EnvVars baseEnv() const {
        return {{"TAVRIN_API_URL", server.url()}, {"TAVRIN_API_KEY", std::string(kTestKey)}};
    }

    // A scripted server must have been asked for exactly what it expected.
    void TearDown() override {
        EXPECT_EQ(server.unexpectedCalls(), std::vector<std::string>{}) << "calls nobody expected";
        EXPECT_EQ(server.missingCalls(), std::vector<std::string>{}) << "expected calls not made";
    }

    ToolResult run(const std::vector<std::string>& args, EnvVars extra = {},
                   std::string_view input = {}) {
        EnvVars env = baseEnv();
        for (auto& [name, value] : extra) {
            env[name] = value;
        }
        return runTool(args, env, input);
    }

    TestServer server;
};

// What a reported error looks like on standard error: the message after
// "Error:", the failing command's usage and an empty line, the message again.
inline void expectReported(const ToolResult& r, const std::string& message,
                           const std::string& usageLine) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string head = "Error: " + message + "\nUsage:\n  " + usageLine + "\n";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n" + message + "\n")) << r.err;
}

}  // namespace tavrin::test
