#include "settings/value.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace tavrin::settings {

namespace {

// Shortest decimal form that reads back to the same double, never with an
// exponent (1e20 reads as 100000000000000000000).
std::string plainDecimal(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    if (std::isinf(d)) {
        return d > 0 ? "+Inf" : "-Inf";
    }
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec != std::errc()) {
        return {};
    }
    return std::string(buf, end);
}

}  // namespace

std::string toText(const Value& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return plainDecimal(d); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const List&) const { return {}; }
        std::string operator()(const Map&) const { return {}; }
        std::string operator()(const Other& o) const { return o.text; }
    };
    return std::visit(Visitor{}, value.data);
}

}  // namespace tavrin::settings
