/*
 * Assembles a multipart/form-data body in one growing string and derives file names for its parts
 * from paths. Each part opens through the same delimiter step, which consults a flag to tell the
 * first part from later ones. File content is appended by the caller after the part's headers, so
 * parts must be completed one at a time, and finishing comes last because it moves the buffer out.
 */
#include "api/multipart.hpp"

#include <array>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace tavrin::api {

namespace {

constexpr std::size_t kBoundaryBytes = 30;
constexpr std::string_view kCrLf = "\r\n";

}  // namespace

Result<MultipartBody> MultipartBody::withRandomBoundary() {
    std::array<unsigned char, kBoundaryBytes> bytes{};
    TAVRIN_TRY(platform::randomBytes(bytes));
    std::string boundary;
    boundary.reserve(2 * kBoundaryBytes);
    for (unsigned char b : bytes) {
        text::appendHex(boundary, b, false);
    }
    return MultipartBody(std::move(boundary));
}

void MultipartBody::delimiter() {
    // The line break before a delimiter belongs to the delimiter, not to the preceding content, so
    // content needs no trailing newline of its own; the first part has nothing to end.
    if (started_) {
        body_ += kCrLf;
    }
    started_ = true;
    body_ += "--";
    body_ += boundary_;
    body_ += kCrLf;
}

void MultipartBody::addField(std::string_view name, std::string_view value) {
    delimiter();
    body_ += "Content-Disposition: form-data; name=\"";
    body_ += escapeFormName(name);
    body_ += "\"\r\n\r\n";
    body_ += value;
}

void MultipartBody::beginFile(std::string_view name, std::string_view fileName) {
    delimiter();
    body_ += "Content-Disposition: form-data; name=\"";
    body_ += escapeFormName(name);
    body_ += "\"; filename=\"";
    body_ += escapeFormName(fileName);
    body_ += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

std::string MultipartBody::finish() {
    body_ += "\r\n--";
    body_ += boundary_;
    body_ += "--\r\n";
    return std::move(body_);
}

std::string MultipartBody::contentType() const {
    return "multipart/form-data; boundary=" + boundary_;
}

std::size_t MultipartBody::overhead(std::string_view name, std::string_view fileName) const {
    MultipartBody probe(boundary_);
    // Copying the flag makes the probe count the leading CRLF exactly when the real part would get
    // one. The result also includes the closing delimiter, but no bytes already in the body.
    probe.started_ = started_;
    probe.beginFile(name, fileName);
    return probe.finish().size();
}

std::string escapeFormName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            // A raw CR or LF would end the header line inside the quoted value.
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string baseName(std::string_view path, bool windows) {
    const auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    if (windows && path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        path.remove_prefix(2);
    }
    // Tested before separators are stripped, to tell "C:" (gives ".") from "C:\" (gives "\").
    if (path.empty()) {
        return ".";
    }
    while (!path.empty() && separator(path.back())) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return windows ? "\\" : "/";
    }
    // For "a/b//", stripping leaves "a/b"; start moves from 3 to 2 and stops after the slash,
    // giving "b".
    std::size_t start = path.size();
    while (start > 0 && !separator(path[start - 1])) {
        --start;
    }
    return std::string(path.substr(start));
}

std::string baseName(std::string_view path) { return baseName(path, platform::kWindowsPaths); }

}  // namespace tavrin::api
