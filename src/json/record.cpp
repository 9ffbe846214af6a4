/*
 * Fills records from JSON objects by way of a table of fields, each pairing a name with a read
 * callback. readRecord finds the entry for each member and lets its callback take the value from
 * the shared reader. readText and readInteger read a single value and name the field in their
 * failures.
 */
#include "json/record.hpp"
#include "core/text.hpp"

namespace tavrin::json {

namespace {

using detail::IntParse;
using detail::kindName;
using detail::parseInteger;

// Gives, for example: json: cannot read a string into the integer field "port".
std::string fieldMessage(Type found, std::string_view kind, std::string_view field) {
    std::string message = "json: cannot read ";
    message += kindName(found);
    message += " into the ";
    message += kind;
    message += " field \"";
    message += field;
    message += '"';
    return message;
}

// Simple case folding restricted to what can equal an ASCII letter: ASCII
// upper case, KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s). Field names
// are ASCII, so no other rune can fold onto one of their letters.
char32_t foldRune(char32_t r) {
    if (r >= 'A' && r <= 'Z') {
        return r + ('a' - 'A');
    }
    if (r == 0x212A) {
        return 'k';
    }
    if (r == 0x017F) {
        return 's';
    }
    return r;
}

}  // namespace

// The two positions advance separately because folded equals can differ in length: KELVIN SIGN
// takes three bytes where k takes one. Comparing sizes up front would therefore miss matches.
bool nameMatches(std::string_view member, std::string_view field) {
    if (member == field) {
        return true;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < member.size() && j < field.size()) {
        const text::Utf8 a = text::decodeUtf8(member, i);
        const text::Utf8 b = text::decodeUtf8(field, j);
        if (!a.valid || !b.valid) {
            // Bad bytes match only themselves.
            if (a.valid != b.valid || member[i] != field[j]) {
                return false;
            }
        } else if (foldRune(a.rune) != foldRune(b.rune)) {
            return false;
        }
        i += a.width;
        j += b.width;
    }
    // Both must end together; "na" against "name" runs out of member first and fails here.
    return i == member.size() && j == field.size();
}

// A null in place of the object succeeds and calls no callback. Fields that no member names are
// not reported, and a repeated member runs its callback again.
Status readRecord(Reader& reader, std::span<const Field> fields) {
    const Type type = reader.peek();
    if (type == Type::Null) {
        return reader.readNull();
    }
    if (type != Type::Object) {
        return fail("json: cannot read " + std::string(kindName(type)) + " into a record");
    }
    return forEachMember(reader, [&](const std::string& name) -> Status {
        // An exact name wins over a folded one, wherever it stands.
        const Field* match = nullptr;
        // With fields "id" and "ID", member "ID" takes the second, while "Id" has no exact match
        // and takes the first one listed.
        for (const Field& field : fields) {
            if (field.name == name) {
                match = &field;
                break;
            }
        }
        if (match == nullptr) {
            for (const Field& field : fields) {
                if (nameMatches(name, field.name)) {
                    match = &field;
                    break;
                }
            }
        }
        // The value has to be consumed even when nobody wants it, or the next step of the walk
        // fails.
        if (match == nullptr || !match->read) {
            return reader.skip();
        }
        // A null member is consumed here without its callback, so the target keeps what it held.
        if (reader.peek() == Type::Null) {
            return reader.readNull();
        }
        return match->read(reader);
    });
}

// Checking the type first lets the message name the field, and leaves a mismatched value
// unconsumed. A null is refused too.
Status readText(Reader& reader, std::string& out, std::string_view field) {
    const Type type = reader.peek();
    if (type != Type::String) {
        return fail(fieldMessage(type, "text", field));
    }
    TAVRIN_TRY_VALUE(out, reader.readString());
    return {};
}

// out changes only on success. 9223372036854775807 is accepted, one more is out of range.
Status readInteger(Reader& reader, std::int64_t& out, std::string_view field) {
    const Type type = reader.peek();
    if (type != Type::Number) {
        return fail(fieldMessage(type, "integer", field));
    }
    TAVRIN_TRY_VALUE(const std::string_view literal, reader.readNumberText());
    switch (parseInteger(literal, out)) {
        case IntParse::Ok:
            return {};
        case IntParse::NotInteger:
            return fail(
                "json: cannot read a number with a fraction or exponent into the "
                "integer field \"" +
                std::string(field) + "\"");
        case IntParse::OutOfRange:
            break;
    }
    return fail("json: number out of range for the integer field \"" + std::string(field) + "\"");
}

}  // namespace tavrin::json
