#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace tavrin::json {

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
