// The text-escaping helpers, each over the same text. What is shown on a
// terminal (quote, shown, displayText, fitColumns, the flag messages' forms)
// holds no control byte and is valid UTF-8; what is cut is cut where it
// says; what is escaped for a path, a JSON string or a Windows command line
// reads back to the text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "cli/quoting.hpp"
#include "cli/status_line.hpp"
#include "commands/kit/escape.hpp"
#include "core/quote.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "platform/windows_rules.hpp"

namespace {

using namespace tavrin;

void shownSafely(std::string_view out, const char* what) {
    fuzz::require(!fuzz::holdsControl(out), what);
    fuzz::require(fuzz::validUtf8(out), what);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One argument read back by the C runtime's rules, as a started program
// reads its command line.
std::string readArgument(std::string_view line) {
    std::string out;
    bool quoted = false;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t slashes = 0;
        while (i < line.size() && line[i] == '\\') {
            ++slashes;
            ++i;
        }
        if (i < line.size() && line[i] == '"') {
            out.append(slashes / 2, '\\');
            if (slashes % 2 == 1) {
                out += '"';
            } else {
                quoted = !quoted;
            }
            ++i;
            continue;
        }
        out.append(slashes, '\\');
        if (i < line.size()) {
            fuzz::require(quoted || (line[i] != ' ' && line[i] != '\t'),
                          "a quoted argument is one word");
            out += line[i++];
        }
    }
    fuzz::require(!quoted, "a quoted argument closes its quote");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 200);
    const std::size_t columns = in.ConsumeIntegralInRange<std::size_t>(0, 200);
    const std::string text = in.ConsumeRemainingBytesAsString();

    const std::string quoted = text::quote(text);
    shownSafely(quoted, "a quote is safe to show");
    fuzz::require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
                  "a quote is in double quotes");
    shownSafely(cli::quote(text), "a flag message's quote is safe to show");

    const std::string shown = text::shown(text, limit);
    shownSafely(shown, "a shown value is safe to show");
    const std::string display = cli::displayText(text, limit);
    shownSafely(display, "status line text is safe to show");
    if (limit >= text.size()) {
        fuzz::require(shown == quoted.substr(1, quoted.size() - 2), "a short text is shown whole");
    } else if (limit == 0 && !text.empty()) {
        fuzz::require(shown == "...", "nothing shown is the cut sign alone");
    }

    const std::string fitted = cli::fitColumns(display, columns);
    shownSafely(fitted, "a fitted line is safe to show");
    if (columns == 0) {
        fuzz::require(fitted == display, "an unknown width keeps the text");
    } else {
        fuzz::require(cli::columnsOf(fitted) < columns, "a fitted line never fills the row");
        fuzz::require(fitted.size() <= display.size() + 3, "fitting only cuts");
    }

    if (!text.empty()) {
        const std::string byte = cli::quoteByte(static_cast<unsigned char>(text[0]));
        shownSafely(byte, "a quoted byte is safe to show");
    }
    const auto words = fuzz::split(text, '\0');
    const std::string list = cli::quoteList(words);
    fuzz::require(!fuzz::holdsControl(list, true), "a word list holds no control byte");
    fuzz::require(fuzz::validUtf8(list), "a word list is valid UTF-8");

    // A path segment: the allowed bytes and %XX only, decoding to the text.
    const std::string segment = cmd::escapeSegment(text);
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (c == '%') {
            fuzz::require(i + 2 < segment.size() && hexValue(segment[i + 1]) >= 0 &&
                              hexValue(segment[i + 2]) >= 0,
                          "a segment's escape is %XX in upper-case hex");
            decoded += static_cast<char>(hexValue(segment[i + 1]) * 16 + hexValue(segment[i + 2]));
            i += 2;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') ||
                             std::string_view("-._~$&+:=@").find(c) != std::string_view::npos;
        fuzz::require(allowed, "a segment holds only allowed bytes");
        decoded += c;
    }
    fuzz::require(decoded == text, "a segment decodes to the argument");

    // A JSON string: valid JSON, read back as the text when it was UTF-8.
    std::string json;
    json::appendQuoted(json, text);
    if (fuzz::validUtf8(text)) {
        fuzz::require(json::isValid(json), "a quoted JSON string is valid");
        auto reader = json::Reader::open(json);
        auto back = reader->readString();
        fuzz::require(back.has_value() && *back == text, "a JSON string reads back");
    }
    fuzz::require(json.find_first_of("<>&") == std::string::npos,
                  "a JSON string is safe in a page");

    // A Windows argument, read back by the runtime's rules.
    if (text.find('\0') == std::string::npos) {
        const std::string argument = platform::windows_rules::quoteArgument(text);
        fuzz::require(readArgument(argument) == text, "a Windows argument reads back");
    }
    return 0;
}
