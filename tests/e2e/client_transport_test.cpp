// The request core against servers that stall, break off or answer raw
// bytes, plus cancellation, trust and proxy settings.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "client_fixture.hpp"

namespace tavrin::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

Context deadlineIn(milliseconds after) {
    Context context;
    context.deadline = steady_clock::now() + after;
    return context;
}

Context cancelledBy(const std::atomic<bool>& flag) {
    Context context;
    context.cancelled = &flag;
    return context;
}

// Lines of a raw request's header block, without the request line.
std::vector<std::string> headerLines(const std::string& request) {
    std::vector<std::string> lines;
    const std::size_t end = request.find("\r\n\r\n");
    std::size_t pos = request.find("\r\n") + 2;
    while (pos < end) {
        const std::size_t next = request.find("\r\n", pos);
        lines.push_back(request.substr(pos, next - pos));
        pos = next + 2;
    }
    return lines;
}

// Waits (bounded) until the server has recorded n requests.
bool waitForRequests(const TestServer& server, std::size_t n) {
    const auto until = steady_clock::now() + std::chrono::seconds(20);
    while (server.requestCount() < n) {
        if (steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

using ClientTransport = ClientTest;

TEST_F(ClientTransport, HeadersGoOutInOrderWithTheBodyAndItsLength) {
    RawServer raw(RawOptions::replying(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
    store.setExplicit("api_url", raw.url() + "/api/v1/");
    store.setExplicit("account_id", "acct-7");
    const std::string payload = R"({"model":"m"})";
    auto got = apiRequestBytesContext(Context{}, "POST", "managed_requests", payload,
                                      "application/json", "idem-1", true);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "{}");

    const auto received = raw.received();
    ASSERT_EQ(received.size(), 1u);
    const std::string& request = received[0];
    EXPECT_TRUE(request.starts_with("POST /api/v1/managed_requests HTTP/1.1\r\n")) << request;
    const std::vector<std::string> lines = headerLines(request);
    auto position = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const std::string ours[] = {
        "Authorization: Bearer test-key", "Accept: application/json", "Idempotency-Key: idem-1",
        "Content-Type: application/json", "X-Account-Id: acct-7",
    };
    for (std::size_t i = 0; i < std::size(ours); ++i) {
        ASSERT_LT(position(ours[i]), static_cast<std::ptrdiff_t>(lines.size()))
            << ours[i] << " missing from\n"
            << request;
        if (i > 0) {
            EXPECT_LT(position(ours[i - 1]), position(ours[i])) << request;
        }
    }
    EXPECT_LT(position("Content-Length: " + std::to_string(payload.size())),
              static_cast<std::ptrdiff_t>(lines.size()));
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("Expect:")) << line;
        EXPECT_FALSE(line.starts_with("Transfer-Encoding:")) << line;
        EXPECT_FALSE(line.starts_with("Accept: */*")) << line;
    }
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + payload)) << request;
}

TEST_F(ClientTransport, ContextAlreadyEndedSendsNothing) {
    std::atomic<bool> cancelled{true};
    const Context contexts[] = {
        deadlineIn(milliseconds(-1)),
        cancelledBy(cancelled),
    };
    for (const Context& context : contexts) {
        auto got = get("accounts", true, context);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "API connection failed");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTransport, NoAnswerBeforeTheDeadlineIsAConnectionFailure) {
    // A TLS server that reads the request and never answers, and a plain TCP
    // listener that never completes the handshake.
    RawServer silentTls(RawOptions::silent(true));
    RawServer silentTcp(RawOptions::silent(false));
    for (const RawServer* raw : {&silentTls, &silentTcp}) {
        store.setExplicit("api_url", raw->url());
        auto got = get("accounts", true, deadlineIn(milliseconds(300)));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "API connection failed");
    }
    // A delayed answer from a well-behaved server, the same.
    server.on("GET", "/api/v1/slow", Answer(200, "{}").delayed(std::chrono::seconds(30)));
    store.setExplicit("api_url", server.url());
    auto got = get("slow", true, deadlineIn(milliseconds(300)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API connection failed");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ClientTransport, BodyStalledPastTheDeadlineIsAReadFailure) {
    server.on("GET", "/api/v1/stall",
              Answer(200, R"({"data":")" + std::string(1000, 'x') + R"("})").stalled(10));
    // Long enough for the handshake and headers on a loaded machine.
    auto got = get("stall", true, deadlineIn(milliseconds(3000)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "reading API response failed");

    // Headers alone, then nothing.
    RawServer raw(RawOptions::replying("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false));
    store.setExplicit("api_url", raw.url());
    got = get("accounts", true, deadlineIn(milliseconds(3000)));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "reading API response failed");
}

TEST_F(ClientTransport, BrokenResponses) {
    struct Case {
        std::string reply;
        std::string message;
    };
    const Case cases[] = {
        // The connection closes in the middle of the body.
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", "reading API response failed"},
        // A body that claims to be gzip-coded and is not.
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip",
         "reading API response failed"},
        // Closed before any status line; not HTTP at all.
        {"HTTP/1.1 20", "API connection failed"},
        // Closed within the header block: no answer, not an empty one.
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "API connection failed"},
        {"HTTP/1.1 204 No Content\r\nX-A: 1", "API connection failed"},
        {"hello there\r\n\r\n", "API connection failed"},
        // A failure status read to the end of the connection.
        {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n"
         R"({"error":{"code":"boom"}})",
         "API returned HTTP 500 (boom)"},
    };
    for (const Case& c : cases) {
        RawServer raw(RawOptions::replying(c.reply));
        store.setExplicit("api_url", raw.url());
        auto got = get("accounts", true, deadlineIn(milliseconds(20'000)));
        ASSERT_FALSE(got.has_value()) << c.reply;
        EXPECT_EQ(got.error().message, c.message) << c.reply;
    }
}

TEST_F(ClientTransport, CancellingCutsACallInFlight) {
    server.on("GET", "/api/v1/slow", Answer(200, "{}").delayed(std::chrono::seconds(30)));
    server.on("GET", "/api/v1/stall", Answer(200, std::string(100, ' ')).stalled(5));
    // The stalled answer's first bytes must have reached the client before
    // the cancellation, or it is still a call without an answer: the server
    // writes them as soon as it has the request, and a loaded machine is
    // given a second to deliver them.
    struct Case {
        std::string path;
        std::string message;
        std::chrono::milliseconds settle;
    };
    const Case cases[] = {
        {"slow", "API connection failed", std::chrono::milliseconds(0)},
        {"stall", "reading API response failed", std::chrono::milliseconds(1000)},
    };
    for (const Case& c : cases) {
        std::atomic<bool> cancelled{false};
        const std::size_t before = server.requestCount();
        std::thread canceller([&] {
            waitForRequests(server, before + 1);
            std::this_thread::sleep_for(c.settle);
            cancelled = true;
        });
        auto got = get(c.path, true, cancelledBy(cancelled));
        canceller.join();
        ASSERT_FALSE(got.has_value()) << c.path;
        EXPECT_EQ(got.error().message, c.message) << c.path;
    }
}

TEST_F(ClientTransport, ProxyVariablesDoNotApplyToLoopback) {
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(deadPort());
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
        env.set(name, deadProxy);
    }
    const std::string base = server.url();
    const std::string viaName = "https://localhost:" + std::to_string(server.port());
    for (const std::string& apiUrl : {base, viaName}) {
        store.setExplicit("api_url", apiUrl);
        auto got = get("accounts");
        ASSERT_TRUE(got.has_value()) << apiUrl << ": " << got.error().message;
    }
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(ClientTransport, TrustComesFromTheCertificateSettings) {
    // Without SSL_CERT_FILE the system store applies, which does not know
    // the test authority.
    env.set("SSL_CERT_FILE", std::nullopt);
    auto got = get("accounts");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API connection failed");

    // A certificate file without the authority.
    TempDir dir;
    env.set("SSL_CERT_FILE", dir.write("empty.pem", ""));
    got = get("accounts");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "API connection failed");
    EXPECT_EQ(server.requestCount(), 0u);

    // SSL_CERT_DIR holding the authority under its hash name.
    env.set("SSL_CERT_FILE", std::nullopt);
    FILE* pem = std::fopen(testPki().caFile.c_str(), "r");
    ASSERT_NE(pem, nullptr);
    X509* ca = PEM_read_X509(pem, nullptr, nullptr, nullptr);
    std::fclose(pem);
    ASSERT_NE(ca, nullptr);
    char hashName[32];
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(testPki().caFile, dir.file(hashName),
                               std::filesystem::copy_options::overwrite_existing);
    env.set("SSL_CERT_DIR", dir.path());
    got = get("accounts");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(server.requestCount(), 1u);
}

// A service known by name, through an HTTP and an HTTPS proxy's tunnel: the
// proxy's certificate is checked against the proxy's address, the service's
// against its name.
TEST_F(ClientTransport, ReachesTheServiceThroughAProxyTunnel) {
    const std::string port = std::to_string(server.port());
    store.setExplicit("api_url", "https://service.example:" + port);
    for (const bool tls : {false, true}) {
        TunnelProxy proxy(tls, server.port());
        env.set("HTTPS_PROXY", proxy.url());
        auto got = get("accounts");
        ASSERT_TRUE(got.has_value()) << proxy.url() << ": " << got.error().message;
        EXPECT_EQ(*got, "{}");
        EXPECT_EQ(proxy.connects(),
                  std::vector<std::string>{"CONNECT service.example:" + port + " HTTP/1.1"});
    }
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(ClientTransport, HttpsProxyIsKnownByItsSubjectAltNameOnly) {
    // The proxy refuses the tunnel once asked, so only its handshake and the
    // CONNECT that follows it matter here.
    store.setExplicit("api_url", "https://api.service.example");
    struct Case {
        ServerCert cert;
        bool reached;  // the handshake succeeded and CONNECT came
    };
    const Case cases[] = {{ServerCert::Good, true}, {ServerCert::CommonNameOnly, false}};
    for (const Case& c : cases) {
        RawOptions options =
            RawOptions::replying("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        options.cert = c.cert;
        RawServer tlsProxy(options);
        env.set("HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(tlsProxy.port()));
        auto got = get("accounts", true, deadlineIn(milliseconds(20'000)));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "API connection failed");
        const auto received = tlsProxy.received();
        if (c.reached) {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(received[0].starts_with("CONNECT api.service.example:443 HTTP/1.1\r\n"))
                << received[0];
        } else {
            EXPECT_EQ(received, std::vector<std::string>{});
        }
    }
}

// With no certificate settings, an authority that was appended to the
// system's bundle file alone (as images and companies often add theirs) is
// trusted as well, and the request still goes out once. Shown in a private
// mount namespace, where a copy of the bundle with the test authority is
// mounted over the system's for one run of the program.
TEST(ClientTrust, AuthorityOnlyInTheSystemBundleIsTrusted) {
    const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!windowsProgram().empty()) {
        GTEST_SKIP() << "Windows keeps its authorities in a store of its own";
    }
    if (!std::filesystem::exists(systemBundle)) {
        GTEST_SKIP() << systemBundle << " is missing: apt-get install ca-certificates";
    }
    const std::vector<std::string> path = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (runProcess("/usr/bin/unshare", {"-m", "true"}, path).status != 0) {
        GTEST_SKIP() << "no private mount namespace can be made here (unshare -m needs root)";
    }
    TempDir dir;
    const std::string bundle =
        dir.write("bundle.pem", readFile(systemBundle) + readFile(testPki().caFile));
    TestServer server;
    const std::string body = R"({"accounts":[]})";
    server.on("GET", "/api/v1/accounts", Answer(200, body));
    RawServer otherName(RawOptions::presenting(ServerCert::OtherName));

    // The program in a namespace of its own, with the extended bundle in
    // place of the system's or with the system's as it is.
    auto runWith = [&](const std::string& url, bool extended) {
        const std::string mount = "mount --bind \"$1\" " + systemBundle + " && ";
        return runProcess(
            "/usr/bin/unshare",
            {"-m", "/bin/sh", "-c", (extended ? mount : "") + "exec \"$0\" accounts", TAVRIN_BINARY,
             bundle},
            {path[0], "HOME=" + dir.path(), "TAVRIN_API_URL=" + url, "TAVRIN_API_KEY=k"});
    };

    ToolResult r = runWith(server.url(), false);
    EXPECT_EQ(r.status, 1) << "the test authority is trusted without the bundle";
    EXPECT_TRUE(r.err.ends_with("\nAPI connection failed\n")) << r.err;
    EXPECT_EQ(server.requestCount(), 0u);

    r = runWith(server.url(), true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, body + "\n");
    EXPECT_EQ(server.requestCount(), 1u);

    // Other faults of a certificate are not retried away.
    r = runWith(otherName.url(), true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("\nAPI connection failed\n")) << r.err;
    EXPECT_EQ(otherName.received(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::test
