/*
 * Decides, without any network or file access, whether a key or request ID is well formed, whether
 * an operation has ended, and whether its image may be saved. For a download the functions form a
 * chain: downloadableDigest takes the expected digest from the record, verifyArtifact compares the
 * fetched bytes with it, and downloadReport describes the saved file. They share no state.
 */
#include "commands/requests/operation.hpp"

#include <array>

#include "core/text.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd::managed {

namespace {

// The eight bytes that open every PNG file. The hex escape ends before the P, which is not a hex
// digit.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kNoDownload = "request has no downloadable image";

bool keyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::isDigit(c) || c == '_' ||
           c == '-';
}

// 64 characters are the 32 bytes of a SHA-256 at two digits each. Upper-case digits are refused,
// as the digest is later compared as plain text.
bool lowerHexDigest(std::string_view digest) {
    if (digest.size() != 64) {
        return false;
    }
    for (char c : digest) {
        if (!text::isDigit(c) && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Both ends are included: 8 and 128 characters pass, 7 and 129 do not.
bool validIdempotencyKey(std::string_view key) {
    if (key.size() < 8 || key.size() > 128) {
        return false;
    }
    for (char c : key) {
        if (!keyChar(c)) {
            return false;
        }
    }
    return true;
}

// 1001 passes; 0, 007 and +5 do not. Length is not limited, so an accepted ID need not fit an
// integer type.
bool validRequestId(std::string_view id) {
    if (id.empty() || id[0] == '0') {
        return false;
    }
    for (char c : id) {
        if (!text::isDigit(c)) {
            return false;
        }
    }
    return true;
}

// The field handlers write straight into the local record through references, so it must exist
// before the table and outlive the read.
Result<StatusRecord> readStatusRecord(std::string_view body) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(body));
    StatusRecord record;
    const std::array<json::Field, 2> fields{
        json::Field{
            "state",
            [&record](json::Reader& r) { return json::readText(r, record.state, "state"); }},
        json::Field{
            "error",
            [&record](json::Reader& r) { return json::readText(r, record.error, "error"); }},
    };
    TAVRIN_TRY(json::readRecord(reader, fields));
    return record;
}

// The match is exact and case-sensitive; a state outside these three keeps a wait polling until
// its deadline.
bool terminalState(std::string_view state) {
    return state == "succeeded" || state == "failed" || state == "canceled";
}

// Every failure gives the same message, whether the JSON is broken, the operation unfinished or
// the result of another type.
Result<std::string> downloadableDigest(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return fail(std::string(kNoDownload));
    }
    std::string state;
    std::string digest;
    std::string contentType;
    const std::array<json::Field, 2> resultFields{
        json::Field{"sha256",
                    [&digest](json::Reader& r) { return json::readText(r, digest, "sha256"); }},
        json::Field{"content_type",
                    [&contentType](json::Reader& r) {
                        return json::readText(r, contentType, "content_type");
                    }},
    };
    // The type is checked before the nested read, so a result that is null or text becomes an
    // error here.
    const std::array<json::Field, 2> fields{
        json::Field{"state",
                    [&state](json::Reader& r) { return json::readText(r, state, "state"); }},
        json::Field{"result",
                    [&resultFields](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::Object) {
                            return fail("result is not an object");
                        }
                        return json::readRecord(r, resultFields);
                    }},
    };
    // A digest that was never filled in also stops here, since it is not 64 characters long.
    if (!json::readRecord(*reader, fields) || state != "succeeded" || contentType != "image/png" ||
        !lowerHexDigest(digest)) {
        return fail(std::string(kNoDownload));
    }
    return digest;
}

// The signature is compared first, so bytes that are no PNG are turned away without hashing them.
bool verifyArtifact(std::string_view artifact, std::string_view digest) {
    return artifact.size() >= kPngSignature.size() && artifact.starts_with(kPngSignature) &&
           platform::sha256Hex(artifact) == digest;
}

std::string downloadReport(std::size_t bytes, std::string_view file, std::string_view digest) {
    json::Writer w;
    w.beginObject();
    w.key("bytes");
    w.integer(static_cast<std::int64_t>(bytes));
    w.key("file");
    w.string(file);
    w.key("sha256");
    w.string(digest);
    w.endObject();
    return w.take();
}

}  // namespace tavrin::cmd::managed
