// The completion scripts. Each one only asks the program for the candidates
// of the line typed so far (the hidden completion request) and hands them to
// its shell, so the scripts never need to change when commands do.

#include <string>
#include <string_view>

#include "cli/completion.hpp"

namespace tavrin::cli {

namespace {

// The word under the cursor is passed last even when empty, which is how complete() tells a new
// word from an unfinished one. The last output line is the directive and is removed before the
// rest become candidates; they are already filtered by prefix, so compgen is used only for paths.
// IFS is set to newline so that file names with blanks stay whole. The script always uses the
// request without descriptions, so the descriptions option does not change it.
constexpr std::string_view kBash = R"SCRIPT(# bash completion for @PROG@
# Load it in the current shell with: source <(@PROG@ completion bash)

@FUNC@() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out
    # bash shows no descriptions, so none are asked for.
    out=$("${COMP_WORDS[0]}" @REQUEST_NODESC@ "${words[@]}" "$cur" 2>/dev/null) || return 0
    local IFS=$'\n'
    local -a lines
    mapfile -t lines <<<"$out"
    local last=${lines[${#lines[@]}-1]}
    [[ $last == :* ]] || return 0
    local directive=${last#:}
    unset 'lines[${#lines[@]}-1]'

    if (( directive & 1 )); then
        return 0
    fi
@DIRECTORIES@    if (( directive & 8 )); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    COMPREPLY=("${lines[@]}")
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -F @FUNC@ @PROG@
)SCRIPT";

// The helper hands back its results through reply and REPLY, which the caller declares local and
// which zsh's dynamic scoping makes visible to it. REPLY starts as 1, the error bit, until a real
// directive is read. _describe splits each entry at the first plain colon, so colons in a value
// are escaped: "a:b" becomes "a\:b". The test at the end covers both ways of loading: autoloaded
// from $fpath the file is itself the first completion call and must answer it, whereas a sourced
// file only registers the function.
constexpr std::string_view kZsh = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@
# Load it with: source <(@PROG@ completion zsh), or put it as _@PROG@ on $fpath.

# Sets reply to the candidates ("value:description") and REPLY to the
# directive for the words typed so far.
@FUNC@_candidates() {
    local out line value desc
    reply=()
    REPLY=1
    out=$("${words[1]}" @REQUEST@ "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) ||
        return 1
    local -a lines=("${(@f)out}")
    [[ ${lines[-1]} == :* ]] || return 1
    REPLY=${lines[-1]#:}
    for line in "${(@)lines[1,-2]}"; do
        value=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        reply+=("${value//:/\\:}${desc:+:$desc}")
    done
}

@FUNC@() {
    local -a reply
    local REPLY
    @FUNC@_candidates || return 1
    local directive=$REPLY
    (( directive & 1 )) && return 1
@DIRECTORIES@    if (( directive & 8 )); then
        _files
        return
    fi
    if (( ${#reply} )); then
        if (( directive & 2 )); then
            _describe -t values 'values' reply -S ''
        else
            _describe -t values 'values' reply
        fi
    elif (( ! (directive & 4) )); then
        _files
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    @FUNC@ "$@"
else
    compdef @FUNC@ @PROG@
fi
)SCRIPT";

// Lines are echoed as they came, because value, tab, description is the form fish itself expects.
// The first complete call erases earlier rules for the program, so loading the script twice does
// not stack them. The second turns off fish's file names with -f, which is why the function has to
// call __fish_complete_path itself when the directive allows files.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for @PROG@
# Load it with: @PROG@ completion fish | source

function @FUNC@
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] @REQUEST@ $tokens[2..-1] $current 2>/dev/null)
    or return
    string match -q -- ':*' $out[-1]; or return
    set -l directive (string sub -s 2 -- $out[-1])
    set -e out[-1]
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
@DIRECTORIES@    if test (math "bitand($directive, 8)") -ne 0
        __fish_complete_path $current
        return
    end
    for line in $out
        echo $line
    end
    if test (count $out) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(@FUNC@)'
)SCRIPT";

// A word being typed is also the last element of the command line, so it is dropped from $words
// and sent once, as $current. Returning nothing leaves the completion of paths to PowerShell. The
// split stops at two parts, so only the first tab separates value from description.
// CompletionResult does not accept an empty tooltip, so a candidate without a description shows
// its value there.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for @PROG@
# Load it with: @PROG@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $program = $commandAst.CommandElements[0].ToString()
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    # An empty argument must survive the call to a native program.
    $current = if ($wordToComplete -eq '') { '""' } else { $wordToComplete }
    $out = @(& $program @REQUEST@ @words $current 2>$null)
    if ($out.Count -eq 0 -or -not $out[-1].StartsWith(':')) { return }
    $directive = [int]$out[-1].Substring(1)
    if ($directive -band 1) { return }
@DIRECTORIES@    if ($directive -band 8) { return }
    $out | Select-Object -First ($out.Count - 1) | ForEach-Object {
        $value, $desc = $_ -split "`t", 2
        if (-not $desc) { $desc = $value }
        [System.Management.Automation.CompletionResult]::new($value, $value, 'ParameterValue', $desc)
    }
}
)SCRIPT";

// Each script's directory case, put in only where a program needs it.
constexpr std::string_view kBashDirectories = R"SCRIPT(    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return 0
    fi
)SCRIPT";

// Like the other directory cases, this text ends in a newline and returns early, so it can be
// dropped in front of the file test or left out without touching the lines around it.
constexpr std::string_view kZshDirectories = R"SCRIPT(    if (( directive & 16 )); then
        _files -/
        return
    fi
)SCRIPT";

// Bit 16 is tested before the file bit and returns, so only directories are offered for such a
// word.
constexpr std::string_view kFishDirectories =
    R"SCRIPT(    if test (math "bitand($directive, 16)") -ne 0
        __fish_complete_directories $current
        return
    end
)SCRIPT";

// PowerShell's own completion then offers paths, as it does for files.
constexpr std::string_view kPowerShellDirectories = R"SCRIPT(    if ($directive -band 16) { return }
)SCRIPT";

// Replaces the placeholders of a script template. An empty directories text simply removes its
// placeholder.
std::string fill(std::string_view script, std::string_view program, bool descriptions,
                 std::string_view directories) {
    std::string func = "_";
    for (char c : program) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Shell function names cannot hold every character a program name can, so anything but
        // ASCII letters and digits becomes '_': "my-tool" gives "_my_tool". The name itself still
        // goes in unchanged for @PROG@.
        func += word ? c : '_';
    }
    const std::string request(descriptions ? kCompleteRequest : kCompleteRequestNoDesc);
    // Replaced in this order, one placeholder at a time over the whole text. The directory case
    // goes in last, so a placeholder other than its own inside that text would not be filled; the
    // present ones contain none. "@REQUEST@" cannot match inside "@REQUEST_NODESC@", because its
    // closing '@' differs.
    const std::pair<std::string_view, std::string> values[] = {
        {"@PROG@", std::string(program)},
        {"@FUNC@", func},
        {"@REQUEST_NODESC@", std::string(kCompleteRequestNoDesc)},
        {"@REQUEST@", request},
        {"@DIRECTORIES@", std::string(directories)},
    };
    std::string out(script);
    for (const auto& [placeholder, value] : values) {
        // The search goes on behind the inserted value, so a value that contained its own
        // placeholder could not make the loop run forever.
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

}  // namespace

std::string completionScript(std::string_view shell, std::string_view program, bool descriptions,
                             bool directories) {
    // Gives the shell's directory case or an empty view. The views refer to string constants, so
    // nothing here needs to be kept alive for fill().
    const auto dirs = [directories](std::string_view text) {
        return directories ? text : std::string_view();
    };
    if (shell == "bash") {
        return fill(kBash, program, descriptions, dirs(kBashDirectories));
    }
    if (shell == "zsh") {
        return fill(kZsh, program, descriptions, dirs(kZshDirectories));
    }
    if (shell == "fish") {
        return fill(kFish, program, descriptions, dirs(kFishDirectories));
    }
    if (shell == "powershell") {
        return fill(kPowerShell, program, descriptions, dirs(kPowerShellDirectories));
    }
    return {};
}

}  // namespace tavrin::cli
