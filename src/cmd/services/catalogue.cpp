/*
 * Declares the commands for the service's resources, almost wholly as calls to endpointCommand
 * with a method, a path and an argument count. addCatalogue attaches the accounts command and then
 * one group after another; each helper fills its group before moving it into root, after which g
 * is null. The flags follow from the arguments: endpointCommand adds --body-file for Body and
 * --dry-run for methods other than GET.
 */
#include "cmd/services/catalogue.hpp"

#include <array>
#include <string_view>

#include "cmd/connect/connect.hpp"
#include "cmd/services/endpoint.hpp"
#include "cmd/services/upload.hpp"

namespace tavrin::cmd {

// The command gets its names and help text here but no run function; callers add the subcommands.
std::unique_ptr<cli::Command> group(std::string use, std::string shortText,
                                    std::vector<std::string> aliases) {
    auto g = std::make_unique<cli::Command>(std::move(use), std::move(shortText));
    g->aliases = std::move(aliases);
    return g;
}

namespace {

// Names for endpointCommand's last argument, so that the calls need no bare true or false.
constexpr bool Body = true;
constexpr bool NoBody = false;

void addResourceGroups(cli::Command& root) {
    struct Resource {
        std::string_view name;
        std::string_view alias;
    };
    // The name is both the word typed and the API path, so changing one changes the other.
    // Projects get list, show, create, update and archive; SSH keys get list, show, create and
    // delete; services get only list and show.
    constexpr std::array resources{Resource{"projects", "project"}, Resource{"ssh_keys", "ssh-key"},
                                   Resource{"services", "service"}};
    for (const auto& r : resources) {
        const std::string name(r.name);
        auto g = group(name, "Manage " + name, {std::string(r.alias)});
        g->addCommand(endpointCommand("list", "List " + name, "GET", fixed(name), 0, NoBody));
        // The count has to equal the number of {} slots in the pattern, as nothing here compares
        // the two: with too low a count, a slot would be left empty.
        g->addCommand(endpointCommand("show ID", "Show one resource", "GET", segments(name + "/{}"),
                                      1, NoBody));
        if (name != "services") {
            g->addCommand(
                endpointCommand("create", "Create one resource", "POST", fixed(name), 0, Body));
        }
        if (name == "projects") {
            g->addCommand(endpointCommand("update ID", "Update a project", "PATCH",
                                          segments("projects/{}"), 1, Body));
            // Archiving is a DELETE request. It takes no body but, not being a GET, still offers
            // --dry-run.
            g->addCommand(endpointCommand("archive ID", "Archive a project", "DELETE",
                                          segments("projects/{}"), 1, NoBody));
        }
        if (name == "ssh_keys") {
            g->addCommand(endpointCommand("delete ID", "Remove an SSH key", "DELETE",
                                          segments("ssh_keys/{}"), 1, NoBody));
        }
        root.addCommand(std::move(g));
    }
}

void addGpu(cli::Command& root) {
    auto g = group("gpu", "GPU marketplace and rentals");
    g->addCommand(endpointCommand("templates", "List compatible Docker templates", "GET",
                                  fixed("gpu/templates"), 0, NoBody));
    g->addCommand(endpointCommand("offerings", "List available GPU capacity", "GET",
                                  fixed("gpu/offerings"), 0, NoBody));
    g->addCommand(
        endpointCommand("list", "List rentals", "GET", fixed("gpu/instances"), 0, NoBody));
    g->addCommand(endpointCommand("credentials ID",
                                  "Show private application credentials for your rental", "GET",
                                  segments("gpu/instances/{}/runtime_credentials"), 1, NoBody));
    g->addCommand(endpointCommand("show ID", "Show rental status", "GET",
                                  segments("gpu/instances/{}"), 1, NoBody));
    g->addCommand(endpointCommand("provision", "Provision a rental using a JSON request", "POST",
                                  fixed("gpu/instances"), 0, Body));
    // Two slots, filled in the order typed: ID first, then ACTION.
    g->addCommand(endpointCommand("action ID ACTION", "Perform a rental lifecycle action", "POST",
                                  segments("gpu/instances/{}/actions/{}"), 2, NoBody));
    g->addCommand(gpuConnectCommand());
    root.addCommand(std::move(g));
}

void addBilling(cli::Command& root) {
    auto g = group("billing", "Wallet and usage ledger");
    // The elements are taken as std::string, because "Show " + name would not compile with two C
    // strings.
    for (std::string name : {"wallet", "transactions"}) {
        g->addCommand(
            endpointCommand(name, "Show " + name, "GET", fixed("billing/" + name), 0, NoBody));
    }
    root.addCommand(std::move(g));
}

void addModels(cli::Command& root) {
    auto g = group("models", "Managed AI availability and pricing");
    g->addCommand(endpointCommand("list", "List model availability and limits", "GET",
                                  fixed("models"), 0, NoBody));
    g->addCommand(endpointCommand("quote", "Validate usage and estimate cost without charging",
                                  "POST", fixed("models/quote"), 0, Body));
    root.addCommand(std::move(g));
}

void addDocs(cli::Command& root) {
    auto g = group("docs", "AI document service", {"ai-doc"});
    // Each word serves as command name, help text and last part of the path: "usage" gives a GET
    // of ai_documents/{}/usage, with the service ID in the slot.
    for (std::string query :
         {"documents", "status", "usage", "workspaces", "sessions", "history"}) {
        g->addCommand(endpointCommand(query + " SERVICE_ID", "Show " + query, "GET",
                                      segments("ai_documents/{}/" + query), 1, NoBody));
    }
    g->addCommand(endpointCommand("ask SERVICE_ID", "Ask a document question using a JSON request",
                                  "POST", segments("ai_documents/{}/ask"), 1, Body));
    g->addCommand(docsUploadCommand());
    root.addCommand(std::move(g));
}

}  // namespace

// The order of these calls is the order in which the commands are attached to root.
void addCatalogue(cli::Command& root) {
    root.addCommand(endpointCommand("accounts", "List accessible accounts", "GET",
                                    fixed("accounts"), 0, NoBody));
    addResourceGroups(root);
    addGpu(root);
    addBilling(root);
    addModels(root);
    addDocs(root);
}

}  // namespace tavrin::cmd
