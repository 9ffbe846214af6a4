/*
 * Runs a loopback server that plays one scripted exchange on a connection and keeps bytes it was
 * sent. The listener calls serve, which either turns to flood for HTTP/2 or reads one request,
 * records it, and then replies, holds, resets or closes as the options say. The options are fixed
 * before the listener exists; the recorded bytes are shared with the test under the mutex.
 */
#include "raw_server.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "listener.hpp"
#include "windows_glue.hpp"

namespace tavrin::test {

namespace {

using detail::Connection;
using detail::Incoming;
using detail::Listener;
using detail::readRequest;

}  // namespace

struct RawServer::Impl {
    RawOptions options;
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
    void flood(Connection& connection);
};

namespace {

// An HTTP/2 frame header: 24-bit length, type, flags, stream.
std::string frameHeader(std::uint32_t length, unsigned char type, unsigned char flags,
                        std::uint32_t stream) {
    // Numbers go out high byte first, so length 260 becomes 0, 1, 4. The string is built with an
    // explicit size because the header may hold zero bytes.
    const unsigned char bytes[9] = {static_cast<unsigned char>(length >> 16),
                                    static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length),
                                    type,
                                    flags,
                                    static_cast<unsigned char>(stream >> 24),
                                    static_cast<unsigned char>(stream >> 16),
                                    static_cast<unsigned char>(stream >> 8),
                                    static_cast<unsigned char>(stream)};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The first three are frame types, the next two flags. Equal values do not clash, as type and
// flags are separate header bytes.
constexpr unsigned char kData = 0x0;
constexpr unsigned char kHeaders = 0x1;
constexpr unsigned char kSettings = 0x4;
constexpr unsigned char kAck = 0x1;
constexpr unsigned char kEndHeaders = 0x4;
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

// Written by hand, frame by frame: our SETTINGS and the ACK of the client's,
// then, once the client's first HEADERS frame is in, a 200 (HPACK's static
// entry 8) on its stream and empty DATA frames for as long as they go out.
void RawServer::Impl::flood(Connection& connection) {
    std::string in;
    while (in.size() < kClientPreface.size()) {
        if (!connection.read(in)) {
            return;
        }
    }
    if (!in.starts_with(kClientPreface)) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        received.push_back(in.substr(0, kClientPreface.size()));
    }
    if (!connection.write(frameHeader(0, kSettings, 0, 0) + frameHeader(0, kSettings, kAck, 0))) {
        return;
    }
    std::size_t at = kClientPreface.size();
    std::uint32_t stream = 0;
    // at marks the start of the next frame. Reads append to `in`, so a frame may come in pieces or
    // several at once.
    while (stream == 0) {
        while (in.size() - at < 9) {
            if (!connection.read(in)) {
                return;
            }
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[at + i]); };
        const std::size_t length =
            (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
        if (byte(3) == kHeaders) {
            stream = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                     (std::uint32_t{byte(7)} << 8) | byte(8);
        }
        // The payload is read but not decoded, so that at can step over it: a frame of length 18
        // moves it on by 27.
        while (in.size() - at < 9 + length) {
            if (!connection.read(in)) {
                return;
            }
        }
        at += 9 + length;
    }
    // The one-byte header block is complete, hence END_HEADERS; END_STREAM is left unset, so the
    // response stays open for DATA.
    if (!connection.write(frameHeader(1, kHeaders, kEndHeaders, stream) + "\x88")) {
        return;
    }
    std::string empties;
    // One write carries 2048 headers of 9 bytes, 18432 in all. Empty DATA frames use up no
    // flow-control window, so no WINDOW_UPDATE has to be awaited.
    for (int i = 0; i < 2048; ++i) {
        empties += frameHeader(0, kData, 0, stream);
    }
    // Bounded, so that a client that does not give up holds the test up for
    // a while only.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && connection.write(empties)) {
    }
    connection.close();
}

void RawServer::Impl::serve(Connection& connection) {
    if (options.floodHttp2) {
        flood(connection);
        return;
    }
    std::string pending;
    Incoming in = readRequest(connection, pending);
    // Recorded before the completeness check, so the bytes of a request cut short can be seen too.
    if (!in.raw.empty()) {
        std::lock_guard lock(mutex);
        received.push_back(in.raw);
    }
    if (!in.complete) {
        return;
    }
    if (!options.reply.empty() && !connection.write(options.reply)) {
        return;
    }
    // With nothing to reply, the connection is held whatever closeAfterReply says; resetAfterReply
    // counts only past this point.
    if (options.reply.empty() || !options.closeAfterReply) {
        listener->waitForStop();
        return;
    }
    if (options.resetAfterReply) {
        connection.reset();
        return;
    }
    connection.close();
}

RawServer::RawServer(RawOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.options = std::move(options);
    // floodHttp2 goes to the listener as well, because ALPN settles the protocol in the TLS
    // handshake, before serve speaks it.
    impl.listener = std::make_unique<Listener>(
        impl.options.tls, [&impl](Connection& connection) { impl.serve(connection); },
        impl.options.cert, impl.options.floodHttp2);
}

// Stopping also ends the wait of held connections, while Impl is still whole.
RawServer::~RawServer() { impl_->listener->stop(); }

int RawServer::port() const { return impl_->listener->port(); }

std::string RawServer::url() const {
    return "https://" + loopbackName() + ":" + std::to_string(port());
}

std::vector<std::string> RawServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t RawServer::connectionCount() const { return impl_->listener->connectionCount(); }

}  // namespace tavrin::test
