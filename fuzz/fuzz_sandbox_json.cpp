// The sandbox's own JSON reader, checked against the tool's: each accepts
// what the other accepts, what the sandbox writes reads back to the same
// text once it is UTF-8, and its canonical form does not depend on member order.

#include <cstdint>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    const std::string_view text = fuzz::asText(data, size);
    auto value = sandbox::json::parse(text);
    fuzz::require(value.has_value() == json::isValid(text),
                  "the sandbox's reader and the tool's accept the same texts");
    if (!value) {
        return 0;
    }
    const std::string dumped = sandbox::json::dump(*value);
    fuzz::require(json::isValid(dumped), "what the sandbox writes is JSON");
    fuzz::require(fuzz::validUtf8(dumped), "what the sandbox writes is UTF-8");
    // A byte that is not UTF-8 is written once as \ufffd and then stays
    // U+FFFD: from the second writing on, the text is fixed.
    auto again = sandbox::json::parse(dumped);
    fuzz::require(again.has_value(), "what the sandbox writes reads back");
    const std::string second = sandbox::json::dump(*again);
    auto third = sandbox::json::parse(second);
    fuzz::require(third.has_value() && sandbox::json::dump(*third) == second,
                  "what the sandbox writes reads back to the same text");
    // Canonical from the second writing on, as above.
    auto canonicalAgain = sandbox::json::parse(sandbox::json::canonical(*value));
    fuzz::require(canonicalAgain.has_value(), "the canonical form reads back");
    const std::string canonical = sandbox::json::canonical(*canonicalAgain);
    fuzz::require(json::isValid(canonical), "the canonical form is JSON");
    auto canonicalThird = sandbox::json::parse(canonical);
    fuzz::require(canonicalThird && sandbox::json::canonical(*canonicalThird) == canonical,
                  "the canonical form is its own canonical form");
    // Keys that are not UTF-8 sort by their bytes before they are replaced.
    if (fuzz::validUtf8(text)) {
        fuzz::require(sandbox::json::canonical(*again) == canonical,
                      "the canonical form does not depend on how the value was written");
    }
    return 0;
}
