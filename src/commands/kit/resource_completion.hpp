#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/kit/deps.hpp"

namespace tavrin::cmd {

// What a positional argument or a flag's value names, and so what completion
// offers for it.
enum class ArgKind {
    Text,
    Rental,
    RentalAction,  // the lifecycle actions of `gpu action`
    Project,
    SshKey,
    Service,
    DocumentService,  // services of the document kind only
    Account,
    TranscriptionModel,
    Operation,
};

// Completion for an argument of that kind: the IDs of the account's
// resources from their list endpoint, chosen and described by
// `chooseCandidates`, asked for with the settings the line being completed
// gives; the action names need no request. Empty for free text and for
// operations, which cannot be listed.
cli::CompleteFn argumentCompleter(ArgKind kind, const Deps& deps);
// The same when each positional argument has its own kind.
cli::CompleteFn argumentCompleter(std::vector<ArgKind> kinds, const Deps& deps);
// Completion for a flag's value of that kind.
cli::CompleteFn valueCompleter(ArgKind kind, const Deps& deps);

// One entry of a list answer, with the members completion looks at.
struct Listed {
    std::string id;
    std::string name;
    std::string kind;
    std::string status;
    std::string description;
    bool available = true;
};

// The entries of a list answer: an array of objects (or an object with such
// an array as a member), each with an `id` (number or string) and optionally
// a `name` (text). `kind`, `status`/`state`, `description` and `available`
// are taken when they have the expected type and ignored otherwise. Entries
// without an ID are dropped; anything else unreadable yields none.
std::vector<Listed> readListed(std::string_view body);

// What completion offers for an argument of that kind from the entries of
// its list, in the list's order:
// - rentals are described by name and state; terminated ones are left out,
//   since every command but `gpu show` refuses them;
// - document services and transcription models keep only their kind (an
//   entry that does not say its kind is kept: it cannot be told apart);
//   models the list calls unavailable are left out, and a model is
//   described by its description;
// - archived projects say so;
// - every other entry is described by its name.
std::vector<cli::Candidate> chooseCandidates(ArgKind kind, std::vector<Listed> entries);

// The candidates of a list answer as plain IDs described by their names.
std::vector<cli::Candidate> readCandidates(std::string_view body);

}  // namespace tavrin::cmd
