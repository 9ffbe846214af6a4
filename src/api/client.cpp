#include "api/client.hpp"

#include <array>
#include <new>
#include <utility>

#include "api/transport.hpp"
#include "api/url.hpp"
#include "core/build_info.hpp"
#include "json/json.hpp"

namespace tavrin::api {

namespace {

constexpr std::string_view kApiSuffix = "/api/v1";
constexpr std::size_t kJsonCap = 16 * 1024 * 1024;
constexpr std::size_t kRawCap = 8 * 1024 * 1024;

constexpr std::string_view kBadBase = "api-url must be an HTTPS URL without credentials";
constexpr std::string_view kNoKey = "set TAVRIN_TOKEN to a customer API key from the console";
constexpr std::string_view kConnectionFailed = "API connection failed";
constexpr std::string_view kReadFailed = "reading API response failed";
constexpr std::string_view kTooLarge = "API response exceeds limit";
constexpr std::string_view kInvalidJson = "API returned invalid JSON";

// One lower-case letter, then up to 63 lower-case letters, digits or
// underscores, and nothing else.
bool usableErrorCode(std::string_view code) {
    if (code.empty() || code.size() > 64 || code[0] < 'a' || code[0] > 'z') {
        return false;
    }
    for (char c : code.substr(1)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// error.code of the failure body; empty when the body is not such a record.
std::string errorCode(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return {};
    }
    std::string code;
    const std::array<json::Field, 1> errorFields{
        json::Field{"code", [&code](json::Reader& r) { return json::readText(r, code, "code"); }}};
    const std::array<json::Field, 1> recordFields{
        json::Field{"error", [&errorFields](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::Object) {
                            return fail("error is not an object");
                        }
                        return json::readRecord(r, errorFields);
                    }}};
    if (!json::readRecord(*reader, recordFields)) {
        return {};
    }
    return code;
}

}  // namespace

Result<std::string> requestBase(std::string_view apiUrl) {
    while (!apiUrl.empty() && apiUrl.back() == '/') {
        apiUrl.remove_suffix(1);
    }
    std::string base = apiUrl.empty() ? std::string(build::DefaultOrigin) : std::string(apiUrl);

    const auto parts = parseUrl(base);
    if (!parts || parts->scheme != "https" || !parts->hasAuthority || parts->host.empty() ||
        parts->userInfo) {
        return fail(std::string(kBadBase));
    }
    if (base.ends_with(kApiSuffix)) {
        base.resize(base.size() - kApiSuffix.size());
    }
    return base;
}

std::string statusMessage(long status, std::string_view body) {
    std::string message = "API returned HTTP " + std::to_string(status);
    const std::string code = errorCode(body);
    if (usableErrorCode(code)) {
        message += " (" + code + ")";
    }
    return message;
}

Reply request(const ClientConfig& config, const Context& context, const Call& call) {
    try {
        auto base = requestBase(config.apiUrl);
        if (!base) {
            return passUp(std::move(base));
        }
        if (config.key.empty()) {
            return fail(std::string(kNoKey));
        }

        HttpRequest request;
        request.method = call.method;
        request.url = *base;
        request.url += kApiPrefix;
        request.url += call.path;
        request.headers.emplace_back("Authorization", "Bearer " + config.key);
        request.headers.emplace_back("Accept", "application/json");
        if (!call.idempotencyKey.empty()) {
            request.headers.emplace_back("Idempotency-Key", call.idempotencyKey);
        }
        if (call.body) {
            request.headers.emplace_back("Content-Type", call.contentType);
            request.body = call.body;
        }
        if (!config.account.empty()) {
            // Written in the canonical capitalisation of HTTP/1.1 names.
            request.headers.emplace_back("X-Account-Id", config.account);
        }

        const std::size_t cap = call.jsonExpected ? kJsonCap : kRawCap;
        auto response = exchange(context, request, cap, config.proxy, config.trust);
        if (!response) {
            return passUp(std::move(response));
        }
        switch (response->outcome) {
            case Outcome::NoResponse:
                return fail(std::string(kConnectionFailed));
            case Outcome::ReadFailed:
                return fail(std::string(kReadFailed));
            case Outcome::TooLarge:
                return fail(std::string(kTooLarge));
            case Outcome::Response:
                break;
        }

        const long status = response->status;
        if (status >= 200 && status <= 299) {
            if (call.jsonExpected && !response->body.empty() && !json::isValid(response->body)) {
                return fail(std::string(kInvalidJson));
            }
            return std::move(response->body);
        }
        return fail(statusMessage(status, response->body));
    } catch (const std::bad_alloc&) {
        // Out of memory while building the request or reading the answer.
        return fail(std::string(kConnectionFailed));
    }
}

ApiClient::Ticket Client::start(const Context& context, Call call) {
    const Ticket ticket = next_++;
    pending_.push_back(Pending{ticket, &context, std::move(call)});
    return ticket;
}

// One exchange at a time, in the order they were started.
std::vector<ApiClient::Finished> Client::waitSome() {
    std::vector<Finished> finished;
    if (pending_.empty()) {
        return finished;
    }
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    finished.push_back(Finished{next.ticket, request(config_, *next.context, next.call)});
    return finished;
}

}  // namespace tavrin::api
