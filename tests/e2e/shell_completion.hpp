#pragma once

// Asks a real bash, zsh or fish for the candidates of a partial line, the
// way TAB asks it, with the program's generated script loaded.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "process_runner.hpp"

namespace tavrin::test {

// How each shell is asked for the candidates of a line; the line's words go
// in as positional parameters, the last one the word being completed.
struct Shell {
    std::string name;
    std::string program;
    std::string query;
};

inline void PrintTo(const Shell& shell, std::ostream* os) { *os << shell.name; }

inline const Shell kShells[] = {
    {"bash", "/bin/bash",
     R"(source "$SCRIPT"
COMP_WORDS=(tavrin-ctl "$@"); COMP_CWORD=$#
_tavrin_ctl
(( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
true)"},
    {"zsh", "/usr/bin/zsh",
     R"(compdef() { :; }
source "$SCRIPT"
words=(tavrin-ctl "$@"); CURRENT=$(( $# + 1 ))
_tavrin_ctl_candidates
(( ${#reply} )) && print -rl -- "${reply[@]}"
# The file-name directive hands the word to zsh's own _files.
(( REPLY & 8 )) && print -r -- "<_files>"
true)"},
    {"fish", "/usr/bin/fish",
     R"(source $SCRIPT
complete -C (string join ' ' -- tavrin-ctl $argv))"},
};

// What a candidate looks like in the shell's output, with its description.
inline std::string shownIn(const Shell& shell, const std::string& value,
                           const std::string& description) {
    if (shell.name == "fish") {
        return value + "\t" + description;
    }
    if (shell.name == "zsh") {
        return value + ":" + description;
    }
    return value;
}

// Runs the shell over the words with exactly the environment given (SCRIPT
// names the loaded script) in `dir`.
inline ToolResult askShell(const Shell& shell, const std::vector<std::string>& words,
                           const EnvVars& env, const std::string& dir) {
    std::vector<std::string> environment;
    for (const auto& [name, value] : env) {
        if (value) {
            environment.push_back(name + "=" + *value);
        }
    }
    std::vector<std::string> args;
    if (shell.name == "fish") {
        // "--": a word such as --account-id is the line's, not fish's.
        args = {"--no-config", "-c", shell.query, "--"};
    } else if (shell.name == "zsh") {
        args = {"-f", "-c", shell.query, "zsh"};
    } else {
        args = {"--norc", "-c", shell.query, "bash"};
    }
    args.insert(args.end(), words.begin(), words.end());
    return runProcess(shell.program, args, environment, {}, dir);
}

// The lines of a shell's answer.
inline std::vector<std::string> answerLines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

}  // namespace tavrin::test
