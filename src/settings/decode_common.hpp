#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Small helpers shared by the configuration decoders.
namespace tavrin::settings::detail {

// A decimal floating-point text already checked for its syntax (a leading
// '+' allowed). Overflow is nothing; underflow rounds towards zero as usual.
inline std::optional<double> parseDouble(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
    }
    double d = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ec == std::errc() && end == body.data() + body.size()) {
        return d;
    }
    if (ec != std::errc::result_out_of_range) {
        return std::nullopt;
    }
    // Out of range either way; strtod tells a too large value (infinity)
    // from a too small one (zero or a subnormal).
    std::string copy(body);
    const double r = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(r)) {
        return std::nullopt;
    }
    return r;
}

}  // namespace tavrin::settings::detail
