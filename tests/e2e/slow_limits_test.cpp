// The client's own 60-second limit, waited out for real. Slow: each case
// takes a minute; ctest runs them beside the rest.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

TEST(SlowLimits, NoAnswerWithinTheLimitIsAConnectionFailure) {
    RawServer silent(RawOptions::silent());
    const auto r =
        runTool({"accounts"}, {{"TAVRIN_API_URL", silent.url()}, {"TAVRIN_API_KEY", "k"}});
    expectReported(r, "API connection failed", "tavrin-ctl accounts [flags]");
    EXPECT_EQ(silent.connectionCount(), 1u);
}

TEST(SlowLimits, BodyStalledPastTheLimitIsAReadFailure) {
    TestServer server;
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":1}])").stalled(3));
    const auto r =
        runTool({"accounts"}, {{"TAVRIN_API_URL", server.url()}, {"TAVRIN_API_KEY", "k"}});
    expectReported(r, "reading API response failed", "tavrin-ctl accounts [flags]");
}

// A peer that takes the connection and never answers the TLS hello is given
// up on 10 seconds after it is reachable, not at the 30-second connect
// limit: directly, behind an HTTP proxy whose tunnel leads nowhere (the
// clock starts when the proxy has opened the tunnel), and when the peer is
// an HTTPS proxy itself.
TEST(SlowLimits, HandshakeThatNeverEndsFailsAtTheHandshakeLimit) {
    RawServer silent(RawOptions::silent(false));
    RawOptions tunnel = RawOptions::silent(false);
    tunnel.reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    RawServer proxy(tunnel);
    RawServer silentTlsProxy(RawOptions::silent(false));
    struct Case {
        const char* what;
        EnvVars env;
        const RawServer* peer;
    };
    const Case cases[] = {
        {"direct", {{"TAVRIN_API_URL", silent.url()}}, &silent},
        // The proxy resolves the service's name; nothing else is reached.
        {"through a proxy",
         {{"TAVRIN_API_URL", "https://api.service.example"},
          {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}},
         &proxy},
        {"an HTTPS proxy",
         {{"TAVRIN_API_URL", "https://api.service.example"},
          {"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(silentTlsProxy.port())}},
         &silentTlsProxy},
    };
    for (const Case& c : cases) {
        EnvVars env = c.env;
        env["TAVRIN_API_KEY"] = "k";
        const auto start = std::chrono::steady_clock::now();
        const auto r = runTool({"accounts"}, env);
        const auto took = std::chrono::steady_clock::now() - start;
        expectReported(r, "API connection failed", "tavrin-ctl accounts [flags]");
        EXPECT_EQ(c.peer->connectionCount(), 1u) << c.what;
        // Never before the limit; well before the connect limit.
        EXPECT_GE(took, std::chrono::seconds(10)) << c.what;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.what;
    }
    const auto tunnelled = proxy.received();
    ASSERT_EQ(tunnelled.size(), 1u);
    EXPECT_TRUE(tunnelled[0].starts_with("CONNECT api.service.example:443 HTTP/1.1\r\n"))
        << tunnelled[0];
    // The HTTPS proxy got a TLS hello and nothing after it.
    const auto hello = silentTlsProxy.received();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_TRUE(hello[0].starts_with("\x16\x03")) << hello[0].size();
    EXPECT_EQ(hello[0].find("CONNECT"), std::string::npos);
}

// A SOCKS proxy's time spent reaching the service is connection set-up, which
// the connect limit covers; the handshake limit starts with the service's
// handshake. A proxy that grants after 12 seconds is slow, not failing.
TEST(SlowLimits, SlowSocksProxyIsNotAHandshakeThatNeverEnds) {
    TestServer server;
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":1}])"));
    SocksProxy socks(server.port(), std::chrono::seconds(12));
    const std::string port = std::to_string(server.port());
    const auto start = std::chrono::steady_clock::now();
    const auto r = runTool({"accounts"}, {{"TAVRIN_API_URL", "https://service.example:" + port},
                                          {"HTTPS_PROXY", socks.url()},
                                          {"TAVRIN_API_KEY", "k"}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[{\"id\":1}]\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(socks.requests(), std::vector<std::string>{"service.example:" + port});
    EXPECT_EQ(server.requestCount(), 1u);
    // The grant was waited for, not skipped.
    EXPECT_GE(took, std::chrono::seconds(12));
}

// The batch runner's exchanges go through the same transport: a run against
// a server flooding empty HTTP/2 frames ends at its deadline with the line
// left to run again, not when the flood stops.
TEST(SlowLimits, FloodOfEmptyHttp2FramesEndsABatchRunAtItsDeadline) {
    const std::string batch = std::string(TAVRIN_BUILD_DIR) + "/tavrin-batch";
    if (!std::filesystem::exists(batch)) {
        GTEST_SKIP() << batch << " is not built";
    }
    RawServer flood(RawOptions::floodingEmptyHttp2Frames());
    const TempDir dir;
    const std::string jobs = dir.write("jobs.jsonl", "{\"model\":\"m\"}\n");
    const std::vector<std::string> environment{"SSL_CERT_FILE=" + testPki().caFile,
                                               "HOME=" + dir.path(),
                                               "TAVRIN_API_URL=" + flood.url(), "TAVRIN_API_KEY=k"};
    const auto start = std::chrono::steady_clock::now();
    const auto r = runProcess(
        batch, {"run", jobs, "--dir", dir.file("run"), "--timeout", "2s", "--parallel", "1"},
        environment);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(flood.received().size(), 1u) << "spoken to over HTTP/2";
    EXPECT_LT(took, std::chrono::seconds(2 + 5));
}

}  // namespace
}  // namespace tavrin::test
