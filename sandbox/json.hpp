#pragma once

// The sandbox's own small JSON value: enough to read what clients send and
// to write answers. Objects keep their members in insertion order so that
// answers read naturally; numbers keep the text they were written with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox::json {

struct Member;

class Value {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // Defined after Member, which a constructor needs whole (clang, which
    // builds the fuzz targets, checks that where g++ does not).
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(int n);
    Value(std::int64_t n);
    Value(std::uint64_t n);
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s);

    static Value array();
    static Value object();
    // A number from text already known to follow the JSON number grammar.
    static Value number(std::string text);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isObject() const { return kind_ == Kind::Object; }
    bool isArray() const { return kind_ == Kind::Array; }

    // The string's content; nullopt for any other kind.
    std::optional<std::string_view> string() const;
    // The number when it is written as an integer within 64 bits.
    std::optional<std::int64_t> integer() const;
    std::optional<bool> boolean() const;
    const std::string& numberText() const { return text_; }

    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }

    // Member of an object, last one of that name winning; nullptr when
    // absent or when this is no object.
    const Value* find(std::string_view key) const;

    // Builders: set replaces an existing member of that name.
    Value& set(std::string key, Value value);
    Value& push(Value value);

  private:
    explicit Value(Kind kind);

    Kind kind_ = Kind::Null;
    bool flag_ = false;
    std::string text_;  // string content or number text
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Member {
    std::string key;
    Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::Bool), flag_(b) {}
inline Value::Value(int n) : Value(static_cast<std::int64_t>(n)) {}
inline Value::Value(std::int64_t n) : kind_(Kind::Number), text_(std::to_string(n)) {}
inline Value::Value(std::uint64_t n) : kind_(Kind::Number), text_(std::to_string(n)) {}
inline Value::Value(const char* s) : kind_(Kind::String), text_(s) {}
inline Value::Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::String), text_(s) {}
inline Value::Value(Kind kind) : kind_(kind) {}
inline Value Value::array() { return Value(Kind::Array); }
inline Value Value::object() { return Value(Kind::Object); }
inline Value Value::number(std::string text) {
    Value v(Kind::Number);
    v.text_ = std::move(text);
    return v;
}

// One JSON value with optional surrounding white space; the error names the
// byte offset of the first problem.
std::expected<Value, std::string> parse(std::string_view text);

// Compact text, members in their stored order.
std::string dump(const Value& value);

// Compact text with members sorted by name at every level: two requests that
// differ only in member order or spacing give the same text.
std::string canonical(const Value& value);

}  // namespace sandbox::json
