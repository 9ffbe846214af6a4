/*
 * Implements a scriptable HTTPS server for tests. The listener hands each connection to
 * Impl::serve(), which loops over its requests: read, record, choose an answer through
 * answerFor(), then write it, until the connection ends or the server stops. Tests fill the queues
 * and routes from their own thread and read the records back later, so one mutex guards that
 * shared state. A queued answer wins over a standing route, and a route wins over the fallback.
 */
#include "test_server.hpp"

// Only for its gzip coder.
#include <httplib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "harness_base.hpp"
#include "listener.hpp"
#include "windows_glue.hpp"

namespace tavrin::test {

namespace {

using detail::Connection;
using detail::die;
using detail::equalsIgnoreCase;
using detail::Incoming;
using detail::Listener;
using detail::readRequest;

}  // namespace

// ---------------------------------------------------------------- RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (equalsIgnoreCase(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

// Shows repeated headers, which header() hides by returning the first match.
std::size_t RecordedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const Header& h) { return equalsIgnoreCase(h.name, name); }));
}

// ---------------------------------------------------------------- TestServer

namespace {

// A status missing from the table still gets a valid status line: 413 is sent as "HTTP/1.1 413
// Status".
std::string reasonPhrase(int status) {
    static const std::map<int, std::string> phrases{
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    const auto it = phrases.find(status);
    return it != phrases.end() ? it->second : "Status";
}

// The data goes in as one final block (the true argument), so the gzip trailer is written as well.
// The output may arrive in several pieces, so the callback appends, and returns true to keep the
// compressor going.
std::string gzipCoded(const std::string& data) {
    httplib::detail::gzip_compressor compressor;
    std::string out;
    const bool ok = compressor.compress(data.data(), data.size(), true,
                                        [&out](const char* chunk, std::size_t n) {
                                            out.append(chunk, n);
                                            return true;
                                        });
    if (!ok) {
        die("gzip coding failed");
    }
    return out;
}

struct Route {
    std::string method;
    std::string target;
    Answer answer;
};

struct Script {
    std::string method;
    std::string target;
    std::deque<Answer> answers;
};

std::string callName(std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target);
}

}  // namespace

// The mutex guards the routes, scripts, strict flag, fallback and both records. The listener is
// set once by the TestServer constructor and used without the lock.
struct TestServer::Impl {
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<Script> scripts;
    // Set by the first expect() and not reset afterwards, so unmatched requests are noted from
    // then on.
    bool strict = false;
    std::vector<std::string> unexpected;
    Answer fallback{404, R"({"error":{"code":"no_canned_answer"}})"};
    std::vector<RecordedRequest> requests;
    // Last: stopped first, while everything its threads use is still there.
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
    Answer answerFor(const Incoming& in);
};

// The caller must hold the mutex, as this takes answers off queues and may add to unexpected. For
// GET /a?x=1 it looks for a queued "/a?x=1", then a queued "/a", and only then for routes in the
// same order. So a queued "/a" beats a route for the exact "/a?x=1".
Answer TestServer::Impl::answerFor(const Incoming& in) {
    const std::string_view target = in.target;
    const std::string_view path = target.substr(0, target.find('?'));
    for (const std::string_view wanted : {target, path}) {
        for (Script& script : scripts) {
            // A script whose queue has run dry is passed over, so a further request can still be
            // answered by a route and is then not unexpected.
            if (script.method == in.method && script.target == wanted && !script.answers.empty()) {
                Answer next = std::move(script.answers.front());
                script.answers.pop_front();
                return next;
            }
        }
    }
    for (const std::string_view wanted : {target, path}) {
        for (const Route& route : routes) {
            if (route.method == in.method && route.target == wanted) {
                return route.answer;
            }
        }
    }
    // The request is only noted here; the client still gets the fallback answer.
    if (strict) {
        unexpected.push_back(callName(in.method, in.target));
    }
    return fallback;
}

// Runs on the connection's thread. pending lives outside the loop so that whatever readRequest()
// leaves in it is there for the next request on the same connection.
void TestServer::Impl::serve(Connection& connection) {
    std::string pending;
    while (true) {
        Incoming in = readRequest(connection, pending);
        if (!in.complete) {
            return;
        }
        Answer answer;
        {
            // Recording and choosing happen under one lock, so with several connections the order
            // of requests matches the order in which queued answers are handed out. The lock is
            // released before the callback, the delay and the writes, so onArrival may call
            // TestServer methods without deadlock and a slow answer does not hold up other
            // connections.
            std::lock_guard lock(mutex);
            requests.push_back(
                RecordedRequest{in.method, in.target, in.headers, in.body, connection.peerPort()});
            // A chunked request gets the 501 without touching the queues, so an answer queued for
            // it stays there and shows up in missingCalls(). The connection is closed afterwards.
            answer = in.chunked ? Answer(501, "") : answerFor(in);
        }
        if (answer.onArrival) {
            answer.onArrival();
        }
        if (answer.delay.count() > 0 && listener->waitForStop(answer.delay)) {
            return;
        }

        const std::string payload = answer.gzip ? gzipCoded(answer.body) : answer.body;
        // These statuses carry no body in HTTP, so neither body nor Content-Length is sent, even
        // if the answer has content. A HEAD request differs: it loses the body below but keeps the
        // length.
        const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           reasonPhrase(answer.status) + "\r\n";
        if (!answer.contentType.empty()) {
            head += "Content-Type: " + answer.contentType + "\r\n";
        }
        bool closeAfter = in.chunked;
        for (const auto& [name, value] : answer.headers) {
            head += name + ": " + value + "\r\n";
            if (equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close")) {
                closeAfter = true;
            }
        }
        if (answer.gzip) {
            head += "Content-Encoding: gzip\r\n";
        }
        if (!bodiless) {
            head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
        }
        head += "\r\n";

        std::string_view body = payload;
        if (bodiless || in.method == "HEAD") {
            body = {};
        }
        // Content-Length above already states the full payload. With a payload of 100 bytes and
        // stalled(10), the client reads 10 bytes and waits for 90 that do not come.
        if (answer.stallAfter) {
            body = body.substr(0, std::min(body.size(), *answer.stallAfter));
        }
        if (!connection.write(head) || !connection.write(body)) {
            return;
        }
        if (answer.stallAfter) {
            listener->waitForStop();
            return;
        }
        if (closeAfter) {
            connection.close();
            return;
        }
    }
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    // The lambda captures the heap-allocated Impl, whose address stays the same for the server's
    // lifetime.
    impl.listener = std::make_unique<Listener>(
        true, [&impl](Connection& connection) { impl.serve(connection); });
}

// Stops the listener while impl_ is still whole, because serve() uses the mutex, the queues and
// the listener itself.
TestServer::~TestServer() { impl_->listener->stop(); }

void TestServer::on(std::string method, std::string target, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    for (Route& route : impl_->routes) {
        if (route.method == method && route.target == target) {
            route.answer = std::move(answer);
            return;
        }
    }
    impl_->routes.push_back(Route{std::move(method), std::move(target), std::move(answer)});
}

void TestServer::setDefault(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(answer);
}

// Calls for the same pair append to one queue, so answers go out in the order they were queued.
// There is no order between different pairs.
void TestServer::expect(std::string method, std::string target, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->strict = true;
    for (Script& script : impl_->scripts) {
        if (script.method == method && script.target == target) {
            script.answers.push_back(std::move(answer));
            return;
        }
    }
    // The script starts with an empty queue and the answer is pushed afterwards, because listing
    // it in the braces would copy it rather than move it.
    impl_->scripts.push_back(Script{std::move(method), std::move(target), {}});
    impl_->scripts.back().answers.push_back(std::move(answer));
}

std::vector<std::string> TestServer::unexpectedCalls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unexpected;
}

// Lists a call once per answer left, so two unused answers give the same name twice. Ask after the
// client has finished, or requests still to come count as missing.
std::vector<std::string> TestServer::missingCalls() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> missing;
    for (const Script& script : impl_->scripts) {
        for (std::size_t i = 0; i < script.answers.size(); ++i) {
            missing.push_back(callName(script.method, script.target));
        }
    }
    return missing;
}

std::size_t TestServer::connectionCount() const { return impl_->listener->connectionCount(); }

std::size_t TestServer::handshakeCount() const { return impl_->listener->handshakeCount(); }

int TestServer::port() const { return impl_->listener->port(); }

std::string TestServer::url() const {
    return "https://" + loopbackName() + ":" + std::to_string(port());
}

// Returns a copy made under the lock, so a test can walk through it while the server goes on
// recording.
std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t TestServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

RecordedRequest TestServer::lastRequest() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

}  // namespace tavrin::test
