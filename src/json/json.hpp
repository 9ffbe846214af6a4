#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::json {

// True when the text holds exactly one RFC 8259 value with optional white
// space around it. Invalid UTF-8 inside strings and duplicate member names are
// allowed; an empty or white-space-only text is not valid.
bool isValid(std::string_view text);

enum class Type { Null, Bool, Number, String, Array, Object };

// Pull reader over a validated text. Every read either consumes exactly one
// value (or one structural step) or fails with the reader's own message.
class Reader {
  public:
    // Fails when the text is not valid JSON.
    static Result<Reader> open(std::string_view text);

    // Type of the value due next (Null when the text holds no value there).
    Type peek() const;

    // Objects: call beginObject, then nextMember until it yields false; after
    // each true, read or skip the member's value.
    Status beginObject();
    Result<bool> nextMember(std::string& name);

    // Arrays: beginArray, then nextElement until false; read or skip each.
    Status beginArray();
    Result<bool> nextElement();

    // Decoded string content; invalid UTF-8 bytes pass through unchanged.
    Result<std::string> readString();
    // The number exactly as written in the text.
    Result<std::string_view> readNumberText();
    // Only an integer literal (no fraction, no exponent) in the signed 64-bit range.
    Result<std::int64_t> readInt();
    Result<bool> readBool();
    Status readNull();
    // Skips one value of any kind.
    Status skip();

  private:
    // One open container: its kind and whether it already gave a member or
    // element (so the next one comes after a comma).
    struct Frame {
        bool object;
        bool hasItem;
    };

    explicit Reader(std::string_view text) : text_(text) {}
    void skipSpace();
    // Checks that a value is due here and has the wanted type.
    Status expect(Type want);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<Frame> frames_;
    bool valueDue_ = true;  // the next thing in the text is a value to read or skip
};

// Walks the object (or array) at the reader: fn is called once per member with
// its name (once per element) and must read or skip that value. Stops at the
// first failure.
Status forEachMember(Reader& reader, const std::function<Status(const std::string&)>& fn);
Status forEachElement(Reader& reader, const std::function<Status()>& fn);

// Member-to-field match: exact, else equal under Unicode simple case folding.
// Underscores and hyphens are not folded.
bool nameMatches(std::string_view member, std::string_view field);

// One field of a record: its name and how its value is read. A null value
// never reaches the reader: it leaves the field as it was.
struct Field {
    std::string_view name;
    std::function<Status(Reader&)> read;
};

// Reads an object (or a top-level null, which leaves every field untouched)
// into the given fields. A member is matched to the field of exactly its
// name, else to a field equal under case folding; members without a field
// are skipped whatever they hold; a repeated member is read each time.
Status readRecord(Reader& reader, std::span<const Field> fields);

// Field readers with the strict type rules: a text field takes only a string,
// an integer field only an integer literal in range, a record only an object.
Status readText(Reader& reader, std::string& out, std::string_view field);
Status readInteger(Reader& reader, std::int64_t& out, std::string_view field);

// Appends s as a JSON string literal. Besides the usual escapes, &, < and >
// become \u0026, \u003c and \u003e, U+2028 and U+2029 are escaped, and bytes
// that are not valid UTF-8 are written as U+FFFD.
void appendQuoted(std::string& out, std::string_view s);

// Builds a JSON text, either compact or indented by two spaces per level with
// one member or element per line. Empty objects and arrays are {} and [].
class Writer {
  public:
    enum class Style { Compact, Indented };
    explicit Writer(Style style = Style::Compact) : style_(style) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    void integer(std::int64_t i);
    // Fails for values JSON cannot hold (not-a-number, infinities).
    Status number(double d);
    // Writes an already valid number literal as it is.
    void rawNumber(std::string_view literal);

    // The text so far; no line break after the last closing bracket.
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    // The comma before a member or element that is not the first, and its line.
    void separate();
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newline();

    Style style_;
    std::string out_;
    int depth_ = 0;
    bool first_ = true;      // no member or element yet in the current container
    bool afterKey_ = false;  // a key was written and its value is due
};

}  // namespace tavrin::json
