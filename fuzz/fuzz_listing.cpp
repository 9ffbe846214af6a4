// The accounts listing reader: each ID it gives is empty or a JSON number
// exactly as written, a listing written back from the IDs reads to the same
// IDs, and a refusal, which may quote the server's text, holds no control
// byte and is valid UTF-8.

#include <cstdint>

#include "commands/account/listing.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    const std::string_view body = fuzz::asText(data, size);
    auto ids = cmd::readAccountIds(body);
    if (!ids) {
        const std::string& message = ids.error().message;
        fuzz::require(!fuzz::holdsControl(message), "a refusal holds no control byte");
        fuzz::require(fuzz::validUtf8(message), "a refusal is valid UTF-8");
        return 0;
    }
    fuzz::require(json::isValid(body), "an accepted listing is valid JSON");
    std::string written = "[";
    for (const std::string& id : *ids) {
        if (!id.empty()) {
            fuzz::require(json::isValid(id), "an ID is a JSON value");
            auto reader = json::Reader::open(id);
            fuzz::require(reader && reader->peek() == json::Type::Number, "an ID is a number");
        }
        written +=
            (written.size() > 1 ? ",{\"id\":" : "{\"id\":") + (id.empty() ? "null" : id) + "}";
    }
    written += "]";
    auto again = cmd::readAccountIds(written);
    fuzz::require(again.has_value() && *again == *ids, "IDs written back read the same");
    return 0;
}
