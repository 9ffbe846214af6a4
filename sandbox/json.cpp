/*
 * Turns JSON text into a tree of Value objects and back. Reading is recursive descent over one
 * shared cursor: each step starts on the first byte of its construct, leaves the cursor just past
 * it on success, and the first failure travels up unchanged as a message with a byte offset.
 * Writing is one recursive function, and its two entry points differ only in whether object
 * members are sorted. Numbers stay text in both directions, so none is rounded. Strings read in
 * may hold bytes that are not UTF-8; those are replaced only on writing.
 */
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sandbox::json {

std::optional<std::string_view> Value::string() const {
    // text_ also holds the text of a number, so the kind has to decide, not whether text_ is
    // empty.
    if (kind_ != Kind::String) {
        return std::nullopt;
    }
    // The view borrows text_: it is good only while this Value lives and is not changed.
    return std::string_view(text_);
}

std::optional<std::int64_t> Value::integer() const {
    if (kind_ != Kind::Number) {
        return std::nullopt;
    }
    std::int64_t n = 0;
    const char* end = text_.data() + text_.size();
    auto [ptr, ec] = std::from_chars(text_.data(), end, n);
    // The whole text must be used up: "1.5" and "1e3" stop at the '.' and the 'e' and give
    // nullopt, while 9223372036854775808 sets ec because it is one past the largest value.
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return n;
}

std::optional<bool> Value::boolean() const {
    // flag_ is false in the other kinds too; nullopt keeps "not a boolean" apart from false.
    if (kind_ != Kind::Bool) {
        return std::nullopt;
    }
    return flag_;
}

// The pointer leads into members_, so a later set that adds a member can leave it dangling.
const Value* Value::find(std::string_view key) const {
    const Value* found = nullptr;
    for (const Member& m : members_) {
        if (m.key == key) {
            found = &m.value;
        }
    }
    return found;
}

// Call it on a Value made by object(): kind_ is not changed here, and the writer goes by kind_
// alone. The search is linear, so building an object costs the square of its member count.
Value& Value::set(std::string key, Value value) {
    for (Member& m : members_) {
        if (m.key == key) {
            m.value = std::move(value);
            return *this;
        }
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    return *this;
}

// The same holds as for set: start from array(), since kind_ stays as it is.
Value& Value::push(Value value) {
    items_.push_back(std::move(value));
    return *this;
}

namespace {

// Deep enough for any request a client sends; keeps hostile nesting from
// exhausting the stack of a server thread.
constexpr int kMaxDepth = 64;

// Good for one text: the cursor starts at 0 and document() does not reset it. The text is borrowed
// and must outlive the parser, but the Values it makes own copies of what they hold.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Value, std::string> document() {
        skipSpace();
        auto value = parseValue(0);
        if (!value) {
            return value;
        }
        skipSpace();
        // A single value must fill the text: "1 2" parses the 1, skips the space and fails at
        // offset 2.
        if (pos_ != text_.size()) {
            return fail("unexpected text after the value");
        }
        return value;
    }

  private:
    // Names pos_ as it stands at the call, so moving the cursor before failing changes the offset
    // reported.
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + " at offset " + std::to_string(pos_));
    }

    // Just the four bytes JSON counts as white space; std::isspace would also let vertical tab and
    // form feed through.
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Moves the cursor only on a full match. What follows the word is left to the caller: "truex"
    // yields true here, then document() fails at the x.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Picks the parser from the first byte and skips no white space itself, so callers do that
    // first.
    std::expected<Value, std::string> parseValue(int depth) {
        // Checked before going down a level. The outermost value has depth 0, so 65 nested arrays
        // pass and the 66th, at depth 65, is refused.
        if (depth > kMaxDepth) {
            return fail("nesting too deep");
        }
        if (pos_ >= text_.size()) {
            return fail("unexpected end of input");
        }
        switch (text_[pos_]) {
            case '{':
                return parseObject(depth);
            case '[':
                return parseArray(depth);
            case '"': {
                auto s = parseString();
                if (!s) {
                    return std::unexpected(s.error());
                }
                return Value(std::move(*s));
            }
            case 't':
                if (literal("true")) return Value(true);
                break;
            case 'f':
                if (literal("false")) return Value(false);
                break;
            case 'n':
                if (literal("null")) return Value(nullptr);
                break;
            // Any other byte lands here, a stray ']' or '}' included, and is refused as a number
            // without digits.
            default:
                return parseNumber();
        }
        return fail("invalid literal");
    }

    // Checks the grammar without converting, so 1e400 or a 30-digit integer is kept exactly as
    // written.
    std::expected<Value, std::string> parseNumber() {
        const std::size_t start = pos_;
        // Returns how many digits it passed; zero means a required digit is missing.
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
                ++pos_;
            }
            return pos_ - from;
        };
        if (pos_ < text_.size() && text_[pos_] == '-') {
            ++pos_;
        }
        // A leading zero stands alone: "01" ends the number after the 0, and the caller then trips
        // over the 1.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else if (digits() == 0) {
            return fail("invalid value");
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) {
                return fail("digits expected after the decimal point");
            }
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            if (digits() == 0) {
                return fail("digits expected in the exponent");
            }
        }
        return Value::number(std::string(text_.substr(start, pos_ - start)));
    }

    // Each continuation byte carries six bits: U+20AC becomes E2 82 AC. A lone surrogate takes the
    // three-byte form, which utf8Sequence later rejects, so it is written out as replacement
    // characters.
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::optional<std::uint32_t> hex4() {
        // from_chars is given an end four bytes on, so those bytes must exist first.
        if (pos_ + 4 > text_.size()) {
            return std::nullopt;
        }
        std::uint32_t v = 0;
        auto [ptr, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, v, 16);
        // from_chars stops quietly at the first byte that is not a hex digit; comparing ptr
        // insists on all four.
        if (ec != std::errc() || ptr != text_.data() + pos_ + 4) {
            return std::nullopt;
        }
        pos_ += 4;
        return v;
    }

    // The cursor must be on the opening quote, which is stepped over unchecked.
    std::expected<std::string, std::string> parseString() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) {
                return fail("unterminated string");
            }
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // refused as controls. They are stored as they come, with no UTF-8 check.
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character in string");
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) {
                return fail("unterminated escape");
            }
            switch (text_[pos_++]) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) {
                        return fail("invalid \\u escape");
                    }
                    // A high surrogate followed by a low one is one code
                    // point; a lone surrogate is kept as its own value.
                    if (*cp >= 0xD800 && *cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                        // Going back here lets the loop read the second escape again on its own,
                        // so a high surrogate followed by an escaped letter keeps both, and a
                        // malformed escape is reported there.
                        const std::size_t save = pos_;
                        pos_ += 2;
                        auto low = hex4();
                        // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        if (low && *low >= 0xDC00 && *low < 0xE000) {
                            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            pos_ = save;
                        }
                    }
                    appendUtf8(out, *cp);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }

    std::expected<Value, std::string> parseArray(int depth) {
        ++pos_;
        Value out = Value::array();
        skipSpace();
        // The empty array is accepted only here. After a comma a value must follow, so "[1,]"
        // fails at the bracket.
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return out;
        }
        while (true) {
            skipSpace();
            auto item = parseValue(depth + 1);
            if (!item) {
                return item;
            }
            out.push(std::move(*item));
            skipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return out;
            }
            return fail("',' or ']' expected");
        }
    }

    std::expected<Value, std::string> parseObject(int depth) {
        ++pos_;
        Value out = Value::object();
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return out;
        }
        while (true) {
            skipSpace();
            // parseString skips its first byte unseen, so the quote has to be checked here. This
            // also refuses a comma before the closing brace.
            if (pos_ >= text_.size() || text_[pos_] != '"') {
                return fail("member name expected");
            }
            auto key = parseString();
            if (!key) {
                return std::unexpected(key.error());
            }
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':') {
                return fail("':' expected");
            }
            ++pos_;
            skipSpace();
            auto value = parseValue(depth + 1);
            if (!value) {
                return value;
            }
            // A repeated name keeps its first place and its last value.
            out.set(std::move(*key), std::move(*value));
            skipSpace();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return out;
            }
            return fail("',' or '}' expected");
        }
    }

    std::string_view text_;
    // The next byte to read. It never passes text_.size(); beyond that, the substr calls would
    // throw.
    std::size_t pos_ = 0;
};

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is
// none (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
    // Past the end it gives 0, which is below every continuation bound, so a sequence cut off by
    // the end is refused without a length check.
    const auto byte = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // Bounds for the second byte alone; some leads narrow them. E0 and F0 raise the low end to
    // shut out overlong forms, ED lowers the high end to shut out surrogates, and F4 does so to
    // stop at U+10FFFF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
}

void writeString(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Text from clients (paths, keys) need not be UTF-8, and JSON
            // must be: each byte that is not part of a well-formed
            // sequence becomes U+FFFD.
            const std::size_t length = utf8Sequence(s, i);
            if (length == 0) {
                // Only this byte is given up; the next is judged afresh. E2 82 41 gives two
                // replacements and then the A.
                out += "\\ufffd";
            } else {
                out.append(s.substr(i, length));
                // One less than the length, because the loop's own ++i adds the last step.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Remaining controls, such as backspace, take the six-character form, which fits
                // buf with its terminator. 0x7f passes as it is, as JSON allows.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// Recurses once per level. Parsed trees are bounded by kMaxDepth, but one built with set and push
// is as deep as its builder made it.
void write(std::string& out, const Value& v, bool sorted) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out += "null";
            return;
        case Value::Kind::Bool:
            // The kind was just matched, so the optional holds a value; the same goes for string()
            // below.
            out += *v.boolean() ? "true" : "false";
            return;
        case Value::Kind::Number:
            out += v.numberText();
            return;
        case Value::Kind::String:
            writeString(out, *v.string());
            return;
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                write(out, item, sorted);
            }
            out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            // Pointers are sorted rather than members, which leaves v untouched and copies no
            // subtree.
            std::vector<const Member*> order;
            for (const Member& m : v.members()) {
                order.push_back(&m);
            }
            if (sorted) {
                std::stable_sort(order.begin(), order.end(),
                                 [](const Member* a, const Member* b) { return a->key < b->key; });
            }
            out.push_back('{');
            bool first = true;
            for (const Member* m : order) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, m->key);
                out.push_back(':');
                // Passing sorted on orders nested objects too; array items keep their order, since
                // it carries meaning.
                write(out, m->value, sorted);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string dump(const Value& value) {
    std::string out;
    write(out, value, false);
    return out;
}

// Numbers count by their text, so 1 and 1.0 give different results, while an escaped letter and
// the plain letter give the same one.
std::string canonical(const Value& value) {
    std::string out;
    write(out, value, true);
    return out;
}

}  // namespace sandbox::json
