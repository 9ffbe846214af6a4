// The configuration file decoders. The first byte picks the format; what a
// decoder accepts has every key lower-cased, and a JSON file it accepts is
// one the validity test accepts too.

#include <cstdint>

#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "settings/decode_formats.hpp"

namespace {

using namespace tavrin;

// Declared ahead because the two functions call each other: map values go to lowerCase, which
// hands a nested map back here, so maps inside lists are reached too.
bool keysLowerCase(const settings::Map& map);

bool lowerCase(const settings::Value& value) {
    if (const auto* map = std::get_if<settings::Map>(&value.data)) {
        return keysLowerCase(*map);
    }
    if (const auto* list = std::get_if<settings::List>(&value.data)) {
        for (const auto& item : *list) {
            if (!lowerCase(item)) {
                return false;
            }
        }
    }
    // Scalars and empty lists pass: capitals matter in keys, not in values.
    return true;
}

bool keysLowerCase(const settings::Map& map) {
    for (const auto& [key, value] : map) {
        for (char c : key) {
            // Only ASCII capitals count; the bytes of a non-ASCII letter pass.
            if (c >= 'A' && c <= 'Z') {
                return false;
            }
        }
        if (!lowerCase(value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The format byte must exist before data[0] is read and size - 1 computed.
    if (size == 0) {
        return 0;
    }
    const std::string_view text = fuzz::asText(data + 1, size - 1);
    Result<settings::Map> decoded;
    // The remainder maps any byte to a decoder: 6 % 4 is 2, so JSON.
    switch (data[0] % 4) {
        case 0:
            decoded = settings::decodeYaml(text);
            break;
        case 1:
            decoded = settings::decodeToml(text);
            break;
        case 2:
            decoded = settings::decodeJson(text);
            // Checked one way only: valid JSON may still be refused by the decoder.
            if (decoded) {
                fuzz::require(json::isValid(text), "an accepted JSON file is valid JSON");
            }
            break;
        default:
            decoded = settings::decodeDotenv(text);
            break;
    }
    // A refusal is a normal outcome and ends the run quietly.
    if (decoded) {
        fuzz::require(keysLowerCase(*decoded), "keys are lower case at every depth");
        for (const auto& [key, value] : *decoded) {
            (void)settings::toText(value);
        }
    }
    return 0;
}
