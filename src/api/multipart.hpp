#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavrin::api {

// A multipart/form-data body (RFC 7578) built in memory, part by part, in
// the one layout every upload of the program uses: delimiter line, the
// part's header lines in ascending order of name, an empty line, the content
// unencoded; after the last part the closing delimiter.
class MultipartBody {
  public:
    // 30 bytes from the secure random source as 60 lower-case hex digits.
    static Result<MultipartBody> withRandomBoundary();
    explicit MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

    // Room for this many bytes in all, so content appended later is not
    // copied again when the buffer grows.
    void reserve(std::size_t bytes) { body_.reserve(bytes); }

    void addField(std::string_view name, std::string_view value);
    // Starts a file part; its content follows through appendContent (or by
    // appending to content() directly) until the next part or finish.
    void beginFile(std::string_view name, std::string_view fileName);
    void appendContent(std::string_view bytes) { body_.append(bytes); }
    std::string& content() { return body_; }

    // Closes the body and hands it over.
    std::string finish();

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=" and the boundary, unquoted: it holds
    // only hexadecimal digits.
    std::string contentType() const;

    // Bytes the framing around a file part adds, for sizing the buffer.
    std::size_t overhead(std::string_view name, std::string_view fileName) const;

  private:
    void delimiter();

    std::string boundary_;
    std::string body_;
    bool started_ = false;
};

// A name inside a Content-Disposition value: backslash and double quote
// escaped with a backslash, CR and LF percent-encoded, every other byte kept.
std::string escapeFormName(std::string_view name);

// The last element of a path once trailing separators are gone: "." for an
// empty path, a single separator for a path of separators only. With
// `windows`, both slashes separate and a drive prefix ("C:") is dropped.
std::string baseName(std::string_view path, bool windows);
// The same by the rules of the platform the program runs on.
std::string baseName(std::string_view path);

}  // namespace tavrin::api
