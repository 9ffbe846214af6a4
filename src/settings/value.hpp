#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tavrin::settings {

struct Value;
using List = std::vector<Value>;
// Keys are lower case; std::map keeps them in byte order, which is the
// order the configuration writer needs.
using Map = std::map<std::string, Value>;

// A value of a kind the program does not interpret (a TOML date, say),
// kept in its standard text form.
struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
};

// A typed setting as a configuration file, a flag or the environment gives it.
// The empty state is null.
struct Value {
    std::variant<std::monostate, std::string, std::int64_t, double, bool, List, Map, Other> data;

    Value() = default;
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(bool b) : data(b) {}
    Value(List l) : data(std::move(l)) {}
    Value(Map m) : data(std::move(m)) {}
    Value(Other o) : data(std::move(o)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(data); }
    bool operator==(const Value&) const = default;
};

// The "read as text" rule: text unchanged, integers in decimal, fractions in
// the shortest plain decimal form, truth values as true/false, lists, maps and
// null as the empty text, other kinds in their text form.
std::string toText(const Value& value);

}  // namespace tavrin::settings
