// The command-line parser over the real command tree: the input split into
// words at NUL bytes, the command looked up and its flags parsed. Nothing is
// executed.

#include <cstdint>

#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "commands/app/root.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    const auto words = fuzz::split(fuzz::asText(data, size), '\0');
    cmd::Program program;
    cli::Command& root = *program.root;
    cli::addBuiltinCommands(root);
    auto found = cli::findCommand(root, words);
    if (found) {
        fuzz::require(found->command != nullptr, "a found command exists");
        fuzz::require(found->rest.size() <= words.size(), "lookup only removes words");
        auto positional = cli::parseFlags(*found->command, found->rest);
        if (positional) {
            fuzz::require(positional->size() <= found->rest.size(), "flags only remove words");
        }
        (void)cli::usageText(*found->command);
    }
    (void)cli::complete(root, words);
    return 0;
}
