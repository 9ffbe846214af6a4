#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {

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

}  // namespace tavrin::test
