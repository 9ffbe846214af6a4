// The commands the layer itself adds to every tree; they sit apart from the
// parser so that it does not depend on what they do.

#include <utility>

#include "cli/command.hpp"
#include "cli/completion.hpp"

namespace tavrin::cli {

namespace {

// Attaches the help, completion and completion-request commands to a program's root, and holds the
// constant text their manual pages add to the help screens. One function attaches the commands,
// and execute calls it when the words stop at the root; the other points commands already attached
// at their text, so it comes second. The text is reached through views and pointers from command
// to manual to examples, so it sits in constants that last as long as the program.
constexpr Example kHelpExamples[] = {
    {"Show the help of a command, as --help does after it.", "{program} help completion"},
};
constexpr Manual kHelpManual{.examples = kHelpExamples};

// mkdir -p goes first because a redirection creates the file but not its directory; && ends the
// line there if the directory cannot be made.
constexpr Example kCompletionExamples[] = {
    {"Install the bash script for your user; bash-completion loads it in new shells.",
     "mkdir -p ~/.local/share/bash-completion/completions && "
     "{program} completion bash > ~/.local/share/bash-completion/completions/{program}"},
    {"Install the zsh script in a directory of your own; ~/.zshrc then needs "
     "\"fpath=(~/.zfunc $fpath)\" before \"autoload -U compinit && compinit\".",
     "mkdir -p ~/.zfunc && {program} completion zsh > ~/.zfunc/_{program}"},
    {"Install the fish script for your user; fish loads it in new shells.",
     "mkdir -p ~/.config/fish/completions && "
     "{program} completion fish > ~/.config/fish/completions/{program}.fish"},
};
constexpr ManualSection kCompletionSections[] = {
    {"LOADING THE SCRIPT",
     "The package installs the bash, zsh and fish scripts where each shell looks for them "
     "(share/bash-completion/completions, share/zsh/vendor-completions and "
     "share/fish/vendor_completions.d below its prefix), so after installing it nothing "
     "more is needed in a new shell, given bash-completion for bash and compinit for zsh. "
     "Otherwise write the script into a directory of your own as the examples show, or load "
     "it into the running shell:\n"
     "\n"
     "    source <({program} completion bash)     # bash\n"
     "    source <({program} completion zsh)      # zsh, after compinit\n"
     "    {program} completion fish | source      # fish\n"
     "\n"
     "More on each shell, and PowerShell, in {program}-completion-bash(1), "
     "{program}-completion-zsh(1), {program}-completion-fish(1) and "
     "{program}-completion-powershell(1).\n"
     "\n"
     "Completion offers commands, flags, file names for file flags and, where a command takes "
     "an ID, the IDs the service lists, asking it quietly with the settings in effect."},
};
// Designated initializers must follow the order of the members in Manual; those left out stay
// empty.
constexpr Manual kCompletionManual{
    .sections = kCompletionSections,
    .examples = kCompletionExamples,
};

// The shell is the last member of Example, so the three before it are written out at their
// defaults to reach it. Process substitution needs bash; the install line keeps the default "sh".
constexpr Example kBashExamples[] = {
    {"Load completion into the running bash.", "source <({program} completion bash)", false, {}, 0,
     "bash"},
    {"Install it for your user; bash-completion loads it in new shells.",
     "mkdir -p ~/.local/share/bash-completion/completions && "
     "{program} completion bash > ~/.local/share/bash-completion/completions/{program}"},
};
// With -u, compinit does not stop to ask about insecure directories, so the line can run
// unattended.
constexpr Example kZshExamples[] = {
    {"Load completion into the running zsh, once compinit has run.",
     "autoload -U compinit && compinit -u && source <({program} completion zsh)", false, {}, 0,
     "zsh"},
    {"Install it in a directory of your own; ~/.zshrc then needs \"fpath=(~/.zfunc $fpath)\" "
     "before \"autoload -U compinit && compinit\".",
     "mkdir -p ~/.zfunc && {program} completion zsh > ~/.zfunc/_{program}"},
};
constexpr Example kFishExamples[] = {
    {"Load completion into the running fish.", "{program} completion fish | source", false, {},
     0, "fish"},
    {"Install it for your user; fish loads it in new shells.",
     "mkdir -p ~/.config/fish/completions && "
     "{program} completion fish > ~/.config/fish/completions/{program}.fish"},
};
constexpr Example kPowershellExamples[] = {
    {"Write the script to a file; a line \". ./{program}.ps1\" in $PROFILE (with the file's "
     "full path) loads it in every PowerShell.",
     "{program} completion powershell > {program}.ps1"},
};
constexpr Manual kBashManual{.examples = kBashExamples};
constexpr Manual kZshManual{.examples = kZshExamples};
constexpr Manual kFishManual{.examples = kFishExamples};
constexpr Manual kPowershellManual{.examples = kPowershellExamples};

}  // namespace

// `help`, `completion` and the hidden completion request join the root's
// children when the tree runs, after everything the program attached itself.
void addBuiltinCommands(Command& root) {
    // A root without subcommands stays as it is: once it had children, an argument rule of Any
    // would get "prog data.txt" rejected as an unknown command. Asking for commands() also runs a
    // deferred builder, so the program's own children come first.
    if (root.commands().empty()) {
        return;
    }
    // The lookup matches names and aliases, so a command the program already has under this word
    // is kept and a second call adds nothing. The hook is set on the reference addCommand returns,
    // since ownership has moved by then.
    if (root.findChild("help") == nullptr) {
        root.addCommand(helpCommand(root)).completeArgs = completeHelpTopics;
    }
    if (root.findChild("completion") == nullptr) {
        root.addCommand(completionCommand(root));
    }
    if (root.findChild(kCompleteRequest) == nullptr) {
        root.addCommand(completeRequestCommand());
    }
}

}  // namespace tavrin::cli

namespace tavrin::cli {

void describeBuiltinCommands(Command& root) {
    if (Command* help = root.findChild("help")) {
        help->manual = &kHelpManual;
    }
    Command* completion = root.findChild("completion");
    if (completion == nullptr) {
        return;
    }
    completion->manual = &kCompletionManual;
    // The first pair is spelled out to fix the element type of the list; the bare braces after it
    // convert to that type.
    for (const auto& [shell, manual] : {std::pair{"bash", &kBashManual},
                                        {"zsh", &kZshManual},
                                        {"fish", &kFishManual},
                                        {"powershell", &kPowershellManual}}) {
        // A shell that has no subcommand here is skipped.
        if (Command* script = completion->findChild(shell)) {
            script->manual = manual;
        }
    }
}

}  // namespace tavrin::cli
