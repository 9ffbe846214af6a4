/*
 * Walks JSON text in place with a single cursor, pos_, and turns a value into a C++ one only when
 * it is asked for. Reader::open tests the whole text first, and the later steps lean on that: they
 * move past commas, colons and quotes without checking them. Control alternates through valueDue_:
 * nextMember or nextElement sets it, and a read, a skip or the opening of a nested container
 * clears it, so a step taken out of turn fails. frames_ holds the containers still open, innermost
 * last. forEachMember and forEachElement run this cycle around a callback.
 */
#include "json/reader.hpp"
#include "core/text.hpp"
#include "json/scan.hpp"
#include "json/valid.hpp"

#include <charconv>
#include <cstdint>

namespace tavrin::json {

namespace {

using scan::npos;
using scan::scanNumber;
using scan::scanString;
using scan::skipSpaceAt;
using text::appendUtf8;
using text::hexValue;
using text::isDigit;

constexpr char32_t kReplacement = 0xFFFD;

// Each digit shifts the earlier ones up four bits, so "00e9" gives 0xE9. Four hex digits must
// stand at i, since nothing here checks for them.
char32_t hex4(std::string_view t, std::size_t i) {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        v = (v << 4) | static_cast<char32_t>(hexValue(t[i + k]));
    }
    return v;
}

// Decodes the string whose opening quote is at i (in validated text) into
// out; returns the position after the closing quote. Surrogate pairs join
// into one code point, a lone surrogate becomes U+FFFD, raw bytes are copied.
std::size_t decodeString(std::string_view t, std::size_t i, std::string& out) {
    out.clear();
    ++i;
    while (true) {
        // Plain bytes are copied as one run up to the next quote or backslash. The scan needs no
        // end check because a validated string has its closing quote.
        std::size_t run = i;
        while (t[run] != '"' && t[run] != '\\') {
            ++run;
        }
        out.append(t.substr(i, run - i));
        i = run;
        if (t[i] == '"') {
            return i + 1;
        }
        const char e = t[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t r = hex4(t, i);
                i += 4;
                if (r >= 0xD800 && r <= 0xDBFF && t.substr(i, 2) == "\\u") {
                    const char32_t low = hex4(t, i + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                        // The second escape is consumed only when it joined. Otherwise i still
                        // points at it, and the next pass decodes it on its own.
                        i += 6;
                    }
                }
                // Catches a high surrogate that found no partner as well as a low one that came
                // first; UTF-8 has no encoding for either.
                if (r >= 0xD800 && r <= 0xDFFF) {
                    r = kReplacement;
                }
                appendUtf8(out, r);
                break;
            }
            default:  // '"', '\\' and '/' stand for themselves
                out += e;
                break;
        }
    }
}

std::unexpected<Error> outOfOrder() { return fail("json: reader used out of order"); }

}  // namespace

namespace detail {

std::string_view kindName(Type type) {
    switch (type) {
        case Type::Null:
            return "null";
        case Type::Bool:
            return "a boolean";
        case Type::Number:
            return "a number";
        case Type::String:
            return "a string";
        case Type::Array:
            return "an array";
        case Type::Object:
            return "an object";
    }
    return "a value";
}

// Writes out only on Ok. The literal is judged by its form, so 1.0 and 1e3 are NotInteger although
// their values are whole. Testing for a fraction or exponent first also keeps
// 99999999999999999999.5 from being reported as OutOfRange.
IntParse parseInteger(std::string_view literal, std::int64_t& out) {
    if (literal.find_first_of(".eE") != npos) {
        return IntParse::NotInteger;
    }
    std::int64_t value = 0;
    const char* end = literal.data() + literal.size();
    const auto [ptr, ec] = std::from_chars(literal.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
        return IntParse::OutOfRange;
    }
    if (ec != std::errc() || ptr != end) {
        return IntParse::NotInteger;
    }
    out = value;
    return IntParse::Ok;
}

}  // namespace detail

using detail::IntParse;
using detail::kindName;
using detail::parseInteger;

// The reader keeps a view, not a copy, so the caller's buffer must outlive it.
Result<Reader> Reader::open(std::string_view text) {
    if (!isValid(text)) {
        return fail("json: invalid JSON");
    }
    Reader reader(text);
    reader.skipSpace();
    return reader;
}

void Reader::skipSpace() { pos_ = skipSpaceAt(text_, pos_); }

// Looks past spaces without moving the cursor and does not consult valueDue_. Null is also the
// answer for anything unrecognised, such as a closing bracket or the end of the text, so it does
// not prove that a null stands there.
Type Reader::peek() const {
    const std::size_t i = skipSpaceAt(text_, pos_);
    if (i >= text_.size()) {
        return Type::Null;
    }
    switch (text_[i]) {
        case '{':
            return Type::Object;
        case '[':
            return Type::Array;
        case '"':
            return Type::String;
        case 't':
        case 'f':
            return Type::Bool;
        case '-':
            return Type::Number;
        default:
            return isDigit(text_[i]) ? Type::Number : Type::Null;
    }
}

// On success the cursor is on the value's first byte and valueDue_ is still set; the caller clears
// it once it has consumed the value. After a type mismatch the value remains due, so it can still
// be read as another type or skipped.
Status Reader::expect(Type want) {
    if (!valueDue_) {
        return outOfOrder();
    }
    skipSpace();
    const Type found = peek();
    if (found != want) {
        std::string message = "json: expected ";
        message += kindName(want);
        message += ", found ";
        message += kindName(found);
        return fail(std::move(message));
    }
    return {};
}

// Opening the object settles the value that was due. valueDue_ goes false here rather than at the
// closing brace, which lets nextMember run inside and lets the outer container continue once this
// frame is popped.
Status Reader::beginObject() {
    TAVRIN_TRY(expect(Type::Object));
    ++pos_;
    frames_.push_back({true, false});
    valueDue_ = false;
    return {};
}

// In {"a":1,"b":2} the first call stops on 1, the second steps over the comma and stops on 2, and
// the third takes the brace and yields false. The name is overwritten on each true and left alone
// on false.
Result<bool> Reader::nextMember(std::string& name) {
    if (valueDue_ || frames_.empty() || !frames_.back().object) {
        return outOfOrder();
    }
    skipSpace();
    if (text_[pos_] == '}') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    if (frames_.back().hasItem) {
        ++pos_;  // the comma; the text was validated
        skipSpace();
    }
    pos_ = decodeString(text_, pos_, name);
    skipSpace();
    ++pos_;  // the colon
    skipSpace();
    frames_.back().hasItem = true;
    valueDue_ = true;
    return true;
}

Status Reader::beginArray() {
    TAVRIN_TRY(expect(Type::Array));
    ++pos_;
    frames_.push_back({false, false});
    valueDue_ = false;
    return {};
}

// Same cycle as nextMember, without a name: on true the cursor rests on the element's first byte.
Result<bool> Reader::nextElement() {
    if (valueDue_ || frames_.empty() || frames_.back().object) {
        return outOfOrder();
    }
    skipSpace();
    if (text_[pos_] == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    if (frames_.back().hasItem) {
        ++pos_;  // the comma
        skipSpace();
    }
    frames_.back().hasItem = true;
    valueDue_ = true;
    return true;
}

Result<std::string> Reader::readString() {
    TAVRIN_TRY(expect(Type::String));
    std::string out;
    pos_ = decodeString(text_, pos_, out);
    valueDue_ = false;
    return out;
}

// The result points into the reader's text, so it is good only as long as that buffer is.
Result<std::string_view> Reader::readNumberText() {
    TAVRIN_TRY(expect(Type::Number));
    const std::size_t start = pos_;
    pos_ = scanNumber(text_, pos_);
    valueDue_ = false;
    return text_.substr(start, pos_ - start);
}

// The literal is consumed before it is converted, so after a fraction or range failure the number
// cannot be read again.
Result<std::int64_t> Reader::readInt() {
    TAVRIN_TRY_VALUE(const std::string_view literal, readNumberText());
    std::int64_t value = 0;
    switch (parseInteger(literal, value)) {
        case IntParse::Ok:
            return value;
        case IntParse::NotInteger:
            return fail("json: expected an integer, found a number with a fraction or exponent");
        case IntParse::OutOfRange:
            break;
    }
    return fail("json: integer out of the signed 64-bit range");
}

Result<bool> Reader::readBool() {
    TAVRIN_TRY(expect(Type::Bool));
    const bool value = text_[pos_] == 't';
    pos_ += value ? 4 : 5;
    valueDue_ = false;
    return value;
}

// Compares the letters instead of going through expect, because peek answers Null for more than a
// real null.
Status Reader::readNull() {
    if (!valueDue_) {
        return outOfOrder();
    }
    skipSpace();
    if (text_.substr(pos_, 4) != "null") {
        return fail("json: expected null, found " + std::string(kindName(peek())));
    }
    pos_ += 4;
    valueDue_ = false;
    return {};
}

// For [1,{"a":"]"}] the depth goes 1, 2, 1, 0; the bracket inside the string is never counted. A
// scalar or string leaves the depth at 0, so the loop ends after one pass.
Status Reader::skip() {
    if (!valueDue_) {
        return outOfOrder();
    }
    skipSpace();
    // The text is valid, so brackets balance once strings are stepped over;
    // a depth count replaces recursion whatever the nesting.
    std::size_t depth = 0;
    do {
        const char c = text_[pos_];
        if (c == '"') {
            pos_ = scanString(text_, pos_ + 1);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++pos_;
        } else if (c == '}' || c == ']') {
            --depth;
            ++pos_;
        } else if (depth == 0) {
            // A scalar on its own: a literal or a number.
            if (c == 't' || c == 'n') {
                pos_ += 4;
            } else if (c == 'f') {
                pos_ += 5;
            } else {
                pos_ = scanNumber(text_, pos_);
            }
        } else {
            // Inside a container, spaces, separators and the bytes of scalars cannot change the
            // depth, so they pass one at a time.
            ++pos_;
        }
    } while (depth > 0);
    valueDue_ = false;
    return {};
}

// One name buffer serves all members, so fn must copy a name it wants to keep. If fn succeeds
// without consuming the value, the next nextMember fails as out of order.
Status forEachMember(Reader& reader, const std::function<Status(const std::string&)>& fn) {
    TAVRIN_TRY(reader.beginObject());
    std::string name;
    while (true) {
        TAVRIN_TRY_VALUE(const bool more, reader.nextMember(name));
        if (!more) {
            return {};
        }
        TAVRIN_TRY(fn(name));
    }
}

// The callback gets no index and has to count for itself if it needs one. A failure leaves the
// reader inside the array.
Status forEachElement(Reader& reader, const std::function<Status()>& fn) {
    TAVRIN_TRY(reader.beginArray());
    while (true) {
        TAVRIN_TRY_VALUE(const bool more, reader.nextElement());
        if (!more) {
            return {};
        }
        TAVRIN_TRY(fn());
    }
}

}  // namespace tavrin::json
