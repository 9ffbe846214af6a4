// The test harness itself: child processes and temporary directories.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "harness.hpp"

namespace tavrin::test {
namespace {

TEST(Harness, ChildStreamsAndStatus) {
    auto result = runProcess("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, {}, "some input");
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "some input");
    EXPECT_EQ(result.err, "oops\n");

    // More than a pipe holds, both ways at once.
    const std::string big(3 * 1024 * 1024, 'z');
    result = runProcess("/bin/cat", {}, {}, big);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out == big) << result.out.size();

    // A child that does not read its input.
    result = runProcess("/bin/sh", {"-c", "exit 0"}, {}, big);
    EXPECT_EQ(result.status, 0);

    result = runProcess("/bin/sh", {"-c", "kill -9 $$"}, {});
    EXPECT_EQ(result.status, -1);
}

TEST(Harness, ChildEnvironmentAndDirectory) {
    TempDir dir;
    auto result = runProcess("/usr/bin/env", {}, {"ONLY=1", "EMPTY="});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "ONLY=1\nEMPTY=\n");

    result = runProcess("/bin/pwd", {}, {}, {}, dir.path());
    EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "\n");

    // SIGPIPE is ignored in the test binary; the child gets the default.
    result = runProcess("/bin/grep", {"^SigIgn:", "/proc/self/status"}, {});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream line(result.out.substr(result.out.find(':') + 1));
    unsigned long long ignored = 0;
    line >> std::hex >> ignored;
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.out;
}

TEST(Harness, TempDirAndCertificates) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        const std::string file = dir.write("a.txt", "hello");
        EXPECT_EQ(file, path + "/a.txt");
        EXPECT_EQ(dir.read("a.txt"), "hello");
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    const TestPki& pki = testPki();
    for (const std::string& file : {pki.caFile, pki.certFile, pki.keyFile}) {
        EXPECT_GT(std::filesystem::file_size(file), 100u) << file;
    }
    EXPECT_EQ(&testPki(), &pki);
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// The built program through runTool: trust, settings from the environment
// and the key kept out of every output.
TEST(HarnessTool, RunsTheProgramAgainstTheTestServer) {
    TestServer server;
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":1}])"));
    server.on("GET", "/api/v1/projects", Answer(404, R"({"error":{"code":"not_found"}})"));
    const EnvVars env{{"TAVRIN_API_URL", server.url()}, {"TAVRIN_API_KEY", "secret-key-123"}};

    ToolResult result = runTool({"accounts"}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "[{\"id\":1}]\n");
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer secret-key-123");

    EnvVars untrusted = env;
    untrusted["SSL_CERT_FILE"] = std::nullopt;
    struct Case {
        std::vector<std::string> args;
        EnvVars env;
        std::string message;
    };
    const Case cases[] = {
        {{"projects", "list"}, env, "API returned HTTP 404 (not_found)"},
        {{"accounts"}, untrusted, "API connection failed"},
    };
    for (const Case& c : cases) {
        if (const auto ca = c.env.find("SSL_CERT_FILE");
            !windowsProgram().empty() && ca != c.env.end() && !ca->second) {
            // With no CA file the Windows program trusts the system store, and
            // wine's TLS then accepts any certificate: the refusal can only be
            // seen on Windows itself.
            std::cout << "[ NOTE     ] system-store trust is not checked under wine\n";
            continue;
        }
        result = runTool(c.args, c.env);
        EXPECT_EQ(result.status, 1) << c.message;
        EXPECT_EQ(result.out, "") << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("secret-key-123"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace tavrin::test
