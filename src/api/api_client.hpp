#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/proxy.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::api {

// One request to the service as a command asks for it. The body is a view
// of the caller's memory (an upload is never copied): it must outlive the
// exchange, so never build it from a temporary for `start`.
struct Call {
    std::string method{};
    std::string path{};  // below the API prefix, segments already escaped
    // None: no body at all, which differs from an empty one.
    std::optional<std::string_view> body{};
    std::string contentType{};     // sent with a body
    std::string idempotencyKey{};  // empty: none
    // A JSON answer is checked and may be 16 MiB; any other 8 MiB.
    bool jsonExpected = true;
};

// The body of a 2xx answer, or the one fixed message of the failure.
using Reply = Result<std::string>;

// Where trust in the service (and an HTTPS proxy) comes from: the files the
// user named, else the system's own.
struct TrustChoice {
    std::string certFile;  // SSL_CERT_FILE
    std::string certDir;   // SSL_CERT_DIR
};

// Everything a client needs to know, resolved before it is built: nothing
// is looked up later.
struct ClientConfig {
    std::string apiUrl;   // as set; checked at each call
    std::string key;      // empty: none, which each call reports
    std::string account;  // empty: no X-Account-Id
    ProxyEnv proxy;
    TrustChoice trust;
};

// Told while one call waits for its answer, so that a terminal can show
// it: the time waited, about once a second, then that the wait is over,
// before the answer or the error is handed back.
class WaitWatcher {
  public:
    virtual void waiting(std::chrono::steady_clock::duration waited) = 0;
    virtual void ended() = 0;

  protected:
    ~WaitWatcher() = default;
};

// What commands talk to the service through. Several exchanges may be in
// flight at once: start them, then collect each as it finishes. `call` is
// one exchange to its end.
class ApiClient {
  public:
    using Ticket = std::uint64_t;
    struct Finished {
        Ticket ticket;
        Reply reply;
        // For callers that retry: the answer's HTTP status (0 when none came),
        // its Retry-After value (empty: none), and whether the call was refused
        // before anything went out, which no retry can change.
        long status = 0;
        std::string retryAfter{};
        bool refused = false;
        // The body of an answer outside 2xx, where the service's error record
        // is, for callers that keep it; empty otherwise.
        std::string errorBody{};
    };

    ApiClient() = default;
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;
    virtual ~ApiClient() = default;

    // Takes the exchange in hand; it goes out and is carried on by wait().
    // The context is copied; the cancel flag and progress hook it points
    // to, and the body, must outlive the exchange.
    virtual Ticket start(const Context& context, Call call) = 0;
    // Carries every outstanding exchange on until at least one has finished,
    // and returns those finished; empty when none is outstanding, or when
    // `until` passes first (a loop that must also keep time wakes then).
    std::vector<Finished> wait(std::optional<std::chrono::steady_clock::time_point> until = {});
    // One exchange, start to end; others in flight go on meanwhile and are
    // returned by the next wait().
    Reply call(const Context& context, Call call);
    Reply call(Call c) { return call(Context{}, std::move(c)); }
    // Who `call` tells about its waits (none by default; null: none again).
    // Exchanges started and collected by the caller are its own to show.
    void watchWaits(WaitWatcher* watcher) { watcher_ = watcher; }

  protected:
    virtual std::vector<Finished> waitSome(
        std::optional<std::chrono::steady_clock::time_point> until) = 0;

  private:
    std::deque<Finished> early_;  // finished while `call` waited for another
    WaitWatcher* watcher_ = nullptr;
};

// Hands out clients: one built from the settings as they are at the moment
// of asking, or from a configuration the caller has changed (the key being
// verified, no account).
class ApiClients {
  public:
    virtual ~ApiClients() = default;
    virtual ClientConfig config() const = 0;
    virtual std::unique_ptr<ApiClient> client(const ClientConfig& config) = 0;
    std::unique_ptr<ApiClient> client() { return client(config()); }
};

}  // namespace tavrin::api
