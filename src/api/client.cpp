/*
 * Turns a call and the resolved configuration into an HTTPS request, hands it to the transport,
 * and later turns the outcome into a body or a short failure message. start files an entry in
 * started_ under a new ticket, holding either the transport's exchange id or the reply of a call
 * refused before sending. waitSome reports entries of both kinds and removes them, and the
 * destructor abandons exchanges still listed. Of a failed answer's body, only a well-formed error
 * code reaches the message.
 */
#include "api/client.hpp"

#include <algorithm>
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
    // The empty test must come first, since code[0] is read right after it. "not_found" passes and
    // "Not found" does not, so no space, quote or control character gets into the message through
    // a code.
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
    // A code already read is dropped if the rest of the record then fails to read.
    if (!json::readRecord(*reader, recordFields)) {
        return {};
    }
    return code;
}

// The request a call makes under `config`, or why none can be made. A bad
// base is reported before a missing key.
Result<HttpRequest> requestFor(const ClientConfig& config, const Call& call) {
    TAVRIN_TRY_VALUE(const std::string base, requestBase(config.apiUrl));
    if (config.key.empty()) {
        return fail(std::string(kNoKey));
    }

    HttpRequest request;
    request.method = call.method;
    request.url = base;
    request.url += kApiPrefix;
    request.url += call.path;
    request.checkJson = call.jsonExpected;
    request.headers.emplace_back("Authorization", "Bearer " + config.key);
    request.headers.emplace_back("Accept", "application/json");
    if (!call.idempotencyKey.empty()) {
        request.headers.emplace_back("Idempotency-Key", call.idempotencyKey);
    }
    // Tests for presence, not length: an empty body still gets its Content-Type.
    if (call.body) {
        request.headers.emplace_back("Content-Type", call.contentType);
        request.body = call.body;
    }
    if (!config.account.empty()) {
        // Written in the canonical capitalisation of HTTP/1.1 names.
        request.headers.emplace_back("X-Account-Id", config.account);
    }
    return request;
}

// What a finished exchange means to the caller: the body of a 2xx answer, or
// one fixed message.
Reply replyFrom(Result<HttpResponse> exchanged, bool jsonExpected) {
    // Caught here, for one exchange, so that its ticket still gets a reply; in waitSome the same
    // exception would end the whole round.
    try {
        TAVRIN_TRY_VALUE(HttpResponse response, std::move(exchanged));
        switch (response.outcome) {
            case Outcome::NoResponse:
                return fail(std::string(kConnectionFailed));
            case Outcome::ReadFailed:
                return fail(std::string(kReadFailed));
            case Outcome::TooLarge:
                return fail(std::string(kTooLarge));
            case Outcome::Response:
                break;
        }

        const long status = response.status;
        if (status >= 200 && status <= 299) {
            // An empty 2xx body passes even where JSON is expected, as a 204 has none. Every
            // status outside 2xx, a 302 as much as a 500, goes to statusMessage below.
            if (jsonExpected && !response.body.empty() && !response.json.finish(response.body)) {
                return fail(std::string(kInvalidJson));
            }
            return std::move(response.body);
        }
        return fail(statusMessage(status, response.body));
    } catch (const std::bad_alloc&) {
        // Out of memory while reading the answer.
        return fail(std::string(kConnectionFailed));
    }
}

}  // namespace

// An empty setting and "///" both end up as the default origin, which then goes through the same
// checks as a user's URL.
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

// Status 404 with {"error":{"code":"not_found"}} gives "API returned HTTP 404 (not_found)". A body
// without a usable code leaves just the number.
std::string statusMessage(long status, std::string_view body) {
    std::string message = "API returned HTTP " + std::to_string(status);
    const std::string code = errorCode(body);
    if (usableErrorCode(code)) {
        message += " (" + code + ")";
    }
    return message;
}

// The transport is held by reference and used as late as the destructor, so it must outlive the
// client.
Client::Client(ClientConfig config, Transport& transport)
    : config_(std::move(config)), transport_(transport) {}

Client::~Client() {
    for (const Started& s : started_) {
        if (s.exchange) {
            transport_.abandon(*s.exchange);
        }
    }
}

ApiClient::Ticket Client::start(const Context& context, Call call) {
    const Ticket ticket = next_++;
    try {
        // Filed before the request is built, so that a refusal has a place to wait for waitSome.
        // The reference taken next stays valid because nothing more is added to started_ while it
        // is in use.
        started_.push_back(Started{ticket, call.jsonExpected, std::nullopt, std::nullopt});
        Started& s = started_.back();
        auto request = requestFor(config_, call);
        if (!request) {
            s.refused = passUp(std::move(request));
            return ticket;
        }
        const std::size_t cap = call.jsonExpected ? kJsonCap : kRawCap;
        s.exchange =
            transport_.start(context, std::move(*request), cap, config_.proxy, config_.trust);
    } catch (const std::bad_alloc&) {
        // Out of memory while building the request: nothing went out.
        if (!started_.empty() && started_.back().ticket == ticket && !started_.back().exchange) {
            // If push_back itself ran out of memory, the last entry belongs to an earlier call or
            // there is none, hence the ticket check before writing.
            started_.back().refused = fail(std::string(kConnectionFailed));
        }
    }
    return ticket;
}

std::vector<ApiClient::Finished> Client::waitSome(
    std::optional<std::chrono::steady_clock::time_point> until) {
    std::vector<Finished> finished;
    try {
        // Calls refused before sending have their replies already.
        std::vector<Transport::Id> inFlight;
        for (auto it = started_.begin(); it != started_.end();) {
            if (it->refused) {
                // Status 0 with refused set tells a retrying caller that nothing went out.
                finished.push_back(Finished{it->ticket, std::move(*it->refused), 0, {}, true});
                it = started_.erase(it);
                continue;
            }
            if (it->exchange) {
                inFlight.push_back(*it->exchange);
            }
            ++it;
        }
        // Refusals are handed back at once, while exchanges in flight stay listed for the next
        // round. With nothing in flight there is no answer to wait for.
        if (!finished.empty() || inFlight.empty()) {
            return finished;
        }
        for (Transport::Done& done : transport_.wait(inFlight, until)) {
            const auto it = std::find_if(started_.begin(), started_.end(),
                                         [&](const Started& s) { return s.exchange == done.id; });
            if (it == started_.end()) {
                continue;
            }
            long status = 0;
            std::string retryAfter;
            std::string errorBody;
            // Read before replyFrom moves the response away. An error in place of a response is
            // reported as refused; an exchange that ran but got no answer is still a response,
            // with outcome NoResponse, so it has status 0 without being refused.
            const bool formed = done.response.has_value();
            if (formed && done.response->outcome == Outcome::Response) {
                status = done.response->status;
                retryAfter = done.response->retryAfter;
                if (status < 200 || status > 299) {
                    // Copied, not moved, because replyFrom still has to find the error code in the
                    // body.
                    errorBody = done.response->body;
                }
            }
            finished.push_back(
                Finished{it->ticket, replyFrom(std::move(done.response), it->jsonExpected), status,
                         std::move(retryAfter), !formed, std::move(errorBody)});
            // Comes last, since erasing invalidates the iterator that the ticket and the JSON flag
            // were read through.
            started_.erase(it);
        }
    } catch (const std::bad_alloc&) {
        // What finished so far is handed over; the rest is lost with the memory.
    }
    return finished;
}

}  // namespace tavrin::api
