#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::json {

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

// Shared with the record reader, whose messages and integers follow the
// reader's.
namespace detail {

// A value's kind as messages name it: "a string", "an object", ...
std::string_view kindName(Type type);

enum class IntParse { Ok, NotInteger, OutOfRange };
IntParse parseInteger(std::string_view literal, std::int64_t& out);

}  // namespace detail

}  // namespace tavrin::json
