#include "proxies.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "harness_base.hpp"
#include "listener.hpp"

namespace tavrin::test {

namespace {

using detail::Connection;
using detail::Fd;
using detail::Incoming;
using detail::Listener;
using detail::readRequest;

}  // namespace

// ---------------------------------------------------------------- TunnelProxy

static void relay(Connection& connection, const Fd& upstream, std::string toUpstream);

// tls and targetPort are set before the listener exists and not written again, so serve reads them
// without the mutex; connects may grow while the test reads it and needs the lock.
struct TunnelProxy::Impl {
    bool tls = false;
    int targetPort = 0;
    mutable std::mutex mutex;
    std::vector<std::string> connects;
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
};

void TunnelProxy::Impl::serve(Connection& connection) {
    std::string pending;
    Incoming in = readRequest(connection, pending);
    if (!in.complete) {
        return;
    }
    {
        // Noted before the method check and the upstream connect, so a request answered with 502
        // is in the list too.
        std::lock_guard lock(mutex);
        connects.push_back(in.raw.substr(0, in.raw.find("\r\n")));
    }
    Fd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    if (in.method != "CONNECT" || upstream.get() < 0 ||
        ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        connection.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    if (!connection.write("HTTP/1.1 200 Connection established\r\n\r\n")) {
        return;
    }
    relay(connection, upstream, std::move(pending));
}

// Both ways on this one thread until either side ends: a TLS connection takes
// no reads and writes from two threads at once.
static void relay(Connection& connection, const Fd& upstream, std::string toUpstream) {
    while (true) {
        if (!toUpstream.empty()) {
            // MSG_NOSIGNAL makes a write to a closed upstream fail with an error; a SIGPIPE could
            // end the test process.
            if (::send(upstream.get(), toUpstream.data(), toUpstream.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(toUpstream.size())) {
                return;
            }
            toUpstream.clear();
        }
        pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        // Bytes the connection has buffered do not make its socket readable, so poll could wait
        // with data at hand. When poll is skipped, revents stay zero and only the client side is
        // read this time round.
        if (!connection.buffered() && ::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // A hang-up or error counts as readable, so that the read meets the end and stops the
        // relay.
        if (connection.buffered() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!connection.read(toUpstream)) {
                return;
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[16384];
            const ssize_t n = ::recv(upstream.get(), buffer, sizeof buffer, 0);
            if (n <= 0 ||
                !connection.write(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

TunnelProxy::TunnelProxy(bool tls, int targetPort) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.tls = tls;
    impl.targetPort = targetPort;
    // Made last, so a handler that starts at once finds the fields above set. The captured
    // reference stays valid because Impl lives on the heap behind impl_.
    impl.listener = std::make_unique<Listener>(
        tls, [&impl](Connection& connection) { impl.serve(connection); }, ServerCert::AddressOnly);
}

TunnelProxy::~TunnelProxy() { impl_->listener->stop(); }

std::string TunnelProxy::url() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->listener->port());
}

std::vector<std::string> TunnelProxy::connects() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connects;
}

// ---------------------------------------------------------------- SocksProxy

struct SocksProxy::Impl {
    int targetPort = 0;
    std::chrono::milliseconds grantAfter{0};
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
};

void SocksProxy::Impl::serve(Connection& connection) {
    std::string in;
    // Reads until `in` holds at least n bytes.
    const auto need = [&](std::size_t n) {
        while (in.size() < n) {
            if (!connection.read(in)) {
                return false;
            }
        }
        return true;
    };
    // Unsigned, because a plain char may be negative: a name length of 200 could otherwise read as
    // -56.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    // Greeting: version 5, the methods offered; only "none" is taken.
    if (!need(2) || byte(0) != 5 || !need(2 + byte(1)) ||
        in.find('\0', 2) >= 2 + static_cast<std::size_t>(byte(1))) {
        // The zero byte must lie within the offered methods, as later bytes may be in already.
        // Greeting 05 01 00 has it at index 2, below 2 + 1, and goes on; 05 01 02 has none and is
        // refused here.
        connection.write(std::string("\x05\xff", 2));
        return;
    }
    in.erase(0, 2 + byte(1));
    if (!connection.write(std::string("\x05\x00", 2))) {
        return;
    }
    // Request: CONNECT to a name (3) or an IPv4 address (1).
    if (!need(5) || byte(0) != 5 || byte(1) != 1) {
        return;
    }
    std::string host;
    std::size_t end = 0;
    if (byte(3) == 3) {
        // end is where the two port bytes start: a 9-byte name fills bytes 5 to 13, so end is 14
        // and 16 bytes are needed.
        end = 5 + byte(4);
        if (!need(end + 2)) {
            return;
        }
        host = in.substr(5, byte(4));
    } else if (byte(3) == 1) {
        end = 8;
        if (!need(end + 2)) {
            return;
        }
        host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." +
               std::to_string(byte(6)) + "." + std::to_string(byte(7));
    } else {
        return;
    }
    // High byte first: 1 and 187 give 1 * 256 + 187 = 443.
    const int port = byte(end) * 256 + byte(end + 1);
    {
        std::lock_guard lock(mutex);
        requests.push_back(host + ":" + std::to_string(port));
    }
    // Only the request is dropped; what the client sent ahead of the grant stays in `in` for
    // relay.
    in.erase(0, end + 2);
    if (listener->waitForStop(grantAfter)) {
        return;
    }
    Fd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    if (upstream.get() < 0 ||
        ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        connection.write(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
        return;
    }
    if (!connection.write(std::string("\x05\x00\x00\x01\x7f\0\0\x01\0\0", 10))) {
        return;
    }
    relay(connection, upstream, std::move(in));
}

SocksProxy::SocksProxy(int targetPort, std::chrono::milliseconds grantAfter)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.targetPort = targetPort;
    impl.grantAfter = grantAfter;
    impl.listener = std::make_unique<Listener>(
        false, [&impl](Connection& connection) { impl.serve(connection); });
}

// Stops the listener while Impl is still whole, which also cuts short a serve waiting out
// grantAfter.
SocksProxy::~SocksProxy() { impl_->listener->stop(); }

std::string SocksProxy::url() const {
    return "socks5h://127.0.0.1:" + std::to_string(impl_->listener->port());
}

std::vector<std::string> SocksProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace tavrin::test
