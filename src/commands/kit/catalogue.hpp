#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/kit/endpoint.hpp"

namespace tavrin::cmd {

// A group of the catalogue and its plain API commands, in attachment order.
struct CatalogueGroup {
    std::string_view name;  // empty: the commands attach to the root itself
    std::string_view shortText;
    std::span<const std::string_view> aliases;
    std::span<const Endpoint> commands;
};

// The catalogue as constant data: the top-level listing and the resource,
// gpu, billing, models and docs groups.
std::span<const CatalogueGroup> catalogue();

// Plain API commands of groups that other units build.
extern const Endpoint kAccountList;    // account list
extern const Endpoint kAuthStatus;     // auth status
extern const Endpoint kRequestCancel;  // requests cancel ID
extern const Endpoint kRequestShow;    // requests show ID

// Every plain API command of the program, for checks over all of them.
std::vector<const Endpoint*> allEndpoints();

// Attaches the catalogue's commands and groups to the root, with the
// special commands after the plain ones of their group.
void addCatalogue(cli::Command& root);

// A group: no run operation, shows its help.
std::unique_ptr<cli::Command> group(std::string use, std::string shortText,
                                    std::vector<std::string> aliases = {});

}  // namespace tavrin::cmd
