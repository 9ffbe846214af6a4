#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/transport.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::api {

// What every request path is appended to, after the base URL.
inline constexpr std::string_view kApiPrefix = "/api/v1/";

// A client of the service built from one resolved configuration, sending
// through the process's transport. It reads nothing else: the settings, the
// environment and the key were decided when the configuration was made.
class Client final : public ApiClient {
  public:
    Client(ClientConfig config, Transport& transport);
    // Exchanges still in flight are cut off.
    ~Client() override;

    Ticket start(const Context& context, Call call) override;

  protected:
    std::vector<Finished> waitSome(
        std::optional<std::chrono::steady_clock::time_point> until) override;

  private:
    struct Started {
        Ticket ticket;
        bool jsonExpected;
        // In the transport's hands; none when the call was refused before
        // anything could go out, and `refused` holds its reply.
        std::optional<Transport::Id> exchange;
        std::optional<Reply> refused;
    };
    ClientConfig config_;
    Transport& transport_;
    std::vector<Started> started_;
    Ticket next_ = 1;
};

// The base URL that requests are sent under, from the api_url setting: trailing
// slashes dropped, the default origin when nothing is left, validated as an
// https URL without credentials, one trailing "/api/v1" removed.
Result<std::string> requestBase(std::string_view apiUrl);

// The message for a status outside 2xx, from the error record in the body.
std::string statusMessage(long status, std::string_view body);

}  // namespace tavrin::api
