// Build-time generator of tavrin-batch's manual pages and completion
// scripts, taken from its command tree so they cannot drift from --help.
//
//   tavrin-batch-gen-share OUTPUT_DIR
//
// writes OUTPUT_DIR/man/man1/*.1 and OUTPUT_DIR/completions/*.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "batch/program.hpp"
#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "core/build_info.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::cli::Command;

// Closing before the test flushes what is buffered, so a failed open, a full disk or a failed
// close all show in the stream's state and are reported here. An older file is replaced.
bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "tavrin-batch-gen-share: cannot write " << path << "\n";
        return false;
    }
    return true;
}

// Writes the command's own page, then goes down into its available children; an unavailable child
// is left out with everything below it. The first failed write stops the walk, and pages already
// written stay.
bool writePages(const Command& command, const fs::path& dir, const std::string& date) {
    if (!writeText(dir / (tavrin::cli::manPageName(command) + ".1"),
                   tavrin::cli::manPage(command, tavrin::build::Version, date))) {
        return false;
    }
    for (const auto& child : command.commands()) {
        if (child->isAvailable() && !writePages(*child, dir, date)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavrin-batch-gen-share OUTPUT_DIR\n";
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path man = out / "man" / "man1";
    const fs::path completions = out / "completions";
    std::error_code error;
    fs::create_directories(man, error);
    fs::create_directories(completions, error);
    if (error) {
        std::cerr << "tavrin-batch-gen-share: " << error.message() << "\n";
        return 1;
    }
    // Nothing runs: the tree is only read.
    tavrin::batch::BatchProgram program;
    Command& root = *program.root;
    // Done before the walk, so that the commands this puts in the tree get pages as well.
    tavrin::cli::addBuiltinCommands(root);
    // One date, the first ten characters of the build's, goes into every page.
    const std::string date(tavrin::build::BuildDate.substr(0, 10));
    const std::string name = root.name();
    using tavrin::cli::completionScript;
    // Each step runs only if those before it succeeded. The underscore in the zsh name is needed:
    // zsh's completion system picks up files named that way.
    const bool ok =
        writePages(root, man, date) &&
        writeText(completions / (name + ".bash"), completionScript("bash", name, true)) &&
        writeText(completions / ("_" + name), completionScript("zsh", name, true)) &&
        writeText(completions / (name + ".fish"), completionScript("fish", name, true));
    return ok ? 0 : 1;
}
