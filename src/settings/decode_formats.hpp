#pragma once

#include <string_view>

#include "core/error.hpp"
#include "settings/value.hpp"

// Decoders for the configuration file formats. Each yields the document's
// top-level mapping with every key lower-cased at every depth, also inside
// mappings nested in lists.
namespace tavrin::settings {

// YAML 1.2, plain scalars typed by the core schema (yes/no/on/off stay text,
// 017 is decimal 17); quoted scalars are text. A duplicate key, also one
// that differs only in case, is a failure. The top level must be a mapping;
// an empty or null document is the empty mapping. A decimal integer outside
// the 64-bit range becomes a double, a hexadecimal or octal one stays text.
Result<Map> decodeYaml(std::string_view text);

// TOML. Dates and times become Other in their RFC 3339-like text form. Two
// keys of one table that differ only in case are a failure, just as an exact
// duplicate is.
Result<Map> decodeToml(std::string_view text);

// JSON. The top level must be an object, or null for the empty mapping. An
// integer literal in the 64-bit range is an int64, every other number a
// double. Of repeated names, also ones that differ only in case, the last
// one wins.
Result<Map> decodeJson(std::string_view text);

// KEY=value lines; every value is text. Blank lines and # comments are
// skipped, an `export ` prefix is allowed. Single quotes are literal, double
// quotes know \n, \" and \\; both may span lines. Unquoted values are trimmed
// and lose a trailing " #comment". Of repeated keys the last one wins.
Result<Map> decodeDotenv(std::string_view text);

}  // namespace tavrin::settings
