/*
 * Checks, reads and writes JSON text. Reader::open validates the whole text with isValid first, so
 * the reading methods step over commas, colons and quotes without testing them again. A Reader
 * keeps a position, a stack of open containers and a flag for a value being due: nextMember and
 * nextElement set the flag, and reading, skipping or entering the value clears it, so calls in
 * another order fail. readRecord drives a Reader through an object and hands each known member to
 * its field's function. Writer works the other way, placing commas and indentation from its depth
 * and first-item state.
 */
#include "json/json.hpp"
#include "core/text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::json {

namespace {

using text::appendUtf8;
using text::hexValue;
using text::isDigit;

constexpr std::size_t npos = std::string_view::npos;

// White space by byte value: one load instead of four comparisons.
constexpr auto kSpaceTable = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) {
        table[c] = true;
    }
    return table;
}();

// The cast matters where char is signed: bytes from 0x80 up would otherwise become negative
// indexes.
bool isSpace(char c) { return kSpaceTable[static_cast<unsigned char>(c)]; }

// Large answers are checked at memory speed: strings and runs of white space
// are scanned a block at a time, with SSE2 where the target has it (every
// x86-64) and 64-bit words everywhere else and for the tail.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
// The top bit of each byte serves as that byte's yes or no in the word tests below.
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Loads eight bytes from any alignment. The swap on big-endian targets puts the first text byte in
// the lowest bits, which the callers rely on when they count trailing zeros to find the first
// match.
std::uint64_t loadWord(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = std::byteswap(w);
    }
    return w;
}

constexpr std::uint64_t kLows = 0x7f7f7f7f7f7f7f7fULL;

// High bit set in exactly the bytes below `bound` (1 to 0x80); no carry
// crosses from one byte into the next.
constexpr std::uint64_t bytesBelow(std::uint64_t w, std::uint8_t bound) {
    // With bound 0x20 each byte's low seven bits gain 0x60: 0x1f becomes 0x7f and keeps the top
    // bit clear, 0x20 becomes 0x80 and sets it. The largest sum, 0x7f + 0x7f for bound 1, still
    // fits in a byte. Or-ing w in rules out bytes from 0x80 up, and the inversion then marks the
    // bytes below the bound.
    return ~(((w & kLows) + kOnes * static_cast<std::uint8_t>(0x80 - bound)) | w) & kHighs;
}

constexpr std::uint64_t bytesEqual(std::uint64_t w, char c) {
    // XOR turns the bytes equal to c into zero, the one value below 1.
    return bytesBelow(w ^ (kOnes * static_cast<std::uint8_t>(c)), 1);
}

// Offset of the first byte in [i, n) that ends the plain run of a string (a
// quote, a backslash or a control byte), or n; a word at a time.
[[gnu::noinline]] std::size_t findStringStopWords(const char* t, std::size_t i, std::size_t n) {
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = loadWord(t + i);
        const std::uint64_t stop = bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20);
        if (stop != 0) {
            // A match in the third byte sets bit 23, and 23 / 8 gives offset 2.
            return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
        }
    }
    // Fewer than eight bytes are left here, so a word load would read past the end.
    while (i < n) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"' || c == '\\' || c < 0x20) {
            break;
        }
        ++i;
    }
    return i;
}

// The same, 16 bytes at a time while they last.
[[gnu::always_inline]] inline std::size_t findStringStop(const char* t, std::size_t i,
                                                         std::size_t n) {
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
        // A byte is a control byte when max(b, 0x1f) == 0x1f, unsigned.
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                         _mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f)));
        // The mask holds one bit per byte, so the count of trailing zeros is the offset itself,
        // with no division.
        if (const int mask = _mm_movemask_epi8(stop); mask != 0) [[likely]] {
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        }
    }
#endif
    // Takes over the last 15 bytes or fewer, or the whole scan where SSE2 is absent.
    return findStringStopWords(t, i, n);
}

// The end of a run of white space that starts at i.
[[gnu::noinline]] std::size_t skipSpaceRun(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    const char* p = t.data();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(' ')),
                                                        _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))),
                                           _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')),
                                                        _mm_cmpeq_epi8(b, _mm_set1_epi8('\r'))));
        // The inversion also sets the bits above the 16 that stand for bytes. Without the mask, a
        // block of nothing but white space would look like the end of the run.
        const auto other = static_cast<unsigned>(~_mm_movemask_epi8(space)) & 0xffffU;
        if (other != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(other));
        }
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = loadWord(p + i);
        const std::uint64_t space =
            bytesEqual(w, ' ') | bytesEqual(w, '\n') | bytesEqual(w, '\t') | bytesEqual(w, '\r');
        // The comparisons answer in the top bits alone, so the inverted word must be cut down to
        // those bits before it is tested.
        const std::uint64_t other = ~space & kHighs;
        if (other != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(other) / 8);
        }
    }
    while (i < n && isSpace(t[i])) {
        ++i;
    }
    return i;
}

// Most tokens follow no white space at all, or one byte of it: those are
// decided here without a call.
[[gnu::always_inline]] inline std::size_t skipSpaceAt(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    if (i < n && !isSpace(t[i])) {
        return i;
    }
    if (i + 1 < n && !isSpace(t[i + 1])) {
        return i + 1;
    }
    // Reached with at least two spaces ahead or with the end of the text too near to decide. At
    // the very end the run is empty and i comes back unchanged.
    return skipSpaceRun(t, i);
}

// Scans a string whose opening quote is just before i; returns the position
// after the closing quote, or npos when the string is malformed.
[[gnu::always_inline]] inline std::size_t scanString(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    while (i < n) {
        i = findStringStop(t.data(), i, n);
        // No stop byte was found, so the closing quote is missing.
        if (i >= n) {
            break;
        }
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') {
            return i + 1;
        }
        if (c != '\\') {
            return npos;  // a control byte
        }
        if (++i >= n) {
            return npos;
        }
        switch (t[i]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++i;
                break;
            case 'u':
                // i stands on the u, so five bytes must remain: the u and its four digits.
                // Surrogates are not paired up here; an unpaired one passes and decodeString
                // replaces it.
                if (n - i < 5) {
                    return npos;
                }
                for (std::size_t k = 1; k <= 4; ++k) {
                    if (hexValue(t[i + k]) < 0) {
                        return npos;
                    }
                }
                i += 5;
                break;
            default:
                return npos;
        }
    }
    return npos;
}

// Scans a number starting at i; returns the position after it, or npos.
std::size_t scanNumber(std::string_view t, std::size_t i) {
    const std::size_t n = t.size();
    if (i < n && t[i] == '-') {
        ++i;
    }
    if (i >= n || !isDigit(t[i])) {
        return npos;
    }
    // A leading zero ends the integer part. For 01 the scan returns at the 1, which isValid then
    // refuses because a comma, a closing bracket or the end is due there.
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(t[i])) {
            ++i;
        }
    }
    if (i < n && t[i] == '.') {
        ++i;
        // The grammar wants a digit on both sides of the point, so "1." and ".5" both fail.
        if (i >= n || !isDigit(t[i])) {
            return npos;
        }
        while (i < n && isDigit(t[i])) {
            ++i;
        }
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        // An exponent needs a digit too: "1e" and "1e+" are refused.
        if (i >= n || !isDigit(t[i])) {
            return npos;
        }
        while (i < n && isDigit(t[i])) {
            ++i;
        }
    }
    return i;
}

std::size_t scanLiteral(std::string_view t, std::size_t i, std::string_view word) {
    // substr shortens near the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of being read past the end. What follows the word is left to the caller.
    return t.substr(i, word.size()) == word ? i + word.size() : npos;
}

// Scans `"name" :` and the white space after it, starting at i.
std::size_t scanMemberName(std::string_view t, std::size_t i) {
    if (i >= t.size() || t[i] != '"') {
        return npos;
    }
    i = scanString(t, i + 1);
    if (i == npos) {
        return npos;
    }
    i = skipSpaceAt(t, i);
    if (i >= t.size() || t[i] != ':') {
        return npos;
    }
    // The result is where the member's value should start. It can equal the text's size, which
    // isValid refuses when it looks for the value.
    return skipSpaceAt(t, i + 1);
}

constexpr char32_t kReplacement = 0xFFFD;

// The four bytes at i must already be known as hexadecimal digits; the -1 from hexValue for
// another byte would flood v with one bits.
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
    // nextMember passes its caller's string through, and forEachMember reuses one string for all
    // names, so the previous name has to go first.
    out.clear();
    ++i;
    while (true) {
        std::size_t run = i;
        // There is no bounds test because validated text has a closing quote; on other text this
        // loop could run past the end.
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
                        i += 6;
                    }
                }
                // Catches a high surrogate without its partner as well as a low one on its own;
                // appendUtf8 would turn either into invalid UTF-8.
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

// The names carry their article so that they fit straight into a message, as in "expected a
// string, found null".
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

// Keeps the two failures apart because readInt and readInteger word them differently.
enum class IntParse { Ok, NotInteger, OutOfRange };

// Writes out only on Ok, so callers may pass their final destination. The decision goes by
// spelling, not by value: 1.0 and 1e3 are NotInteger, and 9223372036854775808 is OutOfRange, being
// one above the largest value.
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

// Signals a wrong sequence of calls rather than a fault in the text, such as reading when no value
// is due or asking for the next member before the current value was consumed.
std::unexpected<Error> outOfOrder() { return fail("json: reader used out of order"); }

// Yields, for example: json: cannot read a boolean into the text field "name".
std::string fieldMessage(Type found, std::string_view kind, std::string_view field) {
    std::string message = "json: cannot read ";
    message += kindName(found);
    message += " into the ";
    message += kind;
    message += " field \"";
    message += field;
    message += '"';
    return message;
}

// Simple case folding restricted to what can equal an ASCII letter: ASCII
// upper case, KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s). Field names
// are ASCII, so no other rune can fold onto one of their letters.
char32_t foldRune(char32_t r) {
    if (r >= 'A' && r <= 'Z') {
        return r + ('a' - 'A');
    }
    if (r == 0x212A) {
        return 'k';
    }
    if (r == 0x017F) {
        return 's';
    }
    return r;
}

}  // namespace

// Accepts one value with optional white space around it. Each outer round consumes one value, or
// enters a container and goes round again for its first value; the inner loop then handles what
// may follow. For [1,{}] it enters the array, reads 1, takes the comma, reads the empty object,
// pops the bracket and ends at the text's size. Bytes from 0x80 up inside strings are not checked
// for valid UTF-8.
bool isValid(std::string_view t) {
    const std::size_t n = t.size();
    // Open containers, innermost last: the only memory the check needs.
    std::vector<char> open;
    std::size_t i = skipSpaceAt(t, 0);
    while (true) {
        // A value is due at i.
        if (i >= n) {
            return false;
        }
        switch (t[i]) {
            case '{':
                i = skipSpaceAt(t, i + 1);
                // An empty object is a finished value and is never pushed. After the push a name
                // is required, so "{," fails.
                if (i < n && t[i] == '}') {
                    ++i;
                    break;
                }
                // Pushing the closing bracket that is expected lets the end of a container be
                // checked with one comparison.
                open.push_back('}');
                i = scanMemberName(t, i);
                if (i == npos) {
                    return false;
                }
                continue;
            case '[':
                i = skipSpaceAt(t, i + 1);
                // Only here may a bracket follow without a value. After a comma the outer loop
                // wants a value, so "[1,]" ends up in scanNumber and fails.
                if (i < n && t[i] == ']') {
                    ++i;
                    break;
                }
                open.push_back(']');
                continue;
            case '"':
                i = scanString(t, i + 1);
                break;
            case 't':
                i = scanLiteral(t, i, "true");
                break;
            case 'f':
                i = scanLiteral(t, i, "false");
                break;
            case 'n':
                i = scanLiteral(t, i, "null");
                break;
            default:
                // Bytes that start no value also land here, and scanNumber answers npos for them.
                i = scanNumber(t, i);
                break;
        }
        if (i == npos) {
            return false;
        }
        // A value ended: close containers until another value is due.
        while (true) {
            i = skipSpaceAt(t, i);
            // The outermost value is complete, and only white space may have followed it: "1 2"
            // fails here.
            if (open.empty()) {
                return i == n;
            }
            if (i >= n) {
                return false;
            }
            if (t[i] == ',') {
                i = skipSpaceAt(t, i + 1);
                // In an object a comma must lead to another name, which refuses {"a":1,}.
                if (open.back() == '}') {
                    i = scanMemberName(t, i);
                    if (i == npos) {
                        return false;
                    }
                }
                break;
            }
            if (t[i] != open.back()) {
                return false;
            }
            open.pop_back();
            ++i;
        }
    }
}

// Pays for one full pass before the first read. Errors from the methods after it therefore concern
// types, ranges or call order, not syntax.
Result<Reader> Reader::open(std::string_view text) {
    if (!isValid(text)) {
        return fail("json: invalid JSON");
    }
    Reader reader(text);
    reader.skipSpace();
    return reader;
}

void Reader::skipSpace() { pos_ = skipSpaceAt(text_, pos_); }

// Decides by the first byte of the next token and leaves pos_ alone. Null is also the answer at
// the end of the text and on a closing bracket, so it does not prove that the word null is there;
// readNull compares the word itself.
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

// The common gate of the typed reads. On success pos_ stands on the value's first byte, and the
// caller still has to advance and clear valueDue_. On a type mismatch the value stays due, so it
// can still be skipped or read as its real type.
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

Status Reader::beginObject() {
    if (auto ok = expect(Type::Object); !ok) {
        return ok;
    }
    ++pos_;
    frames_.push_back({true, false});
    // No value is due until nextMember has read a name, so a read straight after beginObject
    // fails.
    valueDue_ = false;
    return {};
}

// Returns true with the name decoded and pos_ on the member's value, or false once the closing
// brace has been consumed. The caller must read or skip each value before asking for the next
// member.
Result<bool> Reader::nextMember(std::string& name) {
    if (valueDue_ || frames_.empty() || !frames_.back().object) {
        return outOfOrder();
    }
    skipSpace();
    if (text_[pos_] == '}') {
        ++pos_;
        // Dropping the frame makes the enclosing container current again. valueDue_ is already
        // false, so its next member or element can be asked for at once.
        frames_.pop_back();
        return false;
    }
    // Before the first member there is no comma to step over; before each later one there is.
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
    if (auto ok = expect(Type::Array); !ok) {
        return ok;
    }
    ++pos_;
    // The first flag marks the frame as an array, so nextElement accepts it and nextMember refuses
    // it.
    frames_.push_back({false, false});
    valueDue_ = false;
    return {};
}

// The array counterpart of nextMember: true leaves pos_ on an element that must be consumed, false
// means the closing bracket was passed and the frame dropped.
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

// Gives the number as it is spelled in the text, so no digits are lost before the caller chooses a
// numeric type.
Result<std::string_view> Reader::readNumberText() {
    TAVRIN_TRY(expect(Type::Number));
    const std::size_t start = pos_;
    pos_ = scanNumber(text_, pos_);
    valueDue_ = false;
    return text_.substr(start, pos_ - start);
}

// The number is consumed before it is converted, so after a fraction or range error the reader
// already stands behind it.
Result<std::int64_t> Reader::readInt() {
    auto literal = readNumberText();
    if (!literal) {
        return passUp(std::move(literal));
    }
    std::int64_t value = 0;
    switch (parseInteger(*literal, value)) {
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
    // In validated text the first letter settles which word it is; the step is then four bytes for
    // true and five for false.
    const bool value = text_[pos_] == 't';
    pos_ += value ? 4 : 5;
    valueDue_ = false;
    return value;
}

// Does without expect, because peek also reports Null where no value starts.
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

Status Reader::skip() {
    if (!valueDue_) {
        return outOfOrder();
    }
    skipSpace();
    // The text is valid, so brackets balance once strings are stepped over;
    // a depth count replaces recursion whatever the nesting.
    std::size_t depth = 0;
    // The body runs before the test so that a scalar or string at depth 0 is consumed in a single
    // round. For {"a":[1]} the depth goes 1, 2, 1, 0.
    do {
        const char c = text_[pos_];
        if (c == '"') {
            // Stepping over the whole string keeps brackets inside it out of the count.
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
            // Inside a container, commas, colons, white space and the bytes of numbers and
            // literals need no meaning and pass one at a time.
            ++pos_;
        }
    } while (depth > 0);
    valueDue_ = false;
    return {};
}

// Compares by code point with a separate index for each side, because names of different byte
// length can match: KELVIN SIGN takes three bytes and equals a one-byte k.
bool nameMatches(std::string_view member, std::string_view field) {
    if (member == field) {
        return true;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < member.size() && j < field.size()) {
        const text::Utf8 a = text::decodeUtf8(member, i);
        const text::Utf8 b = text::decodeUtf8(field, j);
        if (!a.valid || !b.valid) {
            // Bad bytes match only themselves.
            if (a.valid != b.valid || member[i] != field[j]) {
                return false;
            }
        } else if (foldRune(a.rune) != foldRune(b.rune)) {
            return false;
        }
        i += a.width;
        j += b.width;
    }
    // Both sides must be used up, or "id" would match "idx".
    return i == member.size() && j == field.size();
}

// fn must consume the member's value, by reading or skipping it, or the next nextMember call fails
// as out of order. The name is overwritten for each member, so fn must copy it to keep it. The
// first error ends the walk.
Status forEachMember(Reader& reader, const std::function<Status(const std::string&)>& fn) {
    if (auto ok = reader.beginObject(); !ok) {
        return ok;
    }
    std::string name;
    while (true) {
        auto more = reader.nextMember(name);
        if (!more) {
            return passUp(std::move(more));
        }
        if (!*more) {
            return {};
        }
        if (auto ok = fn(name); !ok) {
            return ok;
        }
    }
}

// fn gets no argument: it has to read or skip exactly one value from the same reader on each call.
Status forEachElement(Reader& reader, const std::function<Status()>& fn) {
    if (auto ok = reader.beginArray(); !ok) {
        return ok;
    }
    while (true) {
        auto more = reader.nextElement();
        if (!more) {
            return passUp(std::move(more));
        }
        if (!*more) {
            return {};
        }
        if (auto ok = fn(); !ok) {
            return ok;
        }
    }
}

// Null in place of the record succeeds and touches no field. Members that match no field are
// skipped. A repeated member calls its field's function again, in text order.
Status readRecord(Reader& reader, std::span<const Field> fields) {
    const Type type = reader.peek();
    if (type == Type::Null) {
        return reader.readNull();
    }
    if (type != Type::Object) {
        return fail("json: cannot read " + std::string(kindName(type)) + " into a record");
    }
    return forEachMember(reader, [&](const std::string& name) -> Status {
        // An exact name wins over a folded one, wherever it stands.
        const Field* match = nullptr;
        // The exact pass must finish before folding is tried. With fields "id" and "ID", a member
        // "ID" would otherwise go to "id", which stands first and matches when folded.
        for (const Field& field : fields) {
            if (field.name == name) {
                match = &field;
                break;
            }
        }
        if (match == nullptr) {
            for (const Field& field : fields) {
                if (nameMatches(name, field.name)) {
                    match = &field;
                    break;
                }
            }
        }
        // Skipping still consumes the value, which forEachMember needs before it can go on. A
        // listed field without a read function is treated like an unknown name.
        if (match == nullptr || !match->read) {
            return reader.skip();
        }
        // A null member counts as absent: the field keeps the value it had, and its function is
        // not called.
        if (reader.peek() == Type::Null) {
            return reader.readNull();
        }
        return match->read(reader);
    });
}

// Checks the type before reading so that the message can name the field. out changes only on
// success.
Status readText(Reader& reader, std::string& out, std::string_view field) {
    const Type type = reader.peek();
    if (type != Type::String) {
        return fail(fieldMessage(type, "text", field));
    }
    auto value = reader.readString();
    if (!value) {
        return passUp(std::move(value));
    }
    out = std::move(*value);
    return {};
}

Status readInteger(Reader& reader, std::int64_t& out, std::string_view field) {
    const Type type = reader.peek();
    if (type != Type::Number) {
        return fail(fieldMessage(type, "integer", field));
    }
    auto literal = reader.readNumberText();
    if (!literal) {
        return passUp(std::move(literal));
    }
    // parseInteger can write straight into out, since it leaves it alone unless the whole literal
    // fits.
    switch (parseInteger(*literal, out)) {
        case IntParse::Ok:
            return {};
        case IntParse::NotInteger:
            return fail(
                "json: cannot read a number with a fraction or exponent into the "
                "integer field \"" +
                std::string(field) + "\"");
        case IntParse::OutOfRange:
            break;
    }
    return fail("json: number out of range for the integer field \"" + std::string(field) + "\"");
}

// Takes arbitrary bytes and always produces a valid JSON string. ASCII is handled byte by byte,
// and only longer sequences go through the UTF-8 decoder.
void appendQuoted(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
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
                    // Control characters, and the characters that could end an
                    // HTML script or start an entity when the text lands in a page.
                    if (c < 0x20 || c == '&' || c == '<' || c == '>') {
                        out += "\\u00";
                        text::appendHex(out, c, false);
                    } else {
                        out += static_cast<char>(c);
                    }
                    break;
            }
            ++i;
            continue;
        }
        const text::Utf8 r = text::decodeUtf8(s, i);
        if (!r.valid) {
            // Each bad byte becomes one U+FFFD, so the output stays valid UTF-8, but the original
            // bytes cannot be recovered.
            out += "\xEF\xBF\xBD";
        } else if (r.rune == 0x2028) {
            // U+2028 and U+2029 are legal unescaped in JSON, but older JavaScript treats them as
            // line ends inside string literals.
            out += "\\u2028";
        } else if (r.rune == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(i, r.width));
        }
        i += r.width;
    }
    out += '"';
}

// Indents two spaces for each open container; in the other style it writes nothing.
void Writer::newline() {
    if (style_ == Style::Indented) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
}

// Starts a new item in the current container: a comma unless it is the first, then the line break.
// Clearing first_ makes the next item bring its comma.
void Writer::separate() {
    if (!first_) {
        out_ += ',';
    }
    newline();
    first_ = false;
}

void Writer::beforeValue() {
    // key has already written the separator for this member, so its value follows the colon
    // directly. A value at depth 0 needs no separator either.
    if (afterKey_) {
        afterKey_ = false;
    } else if (depth_ > 0) {
        separate();
    }
}

void Writer::open(char bracket) {
    // This has to come before the depth grows, so that the bracket is placed as an item of the
    // enclosing container.
    beforeValue();
    out_ += bracket;
    ++depth_;
    first_ = true;
}

void Writer::close(char bracket) {
    // Lowering the depth first lines the closing bracket up with the line that opened the
    // container. An empty container skips the line break and stays as {} or []. Callers must pair
    // each end call with its begin.
    --depth_;
    if (!first_) {
        newline();
    }
    out_ += bracket;
    // The enclosing container, if any, now holds this one.
    first_ = false;
}

// Belongs inside an object and must be followed by exactly one value, which clears afterKey_.
void Writer::key(std::string_view name) {
    separate();
    appendQuoted(out_, name);
    out_ += style_ == Style::Indented ? ": " : ":";
    afterKey_ = true;
}

void Writer::beginObject() { open('{'); }

void Writer::endObject() { close('}'); }

void Writer::beginArray() { open('['); }

void Writer::endArray() { close(']'); }

void Writer::string(std::string_view s) {
    beforeValue();
    appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void Writer::null() {
    beforeValue();
    out_ += "null";
}

void Writer::integer(std::int64_t i) {
    beforeValue();
    // The longest 64-bit value, -9223372036854775808, has 20 characters, so the conversion cannot
    // run out of room.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, result.ptr);
}

Status Writer::number(double d) {
    // JSON has no form for NaN or the infinities. Testing before beforeValue means that a failure
    // adds nothing to the output, not even a comma.
    if (std::isnan(d)) {
        return fail("json: unsupported value: NaN");
    }
    if (std::isinf(d)) {
        return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    }
    beforeValue();
    // The shortest text that reads back as the same double. An integral value
    // comes out without a fraction (3.0 as "3", 1e21 as "1e+21"), which is
    // still a JSON number; readers that care about the kind see an integer.
    char buf[32];
    const auto result = std::to_chars(buf, buf + sizeof buf, d);
    out_.append(buf, result.ptr);
    return {};
}

// The literal goes out unchanged and unchecked, so it must already be a JSON number, such as one
// from Reader::readNumberText. This keeps digits that a double would round away.
void Writer::rawNumber(std::string_view literal) {
    beforeValue();
    out_.append(literal);
}

}  // namespace tavrin::json
