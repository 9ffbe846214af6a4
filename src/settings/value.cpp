#include "settings/value.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::settings {

namespace {

// Shortest decimal form that reads back to the same double, never with an
// exponent (1e23 reads as 100000000000000000000000, not as the digits of its
// binary value, 99999999999999991611392).
std::string plainDecimal(double d) {
    if (std::isnan(d)) {
        return "NaN";
    }
    if (std::isinf(d)) {
        return d > 0 ? "+Inf" : "-Inf";
    }
    // The scientific form carries the shortest digits; only where the point
    // goes is left to do.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc()) {
        return {};
    }
    std::string_view form(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (form.front() == '-') {
        out += '-';
        form.remove_prefix(1);
    }
    const std::size_t e = form.find('e');
    std::string digits(1, form[0]);
    if (e > 1) {
        digits += form.substr(2, e - 2);  // past the point
    }
    std::string_view exponentText = form.substr(e + 1);
    if (exponentText.front() == '+') {
        exponentText.remove_prefix(1);
    }
    int exponent = 0;
    if (std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent)
            .ec != std::errc()) {
        return {};
    }
    // Digits before the point.
    const long whole = static_cast<long>(exponent) + 1;
    if (whole <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-whole), '0');
        out += digits;
    } else if (static_cast<std::size_t>(whole) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(whole) - digits.size(), '0');
    } else {
        const auto point = static_cast<std::size_t>(whole);
        out += digits.substr(0, point);
        out += '.';
        out += digits.substr(point);
    }
    return out;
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
