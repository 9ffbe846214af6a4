// The JSON validity test, the pull reader and the writer together: every
// text the test accepts can be read whole, what is read can be written back,
// and what the writer writes is itself valid. A text the test refuses never
// opens.

#include <array>
#include <cstdint>

#include "fuzz_support.hpp"
#include "json/json.hpp"

namespace {

using namespace tavrin;

// Copies one value from the reader to the writer; false when reading fails.
bool copy(json::Reader& r, json::Writer& w, int depth) {
    switch (r.peek()) {
        case json::Type::Null:
            w.null();
            return r.readNull().has_value();
        case json::Type::Bool: {
            auto b = r.readBool();
            w.boolean(b.value_or(false));
            return b.has_value();
        }
        case json::Type::Number: {
            auto n = r.readNumberText();
            if (!n) {
                return false;
            }
            w.rawNumber(*n);
            return true;
        }
        case json::Type::String: {
            auto s = r.readString();
            w.string(s.value_or(""));
            return s.has_value();
        }
        case json::Type::Array:
            w.beginArray();
            if (!json::forEachElement(r, [&]() -> Status {
                    return copy(r, w, depth + 1) ? Status{} : fail("element");
                })) {
                return false;
            }
            w.endArray();
            return true;
        case json::Type::Object:
            w.beginObject();
            if (!json::forEachMember(r, [&](const std::string& name) -> Status {
                    w.key(name);
                    return copy(r, w, depth + 1) ? Status{} : fail("member");
                })) {
                return false;
            }
            w.endObject();
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const bool valid = json::isValid(text);
    auto reader = json::Reader::open(text);
    fuzz::require(valid == reader.has_value(), "the reader opens exactly what the test accepts");
    // Checked piece by piece, pieces of every size from one byte up.
    json::Validation pieces;
    for (std::size_t end = 1; end < size; end += 1 + end / 4) {
        pieces.advance(text.substr(0, end));
    }
    fuzz::require(pieces.finish(text) == valid, "the piecewise check agrees with the whole");
    if (!valid) {
        return 0;
    }
    json::Writer compact;
    fuzz::require(copy(*reader, compact, 0), "a valid text reads whole");
    fuzz::require(json::isValid(compact.text()), "the writer's output is valid");

    auto again = json::Reader::open(text);
    json::Writer indented(json::Writer::Style::Indented);
    fuzz::require(copy(*again, indented, 0), "a valid text reads whole twice");
    fuzz::require(json::isValid(indented.text()), "indented output is valid");

    // Records read under the strict rules either succeed or fail cleanly.
    auto record = json::Reader::open(text);
    std::string code;
    std::int64_t number = 0;
    const std::array fields{
        json::Field{"code", [&code](json::Reader& r) { return json::readText(r, code, "code"); }},
        json::Field{"n", [&number](json::Reader& r) { return json::readInteger(r, number, "n"); }},
    };
    (void)json::readRecord(*record, fields);
    return 0;
}
