// Build-time generator of the files installed beside a program: a manual
// page for every command and the completion scripts, all taken from the
// program's command tree itself so they cannot drift from --help.
//
//   tavrin-gen-share tavrin-ctl|tavrin-batch OUTPUT_DIR
//
// writes OUTPUT_DIR/man/man1/*.1, OUTPUT_DIR/completions/* and
// OUTPUT_DIR/examples.json: every page's examples with the files they read,
// which the tests run so that no example rots. tavrin-ctl's share also holds
// tavrin-sandbox(1), the page of the program without a command tree.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>

#include "batch/program.hpp"
#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "commands/app/root.hpp"
#include "commands/app/root_manual.hpp"
#include "core/build_info.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::cli::Command;

// Replaces the whole file. A failed open, write or close each leaves the stream in a failed state,
// so the one check after close covers all three; checked earlier, it could miss text still in the
// buffer.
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

// One page's entry of examples.json.
void writeExamples(tavrin::json::Writer& w, const std::string& page,
                   const tavrin::cli::Manual* manual, std::string_view program) {
    w.beginObject();
    w.key("page");
    w.string(page);
    w.key("examples");
    w.beginArray();
    // A command without a manual gives an empty span, so its page still gets an entry, with an
    // empty list of examples.
    for (const auto& example : manual != nullptr ? manual->examples
                                                 : std::span<const tavrin::cli::Example>{}) {
        w.beginObject();
        w.key("line");
        // Only the command line goes through manualText with the program's name; the shell text
        // and the files are written as they stand.
        w.string(tavrin::cli::manualText(example.line, program));
        w.key("service");
        w.boolean(example.needsService);
        w.key("status");
        w.integer(example.exitStatus);
        w.key("shell");
        w.string(example.shell);
        w.key("files");
        w.beginArray();
        for (const auto& file : example.files) {
            w.beginObject();
            w.key("name");
            w.string(file.name);
            w.key("text");
            w.string(file.text);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

// Writes the command's own page, then goes down into its children, adding one entry per page to
// the shared writer, whose array the caller must have open. The first failed write ends the whole
// walk.
bool writePages(const Command& command, const fs::path& dir, const std::string& date,
                tavrin::json::Writer& examples) {
    const std::string page = tavrin::cli::manPageName(command);
    if (!writeText(dir / (page + ".1"),
                   tavrin::cli::manPage(command, tavrin::build::Version, date))) {
        return false;
    }
    writeExamples(examples, page, command.manual, command.root().name());
    for (const auto& child : command.commands()) {
        // A child that is not available is passed over with everything below it, and this does not
        // count as a failure.
        if (child->isAvailable() && !writePages(*child, dir, date, examples)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] is read only with exactly two arguments. Any other count leaves the name empty,
    // which the next test turns into the usage message, so argv[2] is known to exist further down.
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
    // A reference into one of the two programs above, so both must stay alive until the scripts
    // are written.
    Command& root = which == "tavrin-batch" ? *batch.root : *tool.root;
    // The built-in commands join the tree before anything is read from it; added later, they would
    // have no pages.
    tavrin::cli::addBuiltinCommands(root);
    tavrin::cli::describeBuiltinCommands(root);
    // The date comes from the build and not from the clock, so running the same generator on
    // another day gives the same pages.
    const std::string date(tavrin::build::BuildDate.substr(0, 10));
    const std::string program = root.name();
    // One array for all pages: opened here, filled by writePages and the sandbox's entry, and
    // closed before take() hands over the text.
    tavrin::json::Writer examples;
    examples.beginArray();
    bool ok = writePages(root, man, date, examples);
    if (ok && which == "tavrin-ctl") {
        using tavrin::cmd::kSandboxManual;
        // This program has no command tree to walk, so its name, synopsis and manual are handed
        // over directly.
        ok = writeText(man / "tavrin-sandbox.1",
                       tavrin::cli::manPage("tavrin-sandbox", tavrin::cmd::kSandboxSynopsis,
                                            kSandboxManual, tavrin::build::Version, date));
        writeExamples(examples, "tavrin-sandbox", &kSandboxManual, "tavrin-sandbox");
    }
    examples.endArray();
    const bool directories = tavrin::cli::completesDirectories(root);
    const auto script = [&](std::string_view shell) {
        return tavrin::cli::completionScript(shell, program, true, directories);
    };
    // The chain stops at the first failure, so later files are then not written and the exit
    // status is 1. The zsh script carries a leading underscore, the name under which zsh looks for
    // completion functions.
    ok = ok && writeText(out / "examples.json", examples.take()) &&
         writeText(completions / (program + ".bash"), script("bash")) &&
         writeText(completions / ("_" + program), script("zsh")) &&
         writeText(completions / (program + ".fish"), script("fish"));
    return ok ? 0 : 1;
}
