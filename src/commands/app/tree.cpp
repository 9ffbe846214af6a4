#include "commands/app/tree.hpp"

#include <span>
#include <string_view>

#include "cli/options.hpp"
#include "commands/account/account.hpp"
#include "commands/account/manual.hpp"
#include "commands/app/root_manual.hpp"
#include "commands/auth/auth.hpp"
#include "commands/auth/manual.hpp"
#include "commands/docs/manual.hpp"
#include "commands/docs/upload.hpp"
#include "commands/gpu/connect.hpp"
#include "commands/gpu/manual.hpp"
#include "commands/kit/catalogue.hpp"
#include "commands/kit/catalogue_manual.hpp"
#include "commands/kit/endpoint.hpp"
#include "commands/kit/global_options.hpp"
#include "commands/kit/resource_completion.hpp"
#include "commands/requests/download.hpp"
#include "commands/requests/manual.hpp"
#include "commands/requests/wait.hpp"
#include "commands/requests/submit.hpp"
#include "commands/version/version.hpp"

namespace tavrin::cmd {

namespace {

using Special = std::unique_ptr<cli::Command> (*)(const Deps&);

// One command a group holds besides the catalogue's: a plain API command
// defined elsewhere, or one with logic of its own.
struct Member {
    const Endpoint* plain = nullptr;
    Special special = nullptr;
    const cli::Manual* manual = nullptr;  // a special command's page; plain ones have theirs
};

// One entry of the root: a group (or, with an empty name, the root itself)
// with its plain commands from the catalogue first, then its members.
struct Row {
    const CatalogueGroup* group = nullptr;
    std::span<const Member> members = {};
    const cli::Manual* manual = nullptr;  // the group's page; else the catalogue's
};

// Groups made of special commands; the catalogue has no plain ones for them.
constexpr CatalogueGroup kAccountGroup{"account", "Select account context", {}, {}};
constexpr CatalogueGroup kAuthGroup{"auth", "Customer API key authentication", {}, {}};
constexpr CatalogueGroup kRequestsGroup{
    "requests", "Submit and inspect managed AI operations", {}, {}};
constexpr CatalogueGroup kRootItself{"", "", {}, {}};

constexpr Member kAccount[] = {
    {.plain = &kAccountList},
    {.special = accountCurrentCommand, .manual = &kAccountCurrentManual},
    {.special = accountUseCommand, .manual = &kAccountUseManual},
};
constexpr Member kAuth[] = {
    {.special = authLoginCommand, .manual = &kAuthLoginManual},
    {.plain = &kAuthStatus},
    {.special = authLogoutCommand, .manual = &kAuthLogoutManual},
};
constexpr Member kRequests[] = {
    {.special = submitCommand, .manual = &kSubmitManual},
    {.special = transcribeCommand, .manual = &kTranscribeManual},
    {.special = downloadCommand, .manual = &kDownloadManual},
    {.plain = &kRequestCancel},
    {.plain = &kRequestShow},
    {.special = waitCommand, .manual = &kWaitManual},
};
constexpr Member kGpu[] = {{.special = gpuConnectCommand, .manual = &kConnectManual}};
constexpr Member kDocs[] = {{.special = docsUploadCommand, .manual = &kUploadManual}};
constexpr Member kVersion[] = {{.special = versionCommand, .manual = &kVersionManual}};

// Everything the root attaches, in order: that order is the one
// suggestions for a mistyped word follow.
constexpr Row kRoot[] = {
    {.group = &kAccountGroup, .members = kAccount, .manual = &kAccountGroupManual},
    {.group = &kAuthGroup, .members = kAuth, .manual = &kAuthGroupManual},
    {.group = &kRequestsGroup, .members = kRequests, .manual = &kRequestsGroupManual},
    {.group = &kTopLevelGroup},
    {.group = &kProjectsGroup},
    {.group = &kSshKeysGroup},
    {.group = &kServicesGroup},
    {.group = &kGpuGroup, .members = kGpu},
    {.group = &kBillingGroup},
    {.group = &kModelsGroup},
    {.group = &kDocsGroup, .members = kDocs},
    {.group = &kRootItself, .members = kVersion},
};

// The plain API commands get their manual pages here, as the groups do.
void addMembers(cli::Command& parent, const Row& row, const Deps& deps) {
    for (const Endpoint& e : row.group->commands) {
        parent.addCommand(endpointCommand(e, deps)).manual = endpointManual(e);
    }
    for (const Member& m : row.members) {
        cli::Command& added = parent.addCommand(m.plain != nullptr ? endpointCommand(*m.plain, deps)
                                                                   : m.special(deps));
        if (m.manual != nullptr) {
            added.manual = m.manual;
        } else if (m.plain != nullptr) {
            added.manual = endpointManual(*m.plain);
        }
    }
}

Status outputCheck(const settings::Store& store) {
    if (store.getString("output") != "json") {
        return fail("supported output format is json");
    }
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> buildRoot(const Deps& deps) {
    auto root = std::make_unique<cli::Command>("tavrin-ctl",
                                               "tavrin-ctl is a CLI for managing Corvane services");
    root->manual = &kRootManual;  // its long text too
    cli::addOptions(*root, globalOptions(), /*persistent=*/true);
    root->findFlag("account-id")->completeValue = valueCompleter(ArgKind::Account, deps);
    root->persistentPreRun = [&store = deps.settings](const cli::Invocation&,
                                                      const std::vector<std::string>&) {
        return outputCheck(store);
    };
    for (const Row& row : kRoot) {
        if (row.group->name.empty()) {
            addMembers(*root, row, deps);
            continue;
        }
        auto group = std::make_unique<cli::Command>(std::string(row.group->name),
                                                    std::string(row.group->shortText));
        group->aliases.assign(row.group->aliases.begin(), row.group->aliases.end());
        group->manual = row.manual != nullptr ? row.manual : groupManual(row.group->name);
        // Built only when a run's words reach the group.
        group->addCommandsLater(
            [&row, deps](cli::Command& built) { addMembers(built, row, deps); });
        root->addCommand(std::move(group));
    }
    return root;
}

}  // namespace tavrin::cmd
