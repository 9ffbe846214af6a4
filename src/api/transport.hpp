#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "api/proxy.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "json/valid.hpp"

namespace tavrin::api {

struct HttpRequest {
    std::string method;
    std::string url;
    // Sent in this order, each once. An empty value is sent as an empty header.
    std::vector<std::pair<std::string, std::string>> headers;
    // None: no body at all, which differs from an empty one.
    std::optional<std::string_view> body;
    // The answer is checked as JSON while it arrives (see HttpResponse).
    bool checkJson = false;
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
    std::string retryAfter;  // the header's value as sent, blanks trimmed; empty: none
    // The check of the body as JSON, taken as far as the body had come
    // whenever a piece arrived when the request asked for it; finishing it
    // is all that is left to do.
    json::Validation json;
};

// The process's connections and TLS sessions, kept alive and shared by every
// client built on it; the app owns one for the whole run. libcurl and TLS
// start at the first exchange, so a command that sends nothing never starts
// them. Several exchanges may be in flight at once: side by side on one
// connection where the server multiplexes (HTTP/2), otherwise each on a
// connection of its own, reused once free. Used from one thread at a time.
//
// Each exchange: 60-second overall limit (or the context's deadline when
// sooner), 30-second connection set-up of which the TLS handshake may take
// 10, certificate names from subjectAltName only (where the TLS library is
// OpenSSL), no redirects, no cookies, gzip decoded transparently, the body
// read at most up to cap + 1 decoded bytes, through the proxy that `proxy`
// decides and with the trust chosen.
class Transport {
  public:
    using Id = std::uint64_t;
    struct Done {
        Id id;
        // Fails only when the URL cannot form a request, with the HTTP
        // layer's own words; every other failure is an outcome.
        Result<HttpResponse> response;
    };

    Transport();
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Takes the exchange in hand and sends it as soon as it can; a request
    // that cannot go out is finished at once. The context, and the body the
    // request views, must outlive it.
    Id start(const Context& context, HttpRequest request, std::size_t cap, const ProxyEnv& proxy,
             const TrustChoice& trust);
    // Carries every exchange in flight on, whoever started it, until at least
    // one of `ids` has finished, and hands over those of `ids` that have;
    // empty when none of them is in hand, or when `until` passes first.
    std::vector<Done> wait(std::span<const Id> ids,
                           std::optional<std::chrono::steady_clock::time_point> until = {});
    // Drops an exchange not handed over yet, cutting it off if in flight.
    void abandon(Id id);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the header lines of an answer have said so far, read one line at a
// time as libcurl hands them over (with their line breaks), the blocks of
// interim answers included: a new status line starts afresh.
struct HeaderLines {
    long status = 0;
    bool done = false;  // the final response's header block has ended
    // Content-Length; 0 when absent or unreadable, and it stops growing once
    // past `limit`, being only a hint for the buffer.
    std::size_t contentLength = 0;
    std::string retryAfter;  // of the latest response, blanks trimmed, 64 bytes at most

    void read(std::string_view line, std::size_t limit) noexcept;
};

// Whether a header value can be sent as it is: no control bytes other than
// tab, no DEL. Anything else could split or end the header line.
bool validHeaderValue(std::string_view value);

}  // namespace tavrin::api
