/*
 * Converts JSON text into a settings map by recursive descent. decodeJson opens one reader and
 * checks the top level, then object and value call each other for nested content, with number
 * choosing the numeric type. They all share that reader, whose position moves with each read, so
 * values are consumed in document order. A failure at any depth is passed straight up and no
 * partial map is returned.
 */
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lower_case.hpp"
#include "json/json.hpp"
#include "settings/decode_common.hpp"
#include "settings/decode_formats.hpp"

namespace tavrin::settings {

namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 512;

Result<Value> number(std::string_view literal) {
    // A fraction or exponent makes a double at once, so 2.0 and 1e3 are never integers.
    // 9223372036854775808 has neither but overflows int64, and so falls through to the double
    // below.
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), i);
        if (ec == std::errc() && end == literal.data() + literal.size()) {
            return Value(i);
        }
    }
    if (auto d = detail::parseDouble(literal)) {
        return Value(*d);
    }
    // Reached by 1e999, which is too large for a double; 1e-999 merely rounds towards zero.
    return fail("json: number out of range");
}

Result<Map> object(json::Reader& reader, int depth);

Result<Value> value(json::Reader& reader, int depth) {
    if (depth > kMaxDepth) {
        return fail("json: document nested too deeply");
    }
    switch (reader.peek()) {
        case json::Type::Null:
            TAVRIN_TRY(reader.readNull());
            return Value();
        case json::Type::Bool: {
            TAVRIN_TRY_VALUE(const bool b, reader.readBool());
            return Value(b);
        }
        case json::Type::Number: {
            TAVRIN_TRY_VALUE(const std::string_view literal, reader.readNumberText());
            return number(literal);
        }
        case json::Type::String: {
            TAVRIN_TRY_VALUE(std::string s, reader.readString());
            return Value(std::move(s));
        }
        case json::Type::Array: {
            List list;
            const auto readElement = [&]() -> Status {
                TAVRIN_TRY_VALUE(Value element, value(reader, depth + 1));
                list.push_back(std::move(element));
                return {};
            };
            TAVRIN_TRY(json::forEachElement(reader, readElement));
            return Value(std::move(list));
        }
        case json::Type::Object: {
            // The depth goes on unchanged because object adds one for its members; adding one here
            // as well would count each nested object twice.
            TAVRIN_TRY_VALUE(Map m, object(reader, depth));
            return Value(std::move(m));
        }
    }
    return fail("json: unexpected value");
}

Result<Map> object(json::Reader& reader, int depth) {
    Map out;
    const auto readMember = [&](const std::string& name) -> Status {
        TAVRIN_TRY_VALUE(Value member, value(reader, depth + 1));
        // A later member of the same name, in any case, replaces the earlier.
        out.insert_or_assign(text::simpleLower(name), std::move(member));
        return {};
    };
    TAVRIN_TRY(json::forEachMember(reader, readMember));
    return out;
}

}  // namespace

Result<Map> decodeJson(std::string_view text) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(text));
    switch (reader.peek()) {
        case json::Type::Null:
            return Map{};
        case json::Type::Object:
            // The top-level object is depth 0 and its members depth 1, so values down to depth 512
            // are accepted.
            return object(reader, 0);
        default:
            return fail("json: the document is not an object");
    }
}

}  // namespace tavrin::settings
