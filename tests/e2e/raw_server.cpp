#include "raw_server.hpp"

#include <mutex>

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
};

void RawServer::Impl::serve(Connection& connection) {
    std::string pending;
    Incoming in = readRequest(connection, pending);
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
    impl.listener = std::make_unique<Listener>(
        impl.options.tls, [&impl](Connection& connection) { impl.serve(connection); },
        impl.options.cert);
}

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
