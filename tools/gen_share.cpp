// Build-time generator of the files installed beside a program: a manual
// page for every command and the completion scripts, all taken from the
// program's command tree itself so they cannot drift from --help.
//
//   tavrin-gen-share tavrin-ctl|tavrin-batch OUTPUT_DIR
//
// writes OUTPUT_DIR/man/man1/*.1 and OUTPUT_DIR/completions/*.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "batch/program.hpp"
#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "commands/app/root.hpp"
#include "core/build_info.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::cli::Command;

bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "tavrin-gen-share: cannot write " << path << "\n";
        return false;
    }
    return true;
}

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
    const std::string which = argc == 3 ? argv[1] : "";
    if (which != "tavrin-ctl" && which != "tavrin-batch") {
        std::cerr << "usage: tavrin-gen-share tavrin-ctl|tavrin-batch OUTPUT_DIR\n";
        return 2;
    }
    const fs::path out = argv[2];
    const fs::path man = out / "man" / "man1";
    const fs::path completions = out / "completions";
    std::error_code error;
    fs::create_directories(man, error);
    fs::create_directories(completions, error);
    if (error) {
        std::cerr << "tavrin-gen-share: " << error.message() << "\n";
        return 1;
    }

    // Nothing runs: the tree is only read.
    tavrin::cmd::Program tool;
    tavrin::batch::BatchProgram batch;
    Command& root = which == "tavrin-batch" ? *batch.root : *tool.root;
    tavrin::cli::addBuiltinCommands(root);
    const std::string date(tavrin::build::BuildDate.substr(0, 10));
    const std::string program = root.name();
    using tavrin::cli::completionScript;
    const bool ok =
        writePages(root, man, date) &&
        writeText(completions / (program + ".bash"), completionScript("bash", program, true)) &&
        writeText(completions / ("_" + program), completionScript("zsh", program, true)) &&
        writeText(completions / (program + ".fish"), completionScript("fish", program, true));
    return ok ? 0 : 1;
}
