#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <deque>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::api {

// What every request path is appended to, after the base URL.
inline constexpr std::string_view kApiPrefix = "/api/v1/";

// A client of the service built from one resolved configuration. It reads
// nothing else: the settings, the environment and the key were decided when
// the configuration was made.
class Client final : public ApiClient {
  public:
    explicit Client(ClientConfig config) : config_(std::move(config)) {}

    Ticket start(const Context& context, Call call) override;

  protected:
    std::vector<Finished> waitSome() override;

  private:
    struct Pending {
        Ticket ticket;
        const Context* context;
        Call call;
    };
    ClientConfig config_;
    std::deque<Pending> pending_;
    Ticket next_ = 1;
};

// One exchange with the service under `config`: the response body of a 2xx
// answer, or one fixed message. The body is sent from the caller's memory,
// never copied.
Reply request(const ClientConfig& config, const Context& context, const Call& call);

// The base URL that requests are sent under, from the api_url setting: trailing
// slashes dropped, the default origin when nothing is left, validated as an
// https URL without credentials, one trailing "/api/v1" removed.
Result<std::string> requestBase(std::string_view apiUrl);

// The message for a status outside 2xx, from the error record in the body.
std::string statusMessage(long status, std::string_view body);

}  // namespace tavrin::api
