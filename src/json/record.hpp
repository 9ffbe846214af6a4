#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace tavrin::json {

// Member-to-field match: exact, else equal under Unicode simple case folding.
// Underscores and hyphens are not folded.
bool nameMatches(std::string_view member, std::string_view field);

// One field of a record: its name and how its value is read. A null value
// never reaches the reader: it leaves the field as it was.
struct Field {
    std::string_view name;
    std::function<Status(Reader&)> read;
};

// Reads an object (or a top-level null, which leaves every field untouched)
// into the given fields. A member is matched to the field of exactly its
// name, else to a field equal under case folding; members without a field
// are skipped whatever they hold; a repeated member is read each time.
Status readRecord(Reader& reader, std::span<const Field> fields);

// Field readers with the strict type rules: a text field takes only a string,
// an integer field only an integer literal in range, a record only an object.
Status readText(Reader& reader, std::string& out, std::string_view field);
Status readInteger(Reader& reader, std::int64_t& out, std::string_view field);

}  // namespace tavrin::json
