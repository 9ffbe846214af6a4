// The parser's internal checks must never end the program: a failed one
// marks the document as malformed instead, and parsing goes on as it does in
// builds without the checks.
namespace tavrin::settings::toml_check {
inline thread_local bool failed = false;
}
#define TOML_ASSERT(expr)          \
    ((expr) ? static_cast<void>(0) \
            : static_cast<void>(::tavrin::settings::toml_check::failed = true))
#include <toml++/toml.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/lower_case.hpp"
#include "core/text.hpp"
#include "settings/decode_common.hpp"
#include "settings/decode_formats.hpp"

namespace tavrin::settings {

namespace {

template <class T>
Value otherText(const T& v) {
    std::ostringstream out;
    out << v;
    return Value(Other{out.str()});
}

Result<Map> convertTable(const toml::table& table);

Result<Value> convert(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: {
            TAVRIN_TRY_VALUE(Map m, convertTable(*node.as_table()));
            return Value(std::move(m));
        }
        case toml::node_type::array: {
            List list;
            for (const toml::node& element : *node.as_array()) {
                TAVRIN_TRY_VALUE(Value v, convert(element));
                list.push_back(std::move(v));
            }
            return Value(std::move(list));
        }
        case toml::node_type::string:
            return Value(std::string(node.as_string()->get()));
        case toml::node_type::integer:
            return Value(node.as_integer()->get());
        case toml::node_type::floating_point:
            return Value(node.as_floating_point()->get());
        case toml::node_type::boolean:
            return Value(node.as_boolean()->get());
        case toml::node_type::date:
            return otherText(node.as_date()->get());
        case toml::node_type::time:
            return otherText(node.as_time()->get());
        case toml::node_type::date_time:
            return otherText(node.as_date_time()->get());
        case toml::node_type::none:
            break;
    }
    return fail("toml: value of unknown type");
}

Result<Map> convertTable(const toml::table& table) {
    Map out;
    for (auto it = table.begin(); it != table.end(); ++it) {
        std::string key = text::simpleLower(it->first.str());
        // The format forbids a key twice in one table; after case folding
        // `a` and `A` are the same key.
        if (out.contains(key)) {
            return fail("toml: line " + std::to_string(it->first.source().begin.line) + ": key \"" +
                        key + "\" is defined twice when case is ignored");
        }
        TAVRIN_TRY_VALUE(Value v, convert(it->second));
        out.emplace(std::move(key), std::move(v));
    }
    return out;
}

// Characters for which the parser's white-space table reaches an unreachable
// branch, wherever in a document it looks at them.
constexpr std::pair<char32_t, char32_t> kUnsafeRanges[] = {
    {0x00a1, 0x0499}, {0x2c5e, 0x2fff}, {0x3001, 0x3057}, {0xfb26, 0xfefe}};

// Refuses what the parser cannot take safely: a raw control character (never
// valid TOML; only tab and line ends are allowed), and the characters above.
// Such a file is refused whole rather than risked.
Status screenToml(std::string_view text) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const text::Utf8 d = text::decodeUtf8(text, i);
        const char32_t r = d.rune;
        if (r == '\n') {
            ++line;
        }
        if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0x7f) {
            return fail("toml: line " + std::to_string(line) + ": control character");
        }
        for (const auto& [low, high] : kUnsafeRanges) {
            if (d.valid && r >= low && r <= high) {
                return fail("toml: line " + std::to_string(line) + ": unsupported character");
            }
        }
        i += d.width;
    }
    return {};
}

}  // namespace

Result<Map> decodeToml(std::string_view text) {
    TAVRIN_TRY(screenToml(text));
    toml_check::failed = false;
    toml::parse_result parsed = toml::parse(text);
    if (toml_check::failed) {
        return fail("toml: malformed document");
    }
    if (!parsed) {
        const auto& error = parsed.error();
        return fail("toml: line " + std::to_string(error.source().begin.line) + ": " +
                    std::string(error.description()));
    }
    return convertTable(parsed.table());
}

}  // namespace tavrin::settings
