#pragma once

// The real client against the real sandbox: each test gets its own sandbox,
// its own home directory (so a login persists between the test's runs) and
// its own working directory for the files it hands to the tool.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "json.hpp"
#include "sandbox_process.hpp"
#include "scratch.hpp"

namespace tavrin::test {

using sandbox::json::Value;

// A test with a sandbox of its own, started fresh and stopped afterwards.
class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
        auto started = SandboxProcess::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        box = std::move(*started);
    }

    std::unique_ptr<SandboxProcess> box;
};

class SandboxWorkflow : public SandboxTest {
  protected:
    // The tool with the sandbox's CA trusted, the test's home directory and
    // working directory; `keyed` adds the sandbox's URL and key through the
    // environment, as a script would, unless the test logged in and wants
    // what the login saved to be used instead.
    ToolResult tool(const std::vector<std::string>& args, EnvVars extra = {}, bool keyed = true,
                    std::string_view input = {}) {
        EnvVars env{{"SSL_CERT_FILE", box->caFile()}, {"HOME", home.path()}};
        if (keyed && !loggedIn) {
            env["TAVRIN_API_URL"] = box->url();
            env["TAVRIN_API_KEY"] = box->apiKey();
        }
        for (auto& [name, value] : extra) env[name] = value;
        return runTool(args, env, input, work.path());
    }

    // Runs the tool, expects success and returns its output as JSON.
    Value ok(const std::vector<std::string>& args, EnvVars extra = {}) {
        const ToolResult r = tool(args, std::move(extra));
        EXPECT_EQ(r.status, 0) << r.err;
        return parse(r.out);
    }

    static Value parse(const std::string& text) {
        auto v = sandbox::json::parse(text);
        EXPECT_TRUE(v.has_value()) << "not JSON: " << text;
        return v ? *v : Value();
    }

    bool loggedIn = false;
    TempDir home;
    TempDir work;
};

// Members of answers, empty or zero when missing.
inline std::string text(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m != nullptr && m->string() ? std::string(*m->string()) : std::string();
}
inline std::int64_t number(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m != nullptr && m->integer() ? *m->integer() : 0;
}
// The i-th element of an array; null when there is none.
inline const Value& item(const Value& v, std::size_t i) {
    static const Value none;
    return i < v.items().size() ? v.items()[i] : none;
}
inline std::string id(const Value& v) { return std::to_string(number(v, "id")); }
inline const Value& member(const Value& v, std::string_view key) {
    static const Value none;
    const Value* m = v.find(key);
    return m != nullptr ? *m : none;
}

inline std::string sha256Of(std::string_view bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Amounts in answers are decimal text with two places; cents for sums.
inline std::int64_t cents(const std::string& amount) {
    const bool negative = amount.starts_with("-");
    const std::string digits = negative ? amount.substr(1) : amount;
    const std::size_t dot = digits.find('.');
    const std::int64_t value =
        std::stoll(digits.substr(0, dot)) * 100 + std::stoll(digits.substr(dot + 1));
    return negative ? -value : value;
}

}  // namespace tavrin::test
