// Several exchanges in flight at once through one transport: they go out
// together, each reply reaches its own ticket, and one failing or dropped
// leaves the others be.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "client_fixture.hpp"

namespace tavrin::test {
namespace {

using std::chrono::milliseconds;
using Ticket = api::ApiClient::Ticket;

// Holds each request that arrives until `together` are inside at once, or a
// generous bound has passed, and tells the most it held at once.
class Gate {
  public:
    explicit Gate(std::size_t together) : together_(together) {}

    std::function<void()> arrival() {
        return [this] {
            std::unique_lock lock(mutex_);
            ++inside_;
            most_ = std::max(most_, inside_);
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20),
                              [this] { return most_ >= together_; });
            --inside_;
        };
    }
    std::size_t mostInside() const {
        std::lock_guard lock(mutex_);
        return most_;
    }

  private:
    const std::size_t together_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t inside_ = 0;
    std::size_t most_ = 0;
};

// Every reply the client hands over until it has `count`, by ticket; a
// ticket handed over twice fails the test.
std::map<Ticket, api::Reply> collect(api::ApiClient& client, std::size_t count) {
    std::map<Ticket, api::Reply> replies;
    while (replies.size() < count) {
        std::vector<api::ApiClient::Finished> finished = client.wait();
        if (finished.empty()) {
            break;
        }
        for (api::ApiClient::Finished& f : finished) {
            EXPECT_TRUE(replies.emplace(f.ticket, std::move(f.reply)).second) << f.ticket;
        }
    }
    return replies;
}

// The reply's body, or its message after "error: ".
std::string shown(const api::Reply& reply) {
    return reply ? *reply : "error: " + reply.error().message;
}

using ClientInFlight = ClientTest;

TEST_F(ClientInFlight, StartedTogetherTheyAreInFlightTogetherAndEachReplyFindsItsTicket) {
    constexpr std::size_t kTogether = 4;
    Gate gate(kTogether);
    const Context context;
    auto client = clients.client();
    std::map<Ticket, std::string> expected;
    for (std::size_t i = 0; i < kTogether; ++i) {
        const std::string path = "items/" + std::to_string(i);
        const std::string body = R"({"item":)" + std::to_string(i) + "}";
        server.on("GET", "/api/v1/" + path, Answer(200, body).whenAsked(gate.arrival()));
        expected[client->start(context, api::Call{"GET", path})] = body;
    }
    std::map<Ticket, api::Reply> replies = collect(*client, kTogether);
    EXPECT_EQ(gate.mostInside(), kTogether);
    ASSERT_EQ(replies.size(), kTogether);
    for (const auto& [ticket, body] : expected) {
        ASSERT_TRUE(replies.contains(ticket)) << ticket;
        EXPECT_EQ(shown(replies.at(ticket)), body) << ticket;
    }
    EXPECT_TRUE(client->wait().empty());

    // The connections they went out on stay open for later calls.
    std::vector<int> ports;
    for (const RecordedRequest& r : server.requests()) {
        ports.push_back(r.remotePort);
    }
    ASSERT_TRUE(get("items/0").has_value());
    EXPECT_NE(std::find(ports.begin(), ports.end(), server.lastRequest().remotePort), ports.end());
    EXPECT_EQ(server.connectionCount(), kTogether);
}

TEST_F(ClientInFlight, FailuresAmongThemLeaveTheOthersBe) {
    Gate gate(2);
    server.on("GET", "/api/v1/a", Answer(200, R"({"a":1})").whenAsked(gate.arrival()));
    server.on("GET", "/api/v1/b", Answer(200, R"({"b":2})").whenAsked(gate.arrival()));
    server.on("GET", "/api/v1/slow", Answer(200, "{}").delayed(std::chrono::seconds(30)));
    api::ClientConfig deadConfig = clients.config();
    deadConfig.apiUrl = "https://127.0.0.1:" + std::to_string(deadPort());
    auto client = clients.client();
    auto dead = clients.client(deadConfig);

    const Context context;
    Context soon;
    soon.deadline = std::chrono::steady_clock::now() + milliseconds(500);
    struct Case {
        api::ApiClient* client;
        std::string path;
        std::string idempotencyKey;
        const Context* context;
        std::string reply;
    };
    const Case cases[] = {
        {client.get(), "a", "", &context, R"({"a":1})"},
        {dead.get(), "accounts", "", &context, "error: API connection failed"},
        {client.get(), "unsent", "key\nX-Injected: 1", &context, "error: API connection failed"},
        {client.get(), "slow", "", &soon, "error: API connection failed"},
        {client.get(), "b", "", &context, R"({"b":2})"},
    };
    std::map<Ticket, const Case*> byTicket[2];
    for (const Case& c : cases) {
        api::Call call{"GET", c.path};
        call.idempotencyKey = c.idempotencyKey;
        byTicket[c.client == dead.get()][c.client->start(*c.context, std::move(call))] = &c;
    }
    // Collecting one client's replies carries the other's exchanges on too,
    // and keeps their replies for them.
    for (const auto& [owner, mine] :
         {std::pair{client.get(), &byTicket[0]}, std::pair{dead.get(), &byTicket[1]}}) {
        std::map<Ticket, api::Reply> replies = collect(*owner, mine->size());
        ASSERT_EQ(replies.size(), mine->size());
        for (const auto& [ticket, c] : *mine) {
            ASSERT_TRUE(replies.contains(ticket)) << c->path;
            EXPECT_EQ(shown(replies.at(ticket)), c->reply) << c->path;
        }
    }
    EXPECT_EQ(gate.mostInside(), 2u);
    for (const RecordedRequest& r : server.requests()) {
        EXPECT_NE(r.target, "/api/v1/unsent");
    }
}

TEST_F(ClientInFlight, CallWhileOthersAreInFlightLeavesThemForTheNextWait) {
    Gate gate(3);
    for (const char* path : {"a", "b", "c"}) {
        server.on(
            "GET", std::string("/api/v1/") + path,
            Answer(200, std::string(R"({"path":")") + path + "\"}").whenAsked(gate.arrival()));
    }
    const Context context;
    auto client = clients.client();
    const Ticket a = client->start(context, api::Call{"GET", "a"});
    const Ticket b = client->start(context, api::Call{"GET", "b"});
    EXPECT_EQ(shown(client->call(context, api::Call{"GET", "c"})), R"({"path":"c"})");
    EXPECT_EQ(gate.mostInside(), 3u);

    std::map<Ticket, api::Reply> replies = collect(*client, 2);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies.contains(a) && replies.contains(b));
    EXPECT_EQ(shown(replies.at(a)), R"({"path":"a"})");
    EXPECT_EQ(shown(replies.at(b)), R"({"path":"b"})");
    EXPECT_TRUE(client->wait().empty());
}

// A wait with a time to keep gives up then, empty-handed, and leaves the
// exchange in flight for the next wait: a loop with other duties wakes
// without cutting anything off.
TEST_F(ClientInFlight, AWaitThatRunsOutOfTimeLeavesTheExchangeInFlight) {
    server.on("GET", "/api/v1/late", Answer(200, R"({"late":1})").delayed(milliseconds(1500)));
    const Context context;
    auto client = clients.client();
    const Ticket late = client->start(context, api::Call{"GET", "late"});
    for (int lap = 0; lap < 2; ++lap) {
        EXPECT_TRUE(client->wait(std::chrono::steady_clock::now() + milliseconds(100)).empty());
    }
    // A time already past still carries the exchange one step on.
    EXPECT_TRUE(client->wait(std::chrono::steady_clock::now() - milliseconds(1)).empty());
    std::map<Ticket, api::Reply> replies = collect(*client, 1);
    ASSERT_TRUE(replies.contains(late));
    EXPECT_EQ(shown(replies.at(late)), R"({"late":1})");
    EXPECT_EQ(server.requests().size(), 1u);
}

// A client dropped with an exchange still in flight takes it out of the
// transport, which goes on carrying other clients' calls.
TEST_F(ClientInFlight, ClientDroppedWithAnExchangeInFlightLeavesTheTransportUsable) {
    // The first answer waits until the slow request has arrived too.
    Gate gate(2);
    server.on("GET", "/api/v1/slow",
              Answer(200, "{}").whenAsked(gate.arrival()).delayed(std::chrono::seconds(30)));
    server.on("GET", "/api/v1/first", Answer(200, "[]").whenAsked(gate.arrival()));
    {
        const Context context;
        auto client = clients.client();
        client->start(context, api::Call{"GET", "slow"});
        EXPECT_EQ(shown(client->call(context, api::Call{"GET", "first"})), "[]");
    }
    EXPECT_EQ(gate.mostInside(), 2u);
    EXPECT_EQ(shown(get("accounts")), "{}");
    EXPECT_EQ(server.lastRequest().target, "/api/v1/accounts");
}

// An exchange started while another's connection is still being set up
// waits to share it; its own deadline and cancellation still hold while it
// waits, not only once that handshake has ended or failed.
TEST_F(ClientInFlight, OneWaitingForAnothersConnectionKeepsItsOwnDeadline) {
    RawServer silent(RawOptions::silent(false));  // the handshake is never answered
    api::ClientConfig config = clients.config();
    config.apiUrl = silent.url();
    auto client = clients.client(config);
    std::atomic<bool> stopFirst{false};
    Context first;
    first.cancelled = &stopFirst;
    Context soon;
    soon.deadline = std::chrono::steady_clock::now() + milliseconds(300);
    const Ticket connecting = client->start(first, api::Call{"GET", "a"});
    const Ticket waiting = client->start(soon, api::Call{"GET", "b"});

    // The waiting one ends on its deadline while the handshake is still
    // under way (its limit is ten seconds).
    std::vector<api::ApiClient::Finished> ended = client->wait();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().ticket, waiting);
    EXPECT_EQ(shown(ended.front().reply), "error: API connection failed");

    stopFirst = true;
    ended = client->wait();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().ticket, connecting);
    EXPECT_EQ(shown(ended.front().reply), "error: API connection failed");
}

}  // namespace
}  // namespace tavrin::test
