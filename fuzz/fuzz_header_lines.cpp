// The transport's header lines (status line, Content-Length, Retry-After),
// as libcurl hands them over one at a time. A block written from fuzzed
// values reads back as those values, and only the blank line that ends a
// final answer's block ends it; lines of any kind keep the promises of what
// was read (a trimmed Retry-After of 64 bytes at most, an ended block only
// for a final status).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

#include "api/transport.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavrin;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void checkPromises(const api::HeaderLines& h) {
    fuzz::require(!h.done || h.status >= 200, "only a final answer's block ends");
    fuzz::require(h.retryAfter.size() <= 64, "Retry-After is kept to 64 bytes");
    // Trimmed, then cut: only a value cut at 64 bytes may end in a blank.
    fuzz::require(h.retryAfter.empty() || !blank(h.retryAfter.front()), "Retry-After is trimmed");
    fuzz::require(h.retryAfter.size() == 64 || h.retryAfter.empty() || !blank(h.retryAfter.back()),
                  "Retry-After is trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(1, std::size_t{1} << 40);
    const int interim = in.ConsumeIntegralInRange<int>(100, 199);
    const int status = in.ConsumeIntegralInRange<int>(100, 599);
    const std::uint64_t length = in.ConsumeIntegral<std::uint64_t>() % (limit + 1);
    std::string retry = in.ConsumeRandomLengthString(80);
    const bool withInterim = in.ConsumeBool();
    const bool cut = in.ConsumeBool();
    const bool crlf = in.ConsumeBool();
    const std::string raw = in.ConsumeRemainingBytesAsString();

    // Lines of any kind, each with its line break as libcurl keeps it.
    api::HeaderLines any;
    for (std::string& line : fuzz::split(raw, '\n')) {
        line += '\n';
        any.read(line, limit);
        checkPromises(any);
    }

    // A block written from the values.
    for (char& c : retry) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    std::string_view trimmed = retry;
    while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
    const std::string end = crlf ? "\r\n" : "\n";
    api::HeaderLines h;
    if (withInterim) {
        h.read("HTTP/1.1 " + std::to_string(interim) + " Continue" + end, limit);
        h.read("Retry-After: 99" + end, limit);
        h.read(end, limit);
        fuzz::require(!h.done && h.status == interim, "an interim answer's block ends nothing");
    }
    h.read("HTTP/2 " + std::to_string(status) + end, limit);
    h.read("content-LENGTH: " + std::to_string(length) + end, limit);
    h.read("Retry-After:" + retry + end, limit);
    h.read("X-Other: " + retry + end, limit);
    fuzz::require(h.status == status, "the status is the status line's");
    fuzz::require(h.contentLength == length, "Content-Length reads as its number");
    fuzz::require(h.retryAfter == trimmed.substr(0, 64), "Retry-After reads trimmed");
    fuzz::require(!h.done, "a block without its blank line has not ended");
    checkPromises(h);
    if (!cut) {
        h.read(end, limit);
        fuzz::require(h.done == (status >= 200), "the blank line ends a final answer's block");
    }
    return 0;
}
