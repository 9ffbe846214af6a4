#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::api {

// What every request path is appended to, after the base URL.
inline constexpr std::string_view kApiPrefix = "/api/v1/";

// The response body of a 2xx answer, or one fixed message. The body is sent
// from the caller's memory, never copied. Reads api_url,
// api_key/token and account_id from the settings store at every call.
Result<std::string> apiRequestBytesContext(const Context& context, std::string_view method,
                                           std::string_view path,
                                           std::optional<std::string_view> body,
                                           std::string_view contentType,
                                           std::string_view idempotencyKey, bool jsonExpected);

// No deadline, no idempotency key, JSON expected.
Result<std::string> apiRequestContent(std::string_view method, std::string_view path,
                                      std::optional<std::string_view> body,
                                      std::string_view contentType);

// The base URL that requests are sent under, from the api_url setting: trailing
// slashes dropped, the default origin when nothing is left, validated as an
// https URL without credentials, one trailing "/api/v1" removed.
Result<std::string> requestBase(std::string_view apiUrl);

// The message for a status outside 2xx, from the error record in the body.
std::string statusMessage(long status, std::string_view body);

}  // namespace tavrin::api
