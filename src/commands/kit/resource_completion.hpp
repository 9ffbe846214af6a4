#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// What a positional argument names, and so what completion offers for it.
enum class ArgKind { Text, Rental, Project, SshKey, Service, Account, Operation };

// Completion for an argument of that kind: the IDs of the account's
// resources from their list endpoint, each described by its name, asked for
// with the settings the line being completed gives. Empty for free text and
// for operations, which cannot be listed.
cli::CompleteFn argumentCompleter(ArgKind kind, const Deps& deps);
// The same when each positional argument has its own kind.
cli::CompleteFn argumentCompleter(std::vector<ArgKind> kinds, const Deps& deps);

// The candidates in a list answer: an array of objects (or an object with
// such an array as a member), each with an `id` (number or string) and
// optionally a `name`. Anything else yields none.
std::vector<cli::Candidate> readCandidates(std::string_view body);

}  // namespace tavrin::cmd
