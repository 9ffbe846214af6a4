#pragma once

// Clients that answer from a script instead of the network, for running
// commands in the test's own process. The test lists the calls it expects,
// in order, each with its answer; a call nobody expected, one out of order
// or one differing in a field it checks fails the test at once, and a call
// still expected when the clients go fails it then.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "settings/store.hpp"

namespace tavrin::test {

// What a call sent, for a test to take apart when it cannot be written out
// in advance (a form under a random boundary).
struct SentCall {
    std::optional<std::string> body;
    std::string contentType;
};

// One call a test expects and the answer it gets. What is left unset is not
// checked.
class ExpectedCall {
  public:
    ExpectedCall(std::string method, std::string path)
        : method_(std::move(method)), path_(std::move(path)) {}

    ExpectedCall& withBody(std::string body);
    ExpectedCall& withContentType(std::string type);
    ExpectedCall& withIdempotencyKey(std::string key);
    // The client's configuration: the API key, and the account ("" for none).
    ExpectedCall& withKey(std::string key);
    ExpectedCall& withAccount(std::string account);
    // Keeps what the call sent in `sent`, which must outlive the call.
    ExpectedCall& keepingWhatIsSent(SentCall& sent);

    // The answer: a body, or a failure with this message.
    ExpectedCall& answers(std::string body);
    ExpectedCall& fails(std::string message);

  private:
    friend class FakeApi;
    std::string method_;
    std::string path_;
    std::optional<std::string> body_;
    std::optional<std::string> contentType_;
    std::optional<std::string> idempotencyKey_;
    std::optional<std::string> key_;
    std::optional<std::string> account_;
    SentCall* sent_ = nullptr;
    api::Reply answer_ = std::string();
};

class FakeApi final : public api::ApiClients {
  public:
    FakeApi() = default;
    FakeApi(const FakeApi&) = delete;
    FakeApi& operator=(const FakeApi&) = delete;
    // Fails the test for every expected call not made.
    ~FakeApi() override;

    // Adds a call to the end of the script.
    ExpectedCall& expect(std::string method, std::string path);

    // The settings a configuration is read from, as the program's own clients
    // read them (api_url, api_key or else token, account_id); none: empty.
    void readSettings(const settings::Store* store) { settings_ = store; }

    api::ClientConfig config() const override;
    std::unique_ptr<api::ApiClient> client(const api::ClientConfig& config) override;

    // Calls made so far.
    std::size_t made() const { return next_; }

  private:
    friend class FakeClient;
    // Checks the call against the next one expected and returns its answer.
    api::Reply answer(const api::ClientConfig& config, const api::Call& call);

    const settings::Store* settings_ = nullptr;
    std::deque<ExpectedCall> script_;
    std::size_t next_ = 0;
};

}  // namespace tavrin::test
