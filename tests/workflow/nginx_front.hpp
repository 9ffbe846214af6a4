#pragma once

// nginx in front of a tavrin-sandbox, as a real service stands behind a
// proxy: TLS on a loopback port with the test CA's certificate, HTTP/2 on
// one port and HTTP/1.1 alone on another, passed on to the sandbox over
// kept-alive TLS connections. Its access log says which client connection
// carried each request. One process without a master (killed with the test
// by the kernel too), in a private prefix removed afterwards.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace tavrin::test {

class NginxFront {
  public:
    // Whether nginx is installed where Debian puts it.
    static bool available();
    // In front of the sandbox at `upstreamPort`, whose CA nginx trusts.
    static std::expected<std::unique_ptr<NginxFront>, std::string> start(
        int upstreamPort, const std::string& upstreamCa);

    ~NginxFront();
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    // API base URLs: HTTP/2 (or HTTP/1.1 to a client without it), and
    // HTTP/1.1 only.
    std::string url() const;
    std::string http1Url() const;
    // The authority to trust for both.
    static std::string caFile();

    struct Logged {
        std::int64_t connection = 0;  // nginx's serial number of the client connection
        int port = 0;                 // the port it came in on
        std::string protocol;         // "HTTP/2.0", "HTTP/1.1"
        std::string method;
        std::string uri;
        int status = 0;
        std::string idempotencyKey;
    };
    // Every request answered so far, in the order nginx finished them.
    std::vector<Logged> log() const;
    int port() const { return port_; }
    int http1Port() const { return http1Port_; }

  private:
    NginxFront() = default;
    TempDir prefix_;
    pid_t pid_ = -1;
    int port_ = 0;
    int http1Port_ = 0;
};

}  // namespace tavrin::test
