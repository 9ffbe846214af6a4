#pragma once

// The world's call from a request as the HTTP library decoded it (its form
// parser included): the one step between the server and the world, apart
// from main so that the fuzz target drives it as the server does.

#include <httplib.h>

#include <string>
#include <string_view>

#include "world.hpp"

namespace sandbox {

inline constexpr std::string_view kApiPrefix = "/api/v1/";

namespace detail {

inline std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The form parser leaves quoted-string escapes in file names; undo them so
// the sandbox sees the name the client meant.
inline std::string unescapeQuoted(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace detail

// For a request whose path starts with kApiPrefix.
inline Call toCall(const httplib::Request& req) {
    Call call;
    call.method = req.method;
    call.path = req.path.substr(kApiPrefix.size());
    call.authorization = req.get_header_value("Authorization");
    if (req.has_header("X-Account-ID")) call.accountId = req.get_header_value("X-Account-ID");
    if (req.has_header("Idempotency-Key")) {
        call.idempotencyKey = req.get_header_value("Idempotency-Key");
    }
    call.contentType = req.get_header_value("Content-Type");
    call.multipart = detail::lowerAscii(call.contentType).starts_with("multipart/form-data");
    if (call.multipart) {
        for (const auto& [name, part] : req.files) {
            call.parts.push_back(Upload{name, detail::unescapeQuoted(part.filename),
                                        part.content_type, part.content});
        }
    } else {
        call.body = req.body;
    }
    return call;
}

}  // namespace sandbox
