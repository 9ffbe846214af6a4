#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

// The pure rules of managed operations: what a submission may carry, how an
// operation's record is judged, and what makes a downloaded image trustworthy.
namespace tavrin::cmd::managed {

// 8 to 128 characters, each an ASCII letter, digit, '_' or '-', nothing else.
bool validIdempotencyKey(std::string_view key);

// A positive decimal integer without sign, blanks or leading zeros.
bool validRequestId(std::string_view id);

// What one poll reads of an operation.
struct StatusRecord {
    std::string state;
    std::string error;
};
Result<StatusRecord> readStatusRecord(std::string_view body);

// succeeded, failed and canceled end an operation; any other state, the
// empty one included, means it is still going.
bool terminalState(std::string_view state);

// The digest the service reported for an image result that can be
// downloaded; an error when the record is unreadable or names no PNG with a
// well-formed digest.
Result<std::string> downloadableDigest(std::string_view body);

// The artifact carries the PNG signature and its SHA-256 is `digest`.
bool verifyArtifact(std::string_view artifact, std::string_view digest);

// {"bytes":N,"file":"...","sha256":"..."} with the file name escaped for JSON.
std::string downloadReport(std::size_t bytes, std::string_view file, std::string_view digest);

}  // namespace tavrin::cmd::managed
