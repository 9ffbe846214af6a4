// The multipart writer: fields and a file with names and contents from the
// input, parsed back by the layout it promises. Input: boundary-free parts
// separated by NUL bytes: field name, field value, file name, file content.

#include <cstdint>

#include "api/multipart.hpp"
#include "fuzz_support.hpp"

namespace {

// The quoted name back from its escaped form; false when the escaped form
// could end the quoted string or the header line early.
bool unescape(std::string_view escaped, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '\r' || c == '\n' || c == '"') {
            return false;
        }
        if (c == '\\') {
            if (i + 1 == escaped.size()) {
                return false;
            }
            out += escaped[++i];
        } else if (escaped.substr(i, 3) == "%0D") {
            out += '\r';
            i += 2;
        } else if (escaped.substr(i, 3) == "%0A") {
            out += '\n';
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto parts = fuzz::split(fuzz::asText(data, size), '\0');
    parts.resize(4);
    const std::string boundary(60, 'b');
    for (const auto& part : parts) {
        if (part.find(boundary) != std::string::npos) {
            return 0;  // a random boundary never occurs in real content
        }
    }
    for (const std::string& name : {parts[0], parts[2]}) {
        std::string back;
        const std::string escaped = api::escapeFormName(name);
        fuzz::require(unescape(escaped, back), "an escaped name stays inside its quotes");
        // %0D and %0A in the name itself read back as CR and LF; those are
        // the only names that do not come back as they were.
        if (name.find("%0") == std::string::npos) {
            fuzz::require(back == name, "an escaped name reads back unchanged");
        }
    }

    api::MultipartBody body(boundary);
    body.addField(parts[0], parts[1]);
    const std::size_t overhead = body.overhead("file", parts[2]);
    const std::size_t before = body.content().size();
    body.beginFile("file", parts[2]);
    body.appendContent(parts[3]);
    const std::string out = body.finish();
    fuzz::require(out.size() == before + overhead + parts[3].size(), "overhead is exact");

    const std::string first = "--" + boundary + "\r\n";
    const std::string next = "\r\n--" + boundary + "\r\n";
    const std::string last = "\r\n--" + boundary + "--\r\n";
    fuzz::require(out.starts_with(first) && out.ends_with(last), "framed");
    const std::size_t split = out.find(next);
    fuzz::require(split != std::string::npos, "two parts");
    const std::string field = out.substr(first.size(), split - first.size());
    const std::string file =
        out.substr(split + next.size(), out.size() - last.size() - split - next.size());
    fuzz::require(field.substr(field.find("\r\n\r\n") + 4) == parts[1], "field content intact");
    fuzz::require(file.substr(file.find("\r\n\r\n") + 4) == parts[3], "file content intact");
    (void)api::baseName(parts[2], true);
    (void)api::baseName(parts[2], false);
    return 0;
}
