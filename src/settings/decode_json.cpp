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
    return fail("json: number out of range");
}

Result<Map> object(json::Reader& reader, int depth);

Result<Value> value(json::Reader& reader, int depth) {
    if (depth > kMaxDepth) {
        return fail("json: document nested too deeply");
    }
    switch (reader.peek()) {
        case json::Type::Null:
            if (auto s = reader.readNull(); !s) {
                return std::unexpected(s.error());
            }
            return Value();
        case json::Type::Bool: {
            auto b = reader.readBool();
            if (!b) {
                return std::unexpected(b.error());
            }
            return Value(*b);
        }
        case json::Type::Number: {
            auto literal = reader.readNumberText();
            if (!literal) {
                return std::unexpected(literal.error());
            }
            return number(*literal);
        }
        case json::Type::String: {
            auto s = reader.readString();
            if (!s) {
                return std::unexpected(s.error());
            }
            return Value(std::move(*s));
        }
        case json::Type::Array: {
            List list;
            auto walked = json::forEachElement(reader, [&]() -> Status {
                auto element = value(reader, depth + 1);
                if (!element) {
                    return std::unexpected(element.error());
                }
                list.push_back(std::move(*element));
                return {};
            });
            if (!walked) {
                return std::unexpected(walked.error());
            }
            return Value(std::move(list));
        }
        case json::Type::Object: {
            auto m = object(reader, depth);
            if (!m) {
                return std::unexpected(m.error());
            }
            return Value(std::move(*m));
        }
    }
    return fail("json: unexpected value");
}

Result<Map> object(json::Reader& reader, int depth) {
    Map out;
    auto walked = json::forEachMember(reader, [&](const std::string& name) -> Status {
        auto member = value(reader, depth + 1);
        if (!member) {
            return std::unexpected(member.error());
        }
        // A later member of the same name, in any case, replaces the earlier.
        out.insert_or_assign(text::simpleLower(name), std::move(*member));
        return {};
    });
    if (!walked) {
        return std::unexpected(walked.error());
    }
    return out;
}

}  // namespace

Result<Map> decodeJson(std::string_view text) {
    auto reader = json::Reader::open(text);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    switch (reader->peek()) {
        case json::Type::Null:
            return Map{};
        case json::Type::Object:
            return object(*reader, 0);
        default:
            return fail("json: the document is not an object");
    }
}

}  // namespace tavrin::settings
