#include <toml++/toml.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>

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
            auto m = convertTable(*node.as_table());
            if (!m) {
                return std::unexpected(m.error());
            }
            return Value(std::move(*m));
        }
        case toml::node_type::array: {
            List list;
            for (const toml::node& element : *node.as_array()) {
                auto v = convert(element);
                if (!v) {
                    return std::unexpected(v.error());
                }
                list.push_back(std::move(*v));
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
        std::string key = text::asciiLower(it->first.str());
        // The format forbids a key twice in one table; after case folding
        // `a` and `A` are the same key.
        if (out.contains(key)) {
            return fail("toml: line " + std::to_string(it->first.source().begin.line) + ": key \"" +
                        key + "\" is defined twice when case is ignored");
        }
        auto v = convert(it->second);
        if (!v) {
            return std::unexpected(v.error());
        }
        out.emplace(std::move(key), std::move(*v));
    }
    return out;
}

// Refuses what the parser cannot take safely, all of which is invalid TOML
// anyway: a raw control character (only tab and line ends are allowed), and
// a non-ASCII character outside strings and comments, where the parser's
// white-space tables reach an unreachable branch for some characters.
Status screenToml(std::string_view text) {
    std::size_t line = 1;
    const auto refuse = [&line](std::string_view what) {
        return fail("toml: line " + std::to_string(line) + ": " + std::string(what));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) {
            return refuse("control character");
        }
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
            }
        } else if (c == '"' || c == '\'') {
            const bool multiline = text.substr(i, 3) == std::string(3, c);
            const std::string_view close = multiline ? text.substr(i, 3) : text.substr(i, 1);
            i += close.size();
            while (i < text.size() && text.substr(i, close.size()) != close) {
                if (text[i] == '\n') {
                    if (!multiline) {
                        break;
                    }
                    ++line;
                }
                if (c == '"' && text[i] == '\\') {
                    ++i;  // the escaped character cannot close the string
                }
                ++i;
            }
            i += close.size() - 1;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            return refuse("non-ASCII character outside a string");
        }
    }
    return {};
}

}  // namespace

Result<Map> decodeToml(std::string_view text) {
    if (auto screened = screenToml(text); !screened) {
        return std::unexpected(std::move(screened.error()));
    }
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        const auto& error = parsed.error();
        return fail("toml: line " + std::to_string(error.source().begin.line) + ": " +
                    std::string(error.description()));
    }
    return convertTable(parsed.table());
}

}  // namespace tavrin::settings
