#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "api/proxy.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace tavrin::api {

struct HttpRequest {
    std::string method;
    std::string url;
    // Sent in this order, each once. An empty value is sent as an empty header.
    std::vector<std::pair<std::string, std::string>> headers;
    // None: no body at all, which differs from an empty one.
    std::optional<std::string_view> body;
};

enum class Outcome {
    Response,    // status and whole body are there
    NoResponse,  // failed before the response headers were complete
    ReadFailed,  // headers came, then reading the body failed
    TooLarge,    // the body ran past the cap; the rest was not read
};

struct HttpResponse {
    Outcome outcome = Outcome::NoResponse;
    long status = 0;
    std::string body;
};

// One exchange through the process-wide client: 60-second overall limit (or
// the context's deadline when sooner), 30-second connection set-up of which
// the TLS handshake may take 10, certificate names from subjectAltName only
// (where the TLS library is OpenSSL), no redirects, no cookies, gzip decoded
// transparently, the body read at most up to cap + 1 decoded bytes, through
// the proxy that `proxy` decides and with the trust chosen. Fails only when
// the URL cannot form a request, with the HTTP layer's own words; every
// other failure is an outcome.
Result<HttpResponse> exchange(const Context& context, const HttpRequest& request, std::size_t cap,
                              const ProxyEnv& proxy, const TrustChoice& trust);

// Whether a header value can be sent as it is: no control bytes other than
// tab, no DEL. Anything else could split or end the header line.
bool validHeaderValue(std::string_view value);

}  // namespace tavrin::api
