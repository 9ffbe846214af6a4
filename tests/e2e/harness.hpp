#pragma once

// Shared pieces of the end-to-end tests: a throwaway certificate authority,
// an HTTPS test server with canned answers that records what it receives, a
// raw listener for broken servers, and a runner for the built program.
// Temporary directories and environment guards come from scratch.hpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scratch.hpp"

namespace tavrin::test {

// ---------------------------------------------------------------- certificates

// A certificate authority and a server certificate for 127.0.0.1, ::1,
// localhost and service.example (a name only reached through TunnelProxy)
// signed by it, made once per test binary in a temporary directory that is
// removed at exit. Files are PEM.
struct TestPki {
    std::string caFile;    // trust this (SSL_CERT_FILE)
    std::string certFile;  // server certificate
    std::string keyFile;   // server private key
    // Same key and authority, but for the name other.example only, or
    // expired yesterday.
    std::string otherNameCertFile;
    std::string expiredCertFile;
    // Same key and authority, the name only as the common name (127.0.0.1,
    // or localhost), without subjectAltName.
    std::string commonNameOnlyCertFile;
    std::string localhostCommonNameOnlyCertFile;
    // For 127.0.0.1 alone (TunnelProxy's).
    std::string addressOnlyCertFile;
};

// Which certificate a raw listener presents.
enum class ServerCert {
    Good,
    OtherName,
    Expired,
    CommonNameOnly,
    LocalhostCommonNameOnly,
    AddressOnly,
};
const TestPki& testPki();

// ---------------------------------------------------------------- HTTPS server

// A canned answer, built in one expression:
//   Answer(404, R"({"error":{"code":"not_found"}})")
//   Answer(200, body).gzipped()
//   Answer(302, "").header("Location", url)
struct Answer {
    int status = 200;
    std::string body;
    // Sent as Content-Type; empty sends none.
    std::string contentType = "application/json";
    // Extra headers, sent as given after Content-Type (a Location for a 3xx,
    // Set-Cookie, "Connection: close" to end the connection afterwards).
    std::vector<std::pair<std::string, std::string>> headers;
    // Send the body gzip-coded with Content-Encoding: gzip; Content-Length is
    // then the coded length.
    bool gzip = false;
    // Wait this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Send the headers (with the full Content-Length) and this many bytes of
    // the (coded) body, then hold the connection until the server stops.
    std::optional<std::size_t> stallAfter;
    // Run on the server's thread once the request is recorded and before
    // anything is answered, while the client waits for the answer.
    std::function<void()> onArrival;

    Answer() = default;
    Answer(int statusCode, std::string content) : status(statusCode), body(std::move(content)) {}

    Answer& type(std::string value) {
        contentType = std::move(value);
        return *this;
    }
    Answer& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Answer& gzipped() {
        gzip = true;
        return *this;
    }
    Answer& delayed(std::chrono::milliseconds by) {
        delay = by;
        return *this;
    }
    Answer& stalled(std::size_t afterBytes) {
        stallAfter = afterBytes;
        return *this;
    }
    Answer& whenAsked(std::function<void()> action) {
        onArrival = std::move(action);
        return *this;
    }
};

struct Header {
    std::string name;  // as the client wrote it
    std::string value;
};

struct RecordedRequest {
    std::string method;
    std::string target;           // the request target as sent: path and query, still escaped
    std::vector<Header> headers;  // in the order sent; values without surrounding blanks
    std::string body;             // exactly as received (multipart included)
    int remotePort = 0;           // the client's port: equal ports mean one reused connection

    // The first value of the header, names compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// An HTTPS/1.1 server on 127.0.0.1 with an ephemeral port and the test
// certificate, serving each connection on its own thread until destroyed.
// Connections stay open between requests unless an answer carries
// "Connection: close". Every request is recorded before it is answered.
// Request bodies must come with Content-Length (chunked ones get a 501).
class TestServer {
  public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The answer for a method and target, e.g. on("GET", "/api/v1/accounts", ...).
    // The target is compared with the raw request target, first whole, then
    // without its query. A later call for the same pair replaces the answer.
    void on(std::string method, std::string target, Answer answer);
    // The answer for requests nothing else matches. Initially 404 with
    // {"error":{"code":"no_canned_answer"}}.
    void setDefault(Answer answer);

    // Scripted answers: each call queues one answer for the method and
    // target, and each request takes the next queued one, before any answer
    // of on(). Once something is queued the server is strict: a request that
    // finds neither a queued answer nor one of on() is unexpected.
    void expect(std::string method, std::string target, Answer answer);
    // "METHOD target" of each request nothing was expected for, in order.
    std::vector<std::string> unexpectedCalls() const;
    // "METHOD target" of each queued answer no request took.
    std::vector<std::string> missingCalls() const;

    // Connections accepted, and TLS handshakes completed on them.
    std::size_t connectionCount() const;
    std::size_t handshakeCount() const;

    int port() const;
    std::string url() const;  // "https://<loopbackName()>:<port>"

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // The latest request; an empty record when there was none.
    RecordedRequest lastRequest() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- raw listener

struct RawOptions {
    // Speak TLS with the test certificate; off: plain TCP, so an HTTPS
    // client's handshake is read and never answered.
    bool tls = true;
    // Sent as it is once a request (header block and Content-Length body) has
    // been read; empty sends nothing.
    std::string reply;
    // After the reply, close the connection; otherwise hold it open until the
    // listener is destroyed.
    bool closeAfterReply = true;
    // Close with a reset (RST) instead of an orderly end.
    bool resetAfterReply = false;
    ServerCert cert = ServerCert::Good;

    // Reads the request and never answers (tls off: not even the handshake).
    static RawOptions silent(bool tls = true) { return RawOptions{tls, {}, false}; }
    // Answers these bytes, then closes or holds the connection.
    static RawOptions replying(std::string bytes, bool thenClose = true) {
        return RawOptions{true, std::move(bytes), thenClose};
    }
    // Answers these bytes, then resets the connection.
    static RawOptions resetting(std::string bytes) {
        RawOptions o{true, std::move(bytes), true};
        o.resetAfterReply = true;
        return o;
    }
    // Presents a certificate the client must refuse and answers a valid 200.
    static RawOptions presenting(ServerCert cert) {
        RawOptions o{true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true};
        o.cert = cert;
        return o;
    }
};

// A listener on 127.0.0.1 for servers that misbehave: silent, stalling, or
// answering bytes that no well-behaved server would send. Serves one request
// per connection and records its bytes exactly as received.
class RawServer {
  public:
    explicit RawServer(RawOptions options);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const;
    std::string url() const;  // "https://<loopbackName()>:<port>"

    // One entry per connection that sent anything, in order of arrival. A
    // request is recorded once complete; bytes of an incomplete one when its
    // connection ends (at the latest when the listener is destroyed).
    std::vector<std::string> received() const;
    std::size_t connectionCount() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- proxy

// A proxy on 127.0.0.1 (HTTPS with the certificate for that address alone,
// or plain HTTP) that
// answers each CONNECT with a tunnel to 127.0.0.1:targetPort, whatever host
// the request names, so that a client can be sent through it to a test
// server under another name.
class TunnelProxy {
  public:
    TunnelProxy(bool tls, int targetPort);
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    std::string url() const;  // "https://127.0.0.1:<port>", or http
    // The request line of each CONNECT, in order.
    std::vector<std::string> connects() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A SOCKS5 proxy on 127.0.0.1 without authentication that, asked for any
// name or address, waits `grantAfter` (cut short when it is destroyed), then
// connects to 127.0.0.1:targetPort, grants, and relays both ways.
class SocksProxy {
  public:
    SocksProxy(int targetPort, std::chrono::milliseconds grantAfter);
    ~SocksProxy();
    SocksProxy(const SocksProxy&) = delete;
    SocksProxy& operator=(const SocksProxy&) = delete;

    std::string url() const;  // "socks5h://127.0.0.1:<port>"
    // Each destination asked for, as "host:port", in order.
    std::vector<std::string> requests() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// A loopback port with nothing listening on it (connections are refused),
// held for the life of the test binary so nothing else can take it.
int deadPort();

// A loopback port that was free a moment ago, for a server the test starts
// itself; another process may take it first, so callers retry on failure.
int freePort();

// ---------------------------------------------------------------- processes

struct ToolResult {
    int status = -1;  // exit status; -1 when the child ended by a signal
    std::string out;
    std::string err;
    int signal = 0;           // the signal that ended the child, if one did
    bool coreDumped = false;  // and whether the system wrote a core dump of it
};

// How a program is started beyond its arguments, environment and streams.
struct StartOptions {
    // Standard descriptors (0, 1, 2) it starts without, as after `>&-`.
    std::vector<int> closed;
    // Called with its process ID as soon as it runs.
    std::function<void(int pid)> started;
};

// Environment changes over the base environment; nullopt removes a variable.
using EnvVars = std::map<std::string, std::optional<std::string>>;

// Runs the built program (TAVRIN_BINARY) with the arguments (without the
// program name) in a clean environment: SSL_CERT_FILE=<test CA>,
// HOME=<a fresh empty directory, removed afterwards>, PATH=<this process's
// PATH>, then `env` applied on top. `input` is written to its standard input,
// which is then closed; standard output and error are captured. `cwd`, when
// not empty, is the child's working directory. A child still running after
// two minutes is killed.
ToolResult runTool(const std::vector<std::string>& args, const EnvVars& env = {},
                   std::string_view input = {}, const std::string& cwd = {});

// Like runTool, started as `start` says.
ToolResult runToolWith(const std::vector<std::string>& args, const EnvVars& env,
                       std::string_view input, const std::string& cwd, const StartOptions& start);

// Like runTool, but standard error is a pseudo-terminal in raw mode (as a
// user's terminal would be), and `err` holds what appeared on it.
ToolResult runToolOnTerminal(const std::vector<std::string>& args, const EnvVars& env = {},
                             std::string_view input = {});

// The Windows program under test (TAVRIN_TEST_WINDOWS_EXE), run through wine
// (TAVRIN_TEST_WINE, default /usr/bin/wine) and the test launcher
// (TAVRIN_TEST_WINDOWS_LAUNCHER) in place of TAVRIN_BINARY when set; empty
// for the native program.
const std::string& windowsProgram();
const std::string& windowsLauncher();
std::string wineProgram();
// The wine command's arguments for running the Windows program with `args`
// in `environment`: HOME there becomes its USERPROFILE.
std::vector<std::string> windowsArguments(const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment);
// The same through `launcher` (the test launcher under some name) with its
// environment options ("--set NAME=VALUE", "--unset NAME").
std::vector<std::string> launcherArguments(const std::string& launcher,
                                           const std::vector<std::string>& options,
                                           const std::vector<std::string>& args);
// `environment` plus the wine settings of this test run.
std::vector<std::string> windowsEnvironment(std::vector<std::string> environment);

// The server's host in URLs: "127.0.0.1", or "localhost" for the Windows
// program, whose TLS under wine does not match an IP address against the
// certificate's names.
std::string loopbackName();

// The same for any program, with exactly the given environment
// ("NAME=value" entries). With stderrTerminal, standard error is a
// pseudo-terminal.
ToolResult runProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, std::string_view input = {},
                      const std::string& cwd = {}, bool stderrTerminal = false,
                      const StartOptions& start = {});

}  // namespace tavrin::test
