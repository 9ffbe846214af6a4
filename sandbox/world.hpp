#pragma once

// The sandbox's whole service: in-memory accounts and everything in them,
// answering one API call at a time. It knows nothing of HTTP framing; the
// server hands it a decoded call and sends back the reply.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

struct Upload {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct Call {
    std::string method;
    std::string path;  // after "/api/v1/", percent-decoded
    std::string authorization;
    std::optional<std::string> accountId;       // X-Account-ID
    std::optional<std::string> idempotencyKey;  // Idempotency-Key
    std::string contentType;
    std::string body;
    bool multipart = false;
    std::vector<Upload> parts;  // the form's parts when multipart
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // For the request log: the account the call acted in and the managed
    // request it created, if any.
    std::optional<std::int64_t> account;
    std::optional<std::int64_t> createdOperation;
};

// The error record every failure carries:
// {"error":{"code":..,"message":..}}, with "field" when one input is at fault.
Reply errorReply(int status, std::string_view code, std::string_view message,
                 std::string_view field = {});

class World {
  public:
    // The key is the one bearer key the sandbox accepts; it grants two
    // accounts, the first with a working balance, the second nearly empty.
    explicit World(std::string apiKey);
    // Operations and rentals then take real time, drawn per operation
    // between the two bounds (seconds) from the seed, instead of one step
    // per read.
    void takeRealTime(double minSeconds, double maxSeconds, std::uint64_t seed);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Safe to call from several server threads; calls are served one at a time.
    Reply handle(const Call& call);

    // Every managed request created, in every account, with the
    // idempotency key it was created under.
    std::string operationsJson();

    struct State;

  private:
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace sandbox
