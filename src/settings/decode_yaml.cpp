/*
 * Loads YAML through yaml-cpp and converts the resulting node tree into a settings map. decodeYaml
 * first runs the deferred constructors, then lets the library parse, then hands the root to a
 * Converter, whose mapping and value methods call each other down the tree. Scalars are typed by
 * their tag and, when plain, by resolvePlain. The Converter's node count runs over the whole walk,
 * so each document gets a fresh instance. Exceptions are turned into failures in decodeYaml, while
 * the Converter's own checks return failures directly.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/lower_case.hpp"
#include "core/text.hpp"
#include "settings/decode_common.hpp"
#include "settings/decode_formats.hpp"

namespace tavrin::settings {

namespace {

using text::isDigit;

// The full forms that yaml-cpp reports for the shorthands !!str, !!int, !!float, !!bool and
// !!null.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// An alias may point at its own ancestor, which makes the node graph cyclic,
// and shared aliases can blow a small text up exponentially; both limits
// turn such documents into failures instead of a crash or a hang.
constexpr int kMaxDepth = 256;
constexpr std::size_t kMaxNodes = 1'000'000;

bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// False for empty text, so that a bare 0x, 0o or sign does not pass as a number without digits.
template <class Pred>
bool allOf(std::string_view s, Pred pred) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parseInt(std::string_view digits, int base) {
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
    // from_chars stops at the first character it cannot use, so reaching the end must be checked
    // besides overflow.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return out;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isCoreFloat(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        ++i;
    }
    std::size_t intDigits = 0;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
        ++intDigits;
    }
    std::size_t fracDigits = 0;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
        dot = true;
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
            ++fracDigits;
        }
    }
    // At least one digit is needed on either side of the dot: "1." and ".5" pass, while "." and
    // "+" do not.
    if (intDigits == 0 && (!dot || fracDigits == 0)) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
            ++i;
        }
        std::size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0) {
            return false;
        }
    }
    // Anything left over means no match: in 1.2.3 the scan stops at the second dot, so the scalar
    // stays text.
    return i == s.size();
}

// Types a plain scalar by the YAML 1.2 core schema.
Value resolvePlain(std::string_view s) {
    // The empty case has to be settled here, since the sign test further down reads s[0].
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return Value();
    }
    if (s == "true" || s == "True" || s == "TRUE") {
        return Value(true);
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        return Value(false);
    }
    if (s.starts_with("0o")) {
        if (allOf(s.substr(2), isOctal)) {
            // The prefix is cut off because from_chars does not accept one; 0o17 gives 15. A
            // signed form such as -0x1F never enters these branches and ends as text.
            if (auto i = parseInt(s.substr(2), 8)) {
                return Value(*i);
            }
        }
        return Value(std::string(s));
    }
    if (s.starts_with("0x")) {
        if (allOf(s.substr(2), isHex)) {
            if (auto i = parseInt(s.substr(2), 16)) {
                return Value(*i);
            }
        }
        return Value(std::string(s));
    }
    std::string_view unsignedPart = s;
    if (s[0] == '-' || s[0] == '+') {
        unsignedPart.remove_prefix(1);
    }
    if (allOf(unsignedPart, isDigit)) {
        // from_chars takes no '+', but keeps the '-'.
        std::string_view digits = s[0] == '+' ? unsignedPart : s;
        // The minus sign is parsed together with the digits, so -9223372036854775808 still fits.
        // 9223372036854775808 does not, and goes on to the double below.
        if (auto i = parseInt(digits, 10)) {
            return Value(*i);
        }
        // Too large for 64 bits: still a number, read as a float.
        if (auto d = detail::parseDouble(s)) {
            return Value(*d);
        }
        return Value(std::string(s));
    }
    if (isCoreFloat(s)) {
        if (auto d = detail::parseDouble(s)) {
            return Value(*d);
        }
        // 1e999 has the syntax of a float but exceeds a double, so it stays text here, whereas the
        // JSON decoder fails on it.
        return Value(std::string(s));
    }
    // Infinity comes only from these spellings, as parseDouble yields nothing on overflow.
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
        return Value(std::numeric_limits<double>::infinity());
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
        return Value(-std::numeric_limits<double>::infinity());
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        return Value(std::numeric_limits<double>::quiet_NaN());
    }
    return Value(std::string(s));
}

class Converter {
  public:
    Result<Value> value(const YAML::Node& node, int depth) {
        if (depth > kMaxDepth) {
            return fail("yaml: document nested too deeply");
        }
        // Counts visits, not distinct nodes: a list reached through ten aliases is counted, with
        // its content, each time. That is what bounds the expansion of shared aliases.
        if (++nodes_ > kMaxNodes) {
            return fail("yaml: document expands to too many nodes");
        }
        switch (node.Type()) {
            case YAML::NodeType::Null:
                // `key: !!str` with nothing after it is the empty text.
                if (node.Tag() == kStrTag || node.Tag() == "!") {
                    return Value(std::string());
                }
                return Value();
            case YAML::NodeType::Scalar:
                return scalar(node);
            case YAML::NodeType::Sequence: {
                List list;
                for (const auto& element : node) {
                    TAVRIN_TRY_VALUE(Value v, value(element, depth + 1));
                    list.push_back(std::move(v));
                }
                return Value(std::move(list));
            }
            case YAML::NodeType::Map: {
                // Passed with the same depth, as mapping adds the one for its values.
                TAVRIN_TRY_VALUE(Map m, mapping(node, depth));
                return Value(std::move(m));
            }
            case YAML::NodeType::Undefined:
                break;
        }
        return fail("yaml: undefined node");
    }

    // decodeYaml calls this directly for the root, which therefore does not count towards the node
    // limit; nor do keys, since only value counts.
    Result<Map> mapping(const YAML::Node& node, int depth) {
        Map out;
        for (const auto& entry : node) {
            const YAML::Node& keyNode = entry.first;
            // A null key is refused here as well as a list or mapping used as a key.
            if (keyNode.Type() != YAML::NodeType::Scalar) {
                return fail("yaml: a mapping key must be a scalar");
            }
            // Keys are taken as text without being typed, so 1 and true become "1" and "true".
            // Folding comes before the duplicate test so that Port and port collide.
            std::string key = text::simpleLower(keyNode.Scalar());
            if (out.contains(key)) {
                // The mark's line counts from zero, hence the one added. The key node is the
                // second of the pair, so the message points at the repetition.
                return fail("yaml: line " + std::to_string(keyNode.Mark().line + 1) +
                            ": duplicate mapping key \"" + key + "\"");
            }
            TAVRIN_TRY_VALUE(Value v, value(entry.second, depth + 1));
            out.emplace(std::move(key), std::move(v));
        }
        return out;
    }

  private:
    static Result<Value> scalar(const YAML::Node& node) {
        const std::string& tag = node.Tag();
        const std::string& text = node.Scalar();
        // yaml-cpp gives "?" for a plain scalar without a tag and "!" for a quoted one. So 8080
        // becomes an integer, while "8080" in quotes stays text.
        if (tag == "?") {
            return resolvePlain(text);
        }
        if (tag == "!" || tag == kStrTag) {
            return Value(text);
        }
        // An explicit core tag must fit what its content resolves to.
        Value resolved = resolvePlain(text);
        const auto& d = resolved.data;
        if (tag == kIntTag && std::holds_alternative<std::int64_t>(d)) {
            return resolved;
        }
        // An integer fits a float tag and is widened: !!float 3 gives the double 3. The reverse
        // does not hold, so !!int 3.0 fails below.
        if (tag == kFloatTag) {
            if (const auto* i = std::get_if<std::int64_t>(&d)) {
                return Value(static_cast<double>(*i));
            }
            if (std::holds_alternative<double>(d)) {
                return resolved;
            }
        }
        if ((tag == kBoolTag && std::holds_alternative<bool>(d)) ||
            (tag == kNullTag && resolved.isNull())) {
            return resolved;
        }
        // A core tag that gets this far did not match its content, as with !!bool yes, where yes
        // resolves to text.
        if (tag == kIntTag || tag == kFloatTag || tag == kBoolTag || tag == kNullTag) {
            return fail("yaml: line " + std::to_string(node.Mark().line + 1) +
                        ": scalar does not match its tag " + tag);
        }
        // Tags of the application's own are not interpreted.
        return Value(text);
    }

    std::size_t nodes_ = 0;
};

#ifdef __ELF__
// The static constructors that the executable's link holds back from every
// start (yaml-cpp's and the C++ runtime's exception pool, which serve only
// this decoder: see cmake/startup-order.ld); null in links that hold none.
extern "C" {
[[gnu::weak]] extern void (*const __start_tavrin_deferred_init[])();
[[gnu::weak]] extern void (*const __stop_tavrin_deferred_init[])();
}
#endif

void runDeferredConstructors() {
#ifdef __ELF__
    // A local static is initialised once, even when several threads arrive together, so the
    // constructors run on the first call only.
    static const bool done = [] {
        // When both symbols are null the bounds are equal and the loop does nothing.
        for (auto* run = __start_tavrin_deferred_init; run != __stop_tavrin_deferred_init; ++run) {
            (*run)();
        }
        return true;
    }();
    (void)done;
#endif
}

}  // namespace

Result<Map> decodeYaml(std::string_view text) {
    // Has to precede the first use of yaml-cpp, whose own static objects are among those built
    // here.
    runDeferredConstructors();
    try {
        // The view is copied because Load takes a std::string or a null-terminated text, and a
        // view need not be terminated.
        YAML::Node root = YAML::Load(std::string(text));
        switch (root.Type()) {
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined:
                return Map{};
            case YAML::NodeType::Map:
                return Converter().mapping(root, 0);
            default:
                return fail("yaml: the document is not a mapping");
        }
    } catch (const YAML::Exception& e) {
        // This handler stands first because YAML::Exception derives from std::exception. No prefix
        // is added, as a parse error's text already names yaml-cpp and the position.
        return fail(e.what());
    } catch (const std::exception& e) {
        return fail(std::string("yaml: ") + e.what());
    }
}

}  // namespace tavrin::settings
