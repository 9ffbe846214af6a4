/*
 * Plays back a script of expected calls. A client's start() passes the call and its configuration
 * to answer(), which moves a cursor forward, checks the fields the test set and returns the
 * prepared reply, and waitSome() hands that over. Clients of one FakeApi share its script and
 * cursor, so order counts across them, and none may be used after the FakeApi is gone.
 */
#include "fake_api.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tavrin::test {

ExpectedCall& ExpectedCall::withBody(std::string body) {
    body_ = std::move(body);
    return *this;
}

ExpectedCall& ExpectedCall::withContentType(std::string type) {
    contentType_ = std::move(type);
    return *this;
}

ExpectedCall& ExpectedCall::withIdempotencyKey(std::string key) {
    idempotencyKey_ = std::move(key);
    return *this;
}

ExpectedCall& ExpectedCall::withKey(std::string key) {
    key_ = std::move(key);
    return *this;
}

ExpectedCall& ExpectedCall::withAccount(std::string account) {
    account_ = std::move(account);
    return *this;
}

ExpectedCall& ExpectedCall::keepingWhatIsSent(SentCall& sent) {
    sent_ = &sent;
    return *this;
}

ExpectedCall& ExpectedCall::answers(std::string body) {
    answer_ = std::move(body);
    return *this;
}

// Shares one slot with answers(), so the later of the two wins.
ExpectedCall& ExpectedCall::fails(std::string message) {
    answer_ = fail(std::move(message));
    return *this;
}

// A client of the fake: every exchange is answered as it starts.
class FakeClient final : public api::ApiClient {
  public:
    FakeClient(FakeApi& api, api::ClientConfig config) : api_(api), config_(std::move(config)) {}

    Ticket start(const Context&, api::Call call) override {
        const Ticket ticket = nextTicket_++;
        // Checked here and not in waitSome(), so the script follows the order in which calls
        // start.
        finished_.push_back({ticket, api_.answer(config_, call)});
        return ticket;
    }

  protected:
    // Every answer is there at once, so there is never anything to wait for.
    std::vector<Finished> waitSome(std::optional<std::chrono::steady_clock::time_point>) override {
        // Empties the list, so each answer is handed out once.
        return std::exchange(finished_, {});
    }

  private:
    FakeApi& api_;
    api::ClientConfig config_;
    Ticket nextTicket_ = 1;
    std::vector<Finished> finished_;
};

FakeApi::~FakeApi() {
    // Entries before next_ are used up: with three expected and two made, only call 3 is reported.
    for (std::size_t i = next_; i < script_.size(); ++i) {
        ADD_FAILURE() << "expected call " << i + 1 << " not made: " << script_[i].method_ << " "
                      << script_[i].path_;
    }
}

ExpectedCall& FakeApi::expect(std::string method, std::string path) {
    // A deque keeps references to its elements valid when it grows at the end, so an earlier call
    // can still be configured after later ones are added.
    return script_.emplace_back(std::move(method), std::move(path));
}

api::ClientConfig FakeApi::config() const {
    api::ClientConfig config;
    if (settings_ != nullptr) {
        config.apiUrl = settings_->getString("api_url");
        config.key = settings_->getString("api_key");
        if (config.key.empty()) {
            config.key = settings_->getString("token");
        }
        config.account = settings_->getString("account_id");
    }
    return config;
}

std::unique_ptr<api::ApiClient> FakeApi::client(const api::ClientConfig& config) {
    return std::make_unique<FakeClient>(*this, config);
}

namespace {

// Adds a failure when a checked field differs.
void check(const char* field, const std::optional<std::string>& want, std::string_view got,
           const std::string& call) {
    // An unset field passes, while a set but empty one demands an empty value.
    if (want && *want != got) {
        ADD_FAILURE() << call << ": " << field << " is \"" << got << "\", expected \"" << *want
                      << "\"";
    }
}

}  // namespace

api::Reply FakeApi::answer(const api::ClientConfig& config, const api::Call& call) {
    const std::string made =
        "call " + std::to_string(next_ + 1) + " " + call.method + " " + call.path;
    if (next_ >= script_.size()) {
        ADD_FAILURE() << made << ": no call expected";
        return fail("no call expected");
    }
    // The entry is used up even on a mismatch: if A then B are expected and B comes first, it
    // fails against A, and the next call is compared with B.
    const ExpectedCall& want = script_[next_++];
    if (want.method_ != call.method || want.path_ != call.path) {
        ADD_FAILURE() << made << ": expected " << want.method_ << " " << want.path_;
        return fail("call out of order");
    }
    if (want.body_ && !call.body) {
        ADD_FAILURE() << made << ": no body, expected \"" << *want.body_ << "\"";
    } else if (call.body) {
        check("body", want.body_, *call.body, made);
    }
    check("content type", want.contentType_, call.contentType, made);
    if (want.sent_ != nullptr) {
        want.sent_->body = call.body ? std::optional<std::string>(*call.body) : std::nullopt;
        want.sent_->contentType = call.contentType;
    }
    check("idempotency key", want.idempotencyKey_, call.idempotencyKey, made);
    check("key", want.key_, config.key, made);
    check("account", want.account_, config.account, made);
    // A differing field fails the test but still gets the scripted answer, so the command runs on.
    return want.answer_;
}

}  // namespace tavrin::test
