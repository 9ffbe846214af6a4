#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::test {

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

}  // namespace tavrin::test
