#include "commands/account/listing.hpp"

#include <array>

#include "core/quote.hpp"
#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

bool isNumberLiteral(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    const char first = s.front();
    const bool startsRight = first == '-' || (first >= '0' && first <= '9');
    const bool endsRight = s.back() >= '0' && s.back() <= '9';
    return startsRight && endsRight && json::isValid(s);
}

Status readNumberText(json::Reader& reader, std::string& out) {
    switch (reader.peek()) {
        case json::Type::Number: {
            auto text = reader.readNumberText();
            if (!text) {
                return std::unexpected(text.error());
            }
            out = std::string(*text);
            return {};
        }
        case json::Type::String: {
            auto text = reader.readString();
            if (!text) {
                return std::unexpected(text.error());
            }
            if (!isNumberLiteral(*text)) {
                // The text came from the server: shown escaped and short.
                return fail("json: invalid number literal, trying to read \"" +
                            text::shown(*text, 64) + "\" into the number field \"id\"");
            }
            out = std::move(*text);
            return {};
        }
        default:
            return fail("json: cannot read a non-number value into the number field \"id\"");
    }
}

}  // namespace

Result<std::vector<std::string>> readAccountIds(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    std::vector<std::string> ids;
    if (reader->peek() == json::Type::Null) {
        if (auto s = reader->readNull(); !s) {
            return std::unexpected(s.error());
        }
        return ids;
    }
    if (reader->peek() != json::Type::Array) {
        return fail("json: cannot read a non-array value into the accounts listing");
    }
    auto walked = json::forEachElement(*reader, [&]() -> Status {
        std::string id;
        const std::array fields{
            json::Field{"id", [&id](json::Reader& r) { return readNumberText(r, id); }}};
        if (auto s = json::readRecord(*reader, fields); !s) {
            return s;
        }
        ids.push_back(std::move(id));
        return {};
    });
    if (!walked) {
        return std::unexpected(walked.error());
    }
    return ids;
}

}  // namespace tavrin::cmd
