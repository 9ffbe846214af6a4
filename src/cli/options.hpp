#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/duration.hpp"

// A command's flags as one table over a struct of its options: each row
// names a flag and the field it fills, and the run operation gets the struct
// filled. Help, manual pages and completion read the flags the rows make.
namespace tavrin::cli {

// The field a flag fills, reached through a function made for it, so that
// nothing ever reads it as another type; the flag's type follows from the
// field's. Rows name it as field<&Options::member>.
template <class T>
using OptionField = std::variant<std::string& (*)(T&), bool& (*)(T&),
                                 std::chrono::nanoseconds& (*)(T&), int& (*)(T&)>;

template <class Member>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
    using Class = T;
    using Value = V;
};

template <auto Member>
inline constexpr OptionField<typename MemberOf<decltype(Member)>::Class> field =
    +[](typename MemberOf<decltype(Member)>::Class& options) ->
    typename MemberOf<decltype(Member)>::Value& { return options.*Member; };

// One row of a flag table. The default the help shows is the field's value
// in a default-made T, so the two cannot differ.
template <class T>
struct Option {
    std::string_view name;
    char shorthand = 0;  // 0: no one-letter form
    std::string_view help;
    OptionField<T> field;
    // Its value names a local file, so completion offers file names.
    bool takesFile = false;
    // Its value names a local directory, so completion offers directories only.
    bool takesDirectory = false;
    // For a whole-number field: the values it takes. The parser checks them,
    // the help shows them, so no command writes them again.
    IntRange range = {};
};

// The options of one command line, and which of their flags it typed.
template <class T>
struct Parsed {
    T values{};
    std::vector<std::string_view> typedNames;

    bool typed(std::string_view name) const {
        return std::ranges::find(typedNames, name) != typedNames.end();
    }
};

// Adds a flag per row, to this command only or (persistent) to it and every
// command below it.
template <class T>
void addOptions(Command& command, std::span<const Option<T>> table, bool persistent = false) {
    T defaults{};
    for (const Option<T>& row : table) {
        Flag flag;
        flag.name = std::string(row.name);
        flag.shorthand = row.shorthand;
        flag.help = std::string(row.help);
        flag.takesFile = row.takesFile;
        flag.takesDirectory = row.takesDirectory;
        if (const auto* text = std::get_if<std::string& (*)(T&)>(&row.field)) {
            flag.type = FlagType::String;
            flag.text = (*text)(defaults);
            flag.defaultText = flag.text;
        } else if (const auto* boolean = std::get_if<bool& (*)(T&)>(&row.field)) {
            flag.type = FlagType::Bool;
            flag.boolean = (*boolean)(defaults);
            flag.defaultText = flag.boolean ? "true" : "false";
        } else if (const auto* integer = std::get_if<int& (*)(T&)>(&row.field)) {
            flag.type = FlagType::Int;
            flag.integer = (*integer)(defaults);
            flag.range = row.range;
            flag.defaultText = std::to_string(flag.integer);
        } else {
            flag.type = FlagType::Duration;
            flag.duration = std::get<std::chrono::nanoseconds& (*)(T&)>(row.field)(defaults);
            flag.defaultText = formatDuration(flag.duration);
        }
        command.addFlag(std::move(flag), persistent);
    }
}

// The options as the command's flags hold them after parsing: each row's
// flag is the one the command sees by that name (its own, or one passed
// down to it).
template <class T>
Parsed<T> readOptions(const Command& command, std::span<const Option<T>> table) {
    Parsed<T> parsed;
    for (const Option<T>& row : table) {
        const Flag* flag = command.findFlag(row.name);
        if (flag == nullptr) {
            continue;  // a table read where it was not added: the defaults stand
        }
        if (const auto* text = std::get_if<std::string& (*)(T&)>(&row.field)) {
            (*text)(parsed.values) = flag->text;
        } else if (const auto* boolean = std::get_if<bool& (*)(T&)>(&row.field)) {
            (*boolean)(parsed.values) = flag->boolean;
        } else if (const auto* integer = std::get_if<int& (*)(T&)>(&row.field)) {
            (*integer)(parsed.values) = static_cast<int>(flag->integer);
        } else {
            std::get<std::chrono::nanoseconds& (*)(T&)>(row.field)(parsed.values) = flag->duration;
        }
        if (flag->changed) {
            parsed.typedNames.push_back(row.name);
        }
    }
    return parsed;
}

// A run operation that takes its options filled in.
template <class T>
using RunWith =
    std::function<Status(const Invocation&, const T& options, const std::vector<std::string>&)>;

// Declares the command's flags by the table and makes its run operation
// hand `run` the options they were given. The table must outlive the command.
template <class T>
void setRun(Command& command, std::span<const Option<T>> table,
            std::type_identity_t<RunWith<T>> run) {
    addOptions(command, table);
    command.run = [table, run = std::move(run)](const Invocation& invocation,
                                                const std::vector<std::string>& args) {
        return run(invocation, readOptions(invocation.command(), table).values, args);
    };
}
template <class T, std::size_t N>
void setRun(Command& command, const Option<T> (&table)[N], std::type_identity_t<RunWith<T>> run) {
    setRun(command, std::span<const Option<T>>(table), std::move(run));
}

}  // namespace tavrin::cli
