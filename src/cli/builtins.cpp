// The commands the layer itself adds to every tree; they sit apart from the
// parser so that it does not depend on what they do.

#include "cli/command.hpp"
#include "cli/completion.hpp"

namespace tavrin::cli {

// `help`, `completion` and the hidden completion request join the root's
// children when the tree runs, after everything the program attached itself.
void addBuiltinCommands(Command& root) {
    if (root.commands().empty()) {
        return;
    }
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
