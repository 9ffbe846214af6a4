#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace tavrin::test {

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
    // Speak HTTP/2 (chosen through ALPN): answer the first request's headers
    // with a 200, then send empty DATA frames on its stream for 30 seconds,
    // or until the client goes or the listener is destroyed, and close.
    // `reply` is unused.
    bool floodHttp2 = false;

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
    // The HTTP/2 flood of empty DATA frames (see floodHttp2).
    static RawOptions floodingEmptyHttp2Frames() {
        RawOptions o{true, {}, false};
        o.floodHttp2 = true;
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

}  // namespace tavrin::test
