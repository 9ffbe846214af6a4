#pragma once

// The listener under every test server and proxy: a loopback socket, each
// connection (plain or TLS) on a thread of its own, and the reading of one
// HTTP request off a connection. Only the harness's own units include this.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness_base.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"

namespace tavrin::test::detail {

using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// A listening socket on 127.0.0.1 with an ephemeral port, which `port` receives.
Fd listenLoopback(int& port);

// A server TLS context that presents the certificate given.
SslCtxPtr serverContext(ServerCert which = ServerCert::Good);

// Has the context choose HTTP/2 ("h2") whenever the client offers it.
void chooseHttp2(SSL_CTX* ctx);

// One accepted connection, plain or TLS. The listener owns the socket.
class Connection {
  public:
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_.reset(SSL_new(ctx));
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            peerPort_ = ntohs(peer.sin_port);
        }
    }

    bool handshake() {
        if (!ssl_) {
            return true;
        }
        return SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_accept(ssl_.get()) == 1;
    }

    // Some bytes appended to `into`; false at the end of the stream or on error.
    bool read(std::string& into) {
        char buffer[16384];
        long n = 0;
        if (ssl_) {
            n = SSL_read(ssl_.get(), buffer, static_cast<int>(sizeof buffer));
        } else {
            n = static_cast<long>(::recv(fd_, buffer, sizeof buffer, 0));
        }
        if (n <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1 << 20);
            long n = 0;
            if (ssl_) {
                n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(chunk));
            } else {
                n = static_cast<long>(::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL));
            }
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the connection abruptly: the peer sees a reset, not an end.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Ends the connection so that the peer sees the end of the stream.
    void close() {
        if (ssl_) {
            SSL_shutdown(ssl_.get());
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    int peerPort() const { return peerPort_; }
    int fd() const { return fd_; }
    // TLS bytes already read from the socket and not yet taken.
    bool buffered() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

  private:
    int fd_;
    SslPtr ssl_;
    int peerPort_ = 0;
};

// Accepts connections on 127.0.0.1 and serves each on a thread of its own.
// Stopping shuts every socket down, which wakes any thread blocked on one.
class Listener {
  public:
    using Serve = std::function<void(Connection&)>;

    Listener(bool tls, Serve serve, ServerCert cert = ServerCert::Good, bool http2 = false)
        : serve_(std::move(serve)) {
        if (tls) {
            ctx_ = serverContext(cert);
            if (http2) {
                chooseHttp2(ctx_.get());
            }
        }
        socket_ = listenLoopback(port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            ::shutdown(socket_.get(), SHUT_RDWR);
            for (const Fd& fd : sockets_) {
                ::shutdown(fd.get(), SHUT_RDWR);
            }
        }
        stopped_.notify_all();
        acceptor_.join();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        sockets_.clear();
    }

    // Waits for the listener to stop, at most `limit` when given; true when
    // it is stopping.
    bool waitForStop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        std::unique_lock lock(mutex_);
        if (limit) {
            return stopped_.wait_for(lock, *limit, [this] { return stopping_; });
        }
        stopped_.wait(lock, [this] { return stopping_; });
        return true;
    }

    int port() const { return port_; }

    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return sockets_.size();
    }

    std::size_t handshakeCount() const { return handshakes_.load(); }

  private:
    void acceptLoop() {
        while (true) {
            const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (stopping_) {
                if (fd >= 0) {
                    ::close(fd);
                }
                return;
            }
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            // Answers go out in several writes; none may wait for an ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            sockets_.emplace_back(fd);
            workers_.emplace_back([this, fd] {
                Connection connection(fd, ctx_.get());
                if (connection.handshake()) {
                    if (ctx_) {
                        ++handshakes_;
                    }
                    serve_(connection);
                }
            });
        }
    }

    Serve serve_;
    SslCtxPtr ctx_;
    Fd socket_;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<Fd> sockets_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> handshakes_{0};
};

// One request read off a connection.
struct Incoming {
    std::string raw;  // the header block and body as received
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    bool complete = false;
    bool chunked = false;  // a chunked body, which is not read
};

// Reads the next request; `pending` carries bytes already read past the
// previous one. Incomplete when the stream ends first.
Incoming readRequest(Connection& connection, std::string& pending);

}  // namespace tavrin::test::detail
