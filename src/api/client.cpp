#include "api/client.hpp"

#include <array>
#include <new>
#include <utility>

#include "api/transport.hpp"
#include "api/url.hpp"
#include "core/build_info.hpp"
#include "json/json.hpp"
#include "settings/store.hpp"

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

Result<std::string> apiRequestBytesContext(const Context& context, std::string_view method,
                                           std::string_view path,
                                           std::optional<std::string_view> body,
                                           std::string_view contentType,
                                           std::string_view idempotencyKey, bool jsonExpected) {
    try {
        const settings::Store& store = settings::store();
        auto base = requestBase(store.getString("api_url"));
        if (!base) {
            return passUp(std::move(base));
        }
        std::string key = store.getString("api_key");
        if (key.empty()) {
            key = store.getString("token");
        }
        if (key.empty()) {
            return fail(std::string(kNoKey));
        }

        HttpRequest request;
        request.method = std::string(method);
        request.url = *base;
        request.url += kApiPrefix;
        request.url += path;
        request.headers.emplace_back("Authorization", "Bearer " + key);
        request.headers.emplace_back("Accept", "application/json");
        if (!idempotencyKey.empty()) {
            request.headers.emplace_back("Idempotency-Key", std::string(idempotencyKey));
        }
        if (body) {
            request.headers.emplace_back("Content-Type", std::string(contentType));
            request.body = body;
        }
        if (std::string account = store.getString("account_id"); !account.empty()) {
            // Written in the canonical capitalisation of HTTP/1.1 names.
            request.headers.emplace_back("X-Account-Id", std::move(account));
        }

        const std::size_t cap = jsonExpected ? kJsonCap : kRawCap;
        auto response = exchange(context, request, cap);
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
            if (jsonExpected && !response->body.empty() && !json::isValid(response->body)) {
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

Result<std::string> apiRequestContent(std::string_view method, std::string_view path,
                                      std::optional<std::string_view> body,
                                      std::string_view contentType) {
    return apiRequestBytesContext(Context{}, method, path, body, contentType, {}, true);
}

}  // namespace tavrin::api
