#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cmd {

// The `id` of each entry of an accounts listing, as number text: a JSON
// number exactly as written, or a string holding exactly a JSON number; null
// or absent gives the empty text. Anything else fails the reading.
Result<std::vector<std::string>> readAccountIds(std::string_view body);

}  // namespace tavrin::cmd
