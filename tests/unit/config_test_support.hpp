#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <variant>

#include "settings/value.hpp"

// Shared by the configuration file tests; scratch directories, the
// environment and file helpers come from scratch.hpp.
namespace tavrin::testing_config {

// A typed rendering of a value, so that a comparison also checks the kind
// (int 17 vs text "17") and a failure shows both sides readably.
inline std::string show(const settings::Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(const std::string& s) const { return "text:\"" + s + "\""; }
        std::string operator()(std::int64_t i) const { return "int:" + std::to_string(i); }
        std::string operator()(double d) const {
            std::ostringstream out;
            out.precision(17);
            out << "double:" << d;
            return out.str();
        }
        std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
        std::string operator()(const settings::List& list) const {
            std::string out = "[";
            for (const auto& v : list) {
                out += (out.size() > 1 ? ", " : "") + show(v);
            }
            return out + "]";
        }
        std::string operator()(const settings::Map& map) const {
            std::string out = "{";
            for (const auto& [k, v] : map) {
                out += (out.size() > 1 ? ", " : "") + k + "=" + show(v);
            }
            return out + "}";
        }
        std::string operator()(const settings::Other& o) const {
            return "other:\"" + o.text + "\"";
        }
    };
    return std::visit(Visitor{}, value.data);
}

}  // namespace tavrin::testing_config
