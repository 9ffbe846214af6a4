#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace tavrin::cli {

// What the shell should do besides offering the candidates. Bits, so that
// several can hold at once; the scripts test them one by one.
enum Directive : unsigned {
    kDirectiveDefault = 0,       // offer the candidates; none: the shell's own file names
    kDirectiveError = 1,         // something went wrong: offer nothing at all
    kDirectiveNoSpace = 2,       // no space after the inserted word
    kDirectiveNoFiles = 4,       // no file names, even when there is no candidate
    kDirectiveFiles = 8,         // the word is a file name: the shell completes it
    kDirectiveDirectories = 16,  // the word names a directory: the shell offers those only
};
// "Default", or the names of the bits set, joined by "|".
std::string directiveName(unsigned directive);

// The hidden request the scripts call, and its alias without descriptions.
inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteRequestNoDesc = "__completeNoDesc";

struct Completion {
    std::vector<Candidate> candidates;
    unsigned directive = kDirectiveNoFiles;
};

// The candidates for the last word, given every word typed after the
// program name (the last one possibly empty).
Completion complete(Command& root, const std::vector<std::string>& words);

// The topics `help` takes after the words typed so far: the commands below
// the one they name, as the command line itself offers them.
std::vector<Candidate> completeHelpTopics(const Command& help,
                                          const std::vector<std::string>& words,
                                          std::string_view partial);

// `completion` with one subcommand per shell, and the hidden request.
std::unique_ptr<Command> completionCommand(const Command& root);
std::unique_ptr<Command> completeRequestCommand();

// The script for "bash", "zsh", "fish" or "powershell"; empty for others.
// Only a program with a directory to complete gets the scripts' directory
// case, so the others' scripts stay as they were.
std::string completionScript(std::string_view shell, std::string_view program, bool descriptions,
                             bool directories = false);

// Whether any flag or argument in the tree names a directory (it builds
// every branch: for the scripts only).
bool completesDirectories(const Command& root);

// A dynamic candidate value is offered only when a shell can insert it as it
// is: no blanks, quotes or characters a shell would expand.
bool insertableWord(std::string_view value);

}  // namespace tavrin::cli
