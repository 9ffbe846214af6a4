// Faults and hostile input end to end: output that cannot be written,
// servers and files that try to drive the terminal or hang the program, and
// servers that break the exchange. Each ends with a clear error and status 1,
// never a partial answer passed off as whole.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

class Hostile : public ToolTest {
  protected:
    // Runs the tool through a shell line in which "$T" is the program.
    ToolResult shell(const std::string& line, EnvVars extra = {}) {
        EnvVars env = baseEnv();
        for (auto& [name, value] : extra) {
            env[name] = value;
        }
        std::vector<std::string> environment{
            "SSL_CERT_FILE=" + testPki().caFile, "PATH=" + std::string(std::getenv("PATH")),
            "HOME=" + home.path(), "T=" + std::string(TAVRIN_BINARY)};
        for (const auto& [name, value] : env) {
            if (value) {
                environment.push_back(name + "=" + *value);
            }
        }
        return runProcess("/bin/bash", {"-c", line}, environment);
    }
    TempDir home;
};

TEST_F(Hostile, LostOutputIsAFailure) {
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":1}])"));
    const std::string body = home.write("p.json", R"({"name":"x"})");
    const std::string full =
        "Error: write standard output: No space left on device\n"
        "write standard output: No space left on device\n";
    for (const std::string& line :
         {"\"$T\" projects create --dry-run --body-file " + body + " > /dev/full",
          std::string("\"$T\" accounts > /dev/full"), std::string("\"$T\" version > /dev/full")}) {
        const auto r = shell(line);
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.err, full) << line;
    }
}

TEST_F(Hostile, ClosedPipeEndsQuietly) {
    server.on("GET", "/api/v1/gpu/offerings",
              Answer(200, "[\"" + std::string(1 << 20, 'x') + "\"]"));
    const auto r = shell("\"$T\" gpu offerings | head -c1 >/dev/null; echo \"${PIPESTATUS[0]}\"");
    EXPECT_TRUE(r.out == "141\n" || r.out == "1\n") << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(Hostile, ServerTextCannotDriveTheTerminal) {
    const std::string escapes = R"(\u001b]0;pwned\u0007\u001b[2J\u001b[1;1Hfake prompt$ )";
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":")" + escapes + R"("}])"));
    server.on("GET", "/api/v1/managed_requests/5",
              Answer(200, R"({"state":"failed","error":")" + escapes + R"("})"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"account", "use", "1"},
          std::vector<std::string>{"requests", "wait", "5"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\\x1b]0;pwned\\a\\x1b[2J"), std::string::npos) << r.err;
    }
}

TEST_F(Hostile, ConfigurationThatIsNoRegularFileIsIgnored) {
    server.on("GET", "/api/v1/accounts", Answer(200, "[]"));
    const std::string config = home.file(".tavrin-ctl.yaml");
    ASSERT_EQ(::symlink("/dev/zero", config.c_str()), 0);
    auto r = shell("\"$T\" accounts");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");

    ASSERT_EQ(::unlink(config.c_str()), 0);
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    r = shell("\"$T\" version");
    EXPECT_EQ(r.status, 0) << r.err;
}

// A file over the cap is neither read nor passed over as missing, where a
// save would replace it with a snapshot lacking its key: every command
// fails naming it, and the file stays as it was.
TEST_F(Hostile, ConfigurationOverTheCapIsAnError) {
    const std::string config = home.file(".tavrin-ctl.yaml");
    const std::string big = "api_key: from-file\n# " + std::string(1 << 20, 'x') + "\n";
    writeFile(config, big);
    for (const std::string& line :
         {std::string("\"$T\" accounts"), std::string("\"$T\" account use 12")}) {
        const auto r = shell(line, {{"TAVRIN_API_KEY", std::nullopt}});
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, "Error: configuration file " + config + " exceeds the 1 MiB limit\n")
            << line;
    }
    EXPECT_EQ(readFile(config), big) << "left as it was";
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Hostile, BrokenExchangesFailClearly) {
    struct Case {
        RawOptions options;
        std::string message;
    };
    const std::string bigHeader = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(150 * 1024, 'a') +
                                  "\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<Case> cases;
    cases.push_back({RawOptions::resetting("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2,"),
                     "reading API response failed"});
    cases.push_back({RawOptions::replying(bigHeader), "API connection failed"});
    cases.push_back({RawOptions::replying("SSH-2.0-OpenSSH\r\n\r\n"), "API connection failed"});
    cases.push_back({RawOptions::presenting(ServerCert::OtherName), "API connection failed"});
    cases.push_back({RawOptions::presenting(ServerCert::Expired), "API connection failed"});
    for (auto& c : cases) {
        RawServer raw(c.options);
        const auto r = run({"accounts"}, {{"TAVRIN_API_URL", raw.url()}});
        expectReported(r, c.message, "tavrin-ctl accounts [flags]");
    }
    // The same listener with the right certificate is accepted, so the
    // refusals above are the certificates' doing.
    RawServer good(RawOptions::presenting(ServerCert::Good));
    const auto r = run({"accounts"}, {{"TAVRIN_API_URL", good.url()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n");
    // A certificate from an authority nobody trusts, and a server that never
    // answers the handshake, are covered by the request-core tests.
}

// A status line and one header, then the connection closes: the header block
// never ended, so there was no answer, least of all an empty success.
TEST_F(Hostile, HeaderBlockCutShortIsAFailedExchange) {
    const std::string body = home.write("p.json", R"({"name":"x"})");
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    const Case cases[] = {
        {{"accounts"}, "tavrin-ctl accounts [flags]"},
        {{"projects", "create", "--body-file", body}, "tavrin-ctl projects create [flags]"},
    };
    for (const Case& c : cases) {
        RawServer raw(
            RawOptions::replying("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
        const auto r = run(c.args, {{"TAVRIN_API_URL", raw.url()}});
        expectReported(r, "API connection failed", c.usage);
        EXPECT_EQ(raw.received().size(), 1u) << "the request went out once";
    }
}

// A trusted certificate that carries the host only as its common name names
// nobody: names and addresses count only in subjectAltName.
TEST_F(Hostile, CertificateWithTheNameOnlyAsCommonNameIsRefused) {
    if (!windowsProgram().empty()) {
        GTEST_SKIP() << "on Windows the system's TLS checks the name its own way";
    }
    struct Case {
        ServerCert cert;
        std::string host;
        bool accepted;
    };
    const Case cases[] = {
        {ServerCert::CommonNameOnly, "127.0.0.1", false},
        {ServerCert::LocalhostCommonNameOnly, "localhost", false},
        // The same hosts with the names in subjectAltName.
        {ServerCert::Good, "127.0.0.1", true},
        {ServerCert::Good, "localhost", true},
    };
    for (const Case& c : cases) {
        RawServer raw(RawOptions::presenting(c.cert));
        const std::string url = "https://" + c.host + ":" + std::to_string(raw.port());
        const auto r = run({"accounts"}, {{"TAVRIN_API_URL", url}});
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << url << ": " << r.err;
            EXPECT_EQ(r.out, "{}\n");
        } else {
            expectReported(r, "API connection failed", "tavrin-ctl accounts [flags]");
            EXPECT_EQ(raw.received(), std::vector<std::string>{}) << url << ": a request went out";
        }
    }
}

}  // namespace
}  // namespace tavrin::test
