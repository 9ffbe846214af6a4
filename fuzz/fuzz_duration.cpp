// The duration parser: whatever it accepts formats back to a text that
// parses to the same duration.

#include <cstdint>

#include "cli/duration.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    auto parsed = cli::parseDuration(fuzz::asText(data, size));
    if (!parsed) {
        return 0;
    }
    const std::string text = cli::formatDuration(*parsed);
    auto again = cli::parseDuration(text);
    fuzz::require(again.has_value(), "a formatted duration parses");
    fuzz::require(*again == *parsed, "a duration survives formatting");
    return 0;
}
