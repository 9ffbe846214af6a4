/*
 * Reads the account IDs out of a JSON listing, keeping each number as text so that no digits are
 * lost or rewritten. A null body gives an empty list, and the first entry that cannot be read
 * fails the whole reading.
 */
#include "commands/account/listing.hpp"

#include <array>

#include "core/quote.hpp"
#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

// JSON allows white space around a value, so validity alone would accept "7 ". Checking both ends
// rejects that, while "-7" and "1e5" pass. The empty test must come first, because front and back
// need a character.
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
            TAVRIN_TRY_VALUE(const std::string_view text, reader.readNumberText());
            // Copied as written: 7.0 stays 7.0.
            out = std::string(text);
            return {};
        }
        case json::Type::String: {
            TAVRIN_TRY_VALUE(std::string text, reader.readString());
            if (!isNumberLiteral(text)) {
                // The text came from the server: shown escaped and short.
                return fail("json: invalid number literal, trying to read \"" +
                            text::shown(text, 64) + "\" into the number field \"id\"");
            }
            out = std::move(text);
            return {};
        }
        default:
            return fail("json: cannot read a non-number value into the number field \"id\"");
    }
}

}  // namespace

Result<std::vector<std::string>> readAccountIds(std::string_view body) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(body));
    std::vector<std::string> ids;
    if (reader.peek() == json::Type::Null) {
        TAVRIN_TRY(reader.readNull());
        return ids;
    }
    if (reader.peek() != json::Type::Array) {
        return fail("json: cannot read a non-array value into the accounts listing");
    }
    const auto readEntry = [&]() -> Status {
        // Fresh for each entry, so an entry without an id cannot inherit the previous one's.
        std::string id;
        const std::array fields{
            json::Field{"id", [&id](json::Reader& r) { return readNumberText(r, id); }}};
        TAVRIN_TRY(json::readRecord(reader, fields));
        ids.push_back(std::move(id));
        return {};
    };
    TAVRIN_TRY(json::forEachElement(reader, readEntry));
    return ids;
}

}  // namespace tavrin::cmd
