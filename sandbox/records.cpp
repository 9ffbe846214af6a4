/*
 * Supplies what API calls have in common: error values, text forms of times and amounts, lookups
 * and checked reading of JSON bodies. Failures travel as an ApiError inside std::unexpected, which
 * converts to an Expected of whatever type the caller returns. A body goes through jsonBody first,
 * which yields an object or an error; onlyMembers and the opt and req readers then work on that
 * object and name the member at fault. Nothing here keeps state between calls.
 */
#include "records.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace sandbox {

std::unexpected<ApiError> error(int status, std::string code, std::string message,
                                std::string field) {
    return std::unexpected(ApiError{status, std::move(code), std::move(message), std::move(field)});
}

// The field comes first here but last in error.
std::unexpected<ApiError> invalid(std::string field, std::string message) {
    return error(422, "validation_failed", std::move(message), std::move(field));
}

std::unexpected<ApiError> notFound(std::string_view what) {
    return error(404, "not_found", "no such " + std::string(what));
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string isoTime(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // gmtime_r gives UTC, as the fixed Z suffix promises, and fills a local tm instead of the
    // static one that gmtime shares. A time of 0 becomes 1970-01-01T00:00:00Z.
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Amounts are whole cents; answers show them as decimal text.
std::string money(std::int64_t cents) {
    // The sign is written separately because the whole part may be zero: -5 cents must give
    // "-0.05", while -5 / 100 is plain 0.
    const std::int64_t a = cents < 0 ? -cents : cents;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(a / 100), static_cast<long long>(a % 100));
    return buf;
}

Value optionalId(const std::optional<std::int64_t>& id) { return id ? Value(*id) : Value(nullptr); }

// Identifiers are positive decimal integers; anything else names nothing.
std::optional<std::int64_t> parseId(std::string_view text) {
    // Eighteen digits always fit in 64 signed bits. The test of the first character refuses signs,
    // spaces, "0" and leading zeros, so a number has one spelling only.
    if (text.empty() || text.size() > 18 || text[0] < '1' || text[0] > '9') {
        return std::nullopt;
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops quietly at the first character that is no digit; comparing ptr with the end
    // refuses "12a".
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can become.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view kindName(ModelKind k) {
    switch (k) {
        case ModelKind::Text:
            return "text";
        case ModelKind::Embedding:
            return "embedding";
        case ModelKind::Image:
            return "image";
        case ModelKind::Transcription:
            return "transcription";
    }
    return "text";
}

// The pointer leads into the constant table, so it stays valid for the whole run and may be kept
// in records. An unknown id gives null.
const Model* findModel(std::string_view id) {
    for (const Model& m : kModels) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

// ------------------------------------------------------------- JSON requests

Expected<Value> jsonBody(const Call& call) {
    // Compared in lower case and by prefix, so "Application/JSON; charset=utf-8" passes.
    if (!lower(call.contentType).starts_with("application/json")) {
        return error(415, "unsupported_media_type", "send the request as application/json");
    }
    auto parsed = json::parse(call.body);
    if (!parsed) {
        return error(400, "invalid_json", "the request body is not valid JSON: " + parsed.error());
    }
    if (!parsed->isObject()) {
        return invalid("", "the request body must be a JSON object");
    }
    return std::move(*parsed);
}

// Members outside the list are refused, so that a misspelt option is
// reported instead of silently ignored.
Expected<void> onlyMembers(const Value& body, std::initializer_list<std::string_view> known) {
    for (const json::Member& m : body.members()) {
        if (std::find(known.begin(), known.end(), m.key) == known.end()) {
            return invalid(m.key, "unknown member " + m.key);
        }
    }
    return {};
}

// The result has two layers: the outer one holds an error, the inner one says whether the member
// was given. An absent member and an explicit null both count as not given.
Expected<std::optional<std::string>> optString(const Value& body, std::string_view key,
                                               std::size_t maxBytes) {
    const Value* v = body.find(key);
    if (v == nullptr || v->isNull()) return std::nullopt;
    const auto s = v->string();
    if (!s) return invalid(std::string(key), std::string(key) + " must be a string");
    // The limit counts bytes, not characters: an accented letter in UTF-8 may use two.
    if (s->size() > maxBytes) {
        return invalid(std::string(key),
                       std::string(key) + " is longer than " + std::to_string(maxBytes) + " bytes");
    }
    return std::string(*s);
}

Expected<std::string> reqString(const Value& body, std::string_view key, std::size_t maxBytes) {
    auto s = optString(body, key, maxBytes);
    if (!s) return std::unexpected(s.error());
    // An empty string counts as missing here, although optString lets it through. In the return
    // below, the first star opens the Expected and the second the optional.
    if (!*s || (*s)->empty()) {
        return invalid(std::string(key), std::string(key) + " is required");
    }
    return **s;
}

Expected<std::optional<std::int64_t>> optInteger(const Value& body, std::string_view key,
                                                 std::int64_t min, std::int64_t max) {
    const Value* v = body.find(key);
    if (v == nullptr || v->isNull()) return std::nullopt;
    const auto n = v->integer();
    // Both bounds are allowed values. A wrong type and a number out of range share one message,
    // which states the range.
    if (!n || *n < min || *n > max) {
        return invalid(std::string(key), std::string(key) + " must be an integer from " +
                                             std::to_string(min) + " to " + std::to_string(max));
    }
    return *n;
}

bool validIdempotencyKey(std::string_view key) {
    // The length check comes first, so all_of never sees an empty key, for which it would answer
    // true.
    if (key.size() < 8 || key.size() > 128) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

Reply ok(int status, const Value& v) {
    return Reply{status, json::dump(v), "application/json", {}, {}, {}};
}

}  // namespace sandbox
