/*
 * Lists the API commands that need no logic of their own, as constant tables. A row gives the
 * words of the command, its help text, the HTTP method, the path and, where needed, the body and
 * the kinds of its arguments. tree.cpp turns the rows into commands: a group's own rows are
 * attached first, then the members listed there, which is how special commands and the four single
 * endpoints below join in. allEndpoints gathers every row of both sorts in one list.
 */
#include "commands/kit/catalogue.hpp"

namespace tavrin::cmd {

namespace {

using enum ArgKind;
// The body comes before the argument kinds in a row, so a row with arguments and no body has to
// spell out Body::None.
constexpr Body Json = Body::JsonFile;

}  // namespace

// This endpoint and the next three stand outside the groups because tree.cpp places them among
// special commands. As a member, auth status can come between login and logout; a group's row
// would come before both.
constinit const Endpoint kAccountList{"list", "List accessible accounts", "GET", "accounts"};
// The same request as account list, and the one login uses to check a new key.
constinit const Endpoint kAuthStatus{"status", "Verify authentication", "GET", "accounts"};
// The kind Operation belongs to the {ID} of the path: requests cancel 42 posts to
// managed_requests/42/cancel.
constinit const Endpoint kRequestCancel{
    "cancel ID", "Cancel a queued request and refund its reservation",
    "POST",      "managed_requests/{ID}/cancel",
    Body::None,  {Operation}};
constinit const Endpoint kRequestShow{"show ID",  "Show operation state, output and measured cost",
                                      "GET",      "managed_requests/{ID}",
                                      Body::None, {Operation}};

namespace {

// Belongs to the group with the empty name, so it is typed as tavrin-ctl accounts, without a group
// word.
constexpr Endpoint kTopLevel[] = {{"accounts", "List accessible accounts", "GET", "accounts"}};

constexpr std::string_view kProjectAliases[] = {"project"};
// Rows without a placeholder, such as list and create, name no kind; update needs both a body and
// a project.
constexpr Endpoint kProjects[] = {
    {"list", "List projects", "GET", "projects"},
    {"show ID", "Show one resource", "GET", "projects/{ID}", Body::None, {Project}},
    {"create", "Create one resource", "POST", "projects", Json},
    {"update ID", "Update a project", "PATCH", "projects/{ID}", Json, {Project}},
    {"archive ID", "Archive a project", "DELETE", "projects/{ID}", Body::None, {Project}},
};

constexpr std::string_view kSshKeyAliases[] = {"ssh-key"};
constexpr Endpoint kSshKeys[] = {
    {"list", "List ssh_keys", "GET", "ssh_keys"},
    {"show ID", "Show one resource", "GET", "ssh_keys/{ID}", Body::None, {SshKey}},
    {"create", "Create one resource", "POST", "ssh_keys", Json},
    {"delete ID", "Remove an SSH key", "DELETE", "ssh_keys/{ID}", Body::None, {SshKey}},
};

constexpr std::string_view kServiceAliases[] = {"service"};
constexpr Endpoint kServices[] = {
    {"list", "List services", "GET", "services"},
    {"show ID", "Show one resource", "GET", "services/{ID}", Body::None, {Service}},
};

// Placeholders and kinds pair up in order. For action, the first word fills {ID} as a Rental and
// the second fills {ACTION} as a RentalAction. The connect command is not a row, since it starts a
// program; tree.cpp adds it after these.
constexpr Endpoint kGpu[] = {
    {"templates", "List compatible Docker templates", "GET", "gpu/templates"},
    {"offerings", "List available GPU capacity", "GET", "gpu/offerings"},
    {"list", "List rentals", "GET", "gpu/instances"},
    {"credentials ID",
     "Show private application credentials for your rental",
     "GET",
     "gpu/instances/{ID}/runtime_credentials",
     Body::None,
     {Rental}},
    {"show ID", "Show rental status", "GET", "gpu/instances/{ID}", Body::None, {Rental}},
    {"provision", "Provision a rental using a JSON request", "POST", "gpu/instances", Json},
    {"action ID ACTION",
     "Perform a rental lifecycle action",
     "POST",
     "gpu/instances/{ID}/actions/{ACTION}",
     Body::None,
     {Rental, RentalAction}},
};

constexpr Endpoint kBilling[] = {
    {"wallet", "Show wallet", "GET", "billing/wallet"},
    {"transactions", "Show transactions", "GET", "billing/transactions"},
};

constexpr Endpoint kModels[] = {
    {"list", "List model availability and limits", "GET", "models"},
    {"quote", "Validate usage and estimate cost without charging", "POST", "models/quote", Json},
};

constexpr std::string_view kDocsAliases[] = {"ai-doc"};
// The placeholder bears the name of the argument in the command words, SERVICE_ID, in place of ID:
// docs history 301 asks for ai_documents/301/history. Uploading has its own code in upload.cpp and
// joins the group as a member.
constexpr Endpoint kDocs[] = {
    {"documents SERVICE_ID",
     "Show documents",
     "GET",
     "ai_documents/{SERVICE_ID}/documents",
     Body::None,
     {DocumentService}},
    {"status SERVICE_ID",
     "Show status",
     "GET",
     "ai_documents/{SERVICE_ID}/status",
     Body::None,
     {DocumentService}},
    {"usage SERVICE_ID",
     "Show usage",
     "GET",
     "ai_documents/{SERVICE_ID}/usage",
     Body::None,
     {DocumentService}},
    {"workspaces SERVICE_ID",
     "Show workspaces",
     "GET",
     "ai_documents/{SERVICE_ID}/workspaces",
     Body::None,
     {DocumentService}},
    {"sessions SERVICE_ID",
     "Show sessions",
     "GET",
     "ai_documents/{SERVICE_ID}/sessions",
     Body::None,
     {DocumentService}},
    {"history SERVICE_ID",
     "Show history",
     "GET",
     "ai_documents/{SERVICE_ID}/history",
     Body::None,
     {DocumentService}},
    {"ask SERVICE_ID",
     "Ask a document question using a JSON request",
     "POST",
     "ai_documents/{SERVICE_ID}/ask",
     Json,
     {DocumentService}},
};

}  // namespace

// The empty name is what buildRoot tests to attach the commands to the root itself.
constinit const CatalogueGroup kTopLevelGroup{"", "", {}, kTopLevel};
// buildRoot also uses the name to look up the manual page of a group whose row there gives none,
// so renaming a group affects that lookup too.
constinit const CatalogueGroup kProjectsGroup{"projects", "Manage projects", kProjectAliases,
                                              kProjects};
constinit const CatalogueGroup kSshKeysGroup{"ssh_keys", "Manage ssh_keys", kSshKeyAliases,
                                             kSshKeys};
constinit const CatalogueGroup kServicesGroup{"services", "Manage services", kServiceAliases,
                                              kServices};
constinit const CatalogueGroup kGpuGroup{"gpu", "GPU marketplace and rentals", {}, kGpu};
constinit const CatalogueGroup kBillingGroup{"billing", "Wallet and usage ledger", {}, kBilling};
constinit const CatalogueGroup kModelsGroup{
    "models", "Managed AI availability and pricing", {}, kModels};
constinit const CatalogueGroup kDocsGroup{"docs", "AI document service", kDocsAliases, kDocs};

// The pointers lead into the constant tables above, so they stay valid for the whole run. The list
// has 34 entries, the four single endpoints first.
std::vector<const Endpoint*> allEndpoints() {
    std::vector<const Endpoint*> all{&kAccountList, &kAuthStatus, &kRequestCancel, &kRequestShow};
    // Kept by hand, in the order of the root in tree.cpp. A new group has to be added both here
    // and there; left out here, its commands would work but be absent from this list.
    for (const CatalogueGroup* g :
         {&kTopLevelGroup, &kProjectsGroup, &kSshKeysGroup, &kServicesGroup, &kGpuGroup,
          &kBillingGroup, &kModelsGroup, &kDocsGroup}) {
        for (const Endpoint& e : g->commands) {
            all.push_back(&e);
        }
    }
    return all;
}

}  // namespace tavrin::cmd
