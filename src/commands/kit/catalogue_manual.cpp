// What the manual pages of the plain API commands show beyond their help:
// examples the tests run (the ones that reach the service against the
// sandbox, from a fresh one per page), and the bodies the service expects.
//
// The examples assume what a new account has (project 1, document service
// 301) plus what the tests make first: SSH key 1, rental 7001 running,
// image request 1001 succeeded and document 501 in service 301.

#include "commands/kit/catalogue_manual.hpp"

#include <span>

namespace tavrin::cmd {

namespace {

using cli::Example;
using cli::ExampleFile;
using cli::Manual;
using cli::ManualItem;
using cli::ManualSection;

// Fills the third place of an Example row: the command reaches the service, so the tests run it
// against the sandbox. The rows with false there, and those that stop before it, are all dry runs,
// which runEndpoint answers before it asks for a client. The places after it hold the files the
// command reads and the exit status expected of it, written out only where that status is 1.
constexpr bool Service = true;

// ------------------------------------------------------------- accounts

constexpr Example kAccountsExamples[] = {
    {"List the accounts the key reaches, with their IDs.", "tavrin-ctl accounts", Service},
};
// The commands accounts, account list and auth status share the path accounts, so their rows in
// kEndpointPages differ only in the use line, and each has a manual of its own. Designated
// initializers must follow the order in which Manual declares its members, so description comes
// first, then sections, examples and seeAlso.
constexpr Manual kAccountsManual{
    .description = "The same listing as account list and auth status. An ID "
                   "from it is what account use and --account-id take.",
    .examples = kAccountsExamples,
    .seeAlso = {},
};

constexpr Example kAccountListExamples[] = {
    {"List the accounts the key reaches.", "tavrin-ctl account list", Service},
};
// Members that are not named take their defaults, so a command whose help already says enough
// needs nothing here but its examples.
constexpr Manual kAccountListManual{.examples = kAccountListExamples};

constexpr Example kAuthStatusExamples[] = {
    {"Check that the key in effect works; the answer is the list of accounts it reaches.",
     "tavrin-ctl auth status", Service},
};
// The order of the keys is told here in words only. runEndpoint does not choose a key, it just
// asks the API clients for a client, so a change to that order elsewhere has to be carried into
// this text by hand.
constexpr Manual kAuthStatusManual{
    .description = "Sends the same request as accounts with the key in effect: "
                   "TAVRIN_API_KEY, then the key saved by auth login, then TAVRIN_TOKEN.",
    .examples = kAuthStatusExamples,
};

// ------------------------------------------------------------- projects

constexpr ExampleFile kProjectMinimal[] = {{"project.json", "{\"name\": \"render-farm\"}\n"}};
// The name differs from the one in kProjectMinimal because both bodies are sent to the same
// sandbox, and a second active project with the same name would be refused with already_exists.
constexpr ExampleFile kProjectFull[] = {
    {"project-full.json",
     "{\n"
     "  \"name\": \"nightly-renders\",\n"
     "  \"description\": \"Frames rendered overnight for the studio\"\n"
     "}\n"}};

// The second example goes through a group alias. Aliases are part of the CatalogueGroup data, so
// dropping or renaming this one there breaks the example here.
constexpr Example kProjectsExamples[] = {
    {"List the projects of the account.", "tavrin-ctl projects list", Service},
    {"The alias project works as well.", "tavrin-ctl project show 1", Service},
};
constexpr Manual kProjectsManual{.examples = kProjectsExamples};

constexpr Example kProjectsListExamples[] = {
    {"List the projects, archived ones included.", "tavrin-ctl projects list", Service},
};
constexpr Manual kProjectsListManual{.examples = kProjectsListExamples};

constexpr Example kProjectsShowExamples[] = {
    {"Show project 1.", "tavrin-ctl projects show 1", Service},
};
constexpr Manual kProjectsShowManual{.examples = kProjectsShowExamples};

constexpr Example kProjectsCreateExamples[] = {
    {"Check a body locally without sending it; no key is needed.",
     "tavrin-ctl projects create --dry-run --body-file project.json", false, kProjectMinimal},
    {"Create a project with only its name, which is required (at most 100 characters).",
     "tavrin-ctl projects create --body-file project.json", Service, kProjectMinimal},
    {"Create one with a description as well (at most 1000 characters). An active project "
     "with the same name is refused with already_exists.",
     "tavrin-ctl projects create --body-file project-full.json", Service, kProjectFull},
};
// These rules are the service's. Locally, readBodyFile only checks that the file is valid JSON
// within the size limit, so a body without name, or with a member the service does not know, still
// passes a dry run.
constexpr Manual kProjectsCreateManual{
    .description = "The body is a JSON object with the members name (required) and "
                   "description; the service refuses any other member.",
    .examples = kProjectsCreateExamples,
};

constexpr ExampleFile kProjectRename[] = {{"rename.json", "{\"name\": \"render-farm-eu\"}\n"}};
constexpr ExampleFile kProjectUpdateFull[] = {
    {"update.json",
     "{\n"
     "  \"name\": \"render-farm-eu\",\n"
     "  \"description\": \"Renders in the EU region\"\n"
     "}\n"}};
// Both examples act on project 1, one after the other. After the first the name is render-farm-eu
// already, so in the second run the description is the part that gets a new value.
constexpr Example kProjectsUpdateExamples[] = {
    {"Rename project 1; members left out keep their values.",
     "tavrin-ctl projects update 1 --body-file rename.json", Service, kProjectRename},
    {"Change the name and the description at once.",
     "tavrin-ctl projects update 1 --body-file update.json", Service, kProjectUpdateFull},
};
// Because an archived project cannot change, an example that archives project 1 has no place
// before the updates on this page. The archive command can use the same project on its own page,
// which starts from a fresh sandbox.
constexpr Manual kProjectsUpdateManual{
    .description = "The body is a JSON object with name, description or both. "
                   "An archived project cannot change.",
    .examples = kProjectsUpdateExamples,
};

// The dry run has no Service mark, as nothing is sent. The real call comes last because it changes
// project 1 for whatever would follow on this page.
constexpr Example kProjectsArchiveExamples[] = {
    {"Show the request without sending it.", "tavrin-ctl projects archive 1 --dry-run"},
    {"Archive project 1. A project with a rental that is not terminated is refused with "
     "project_in_use.",
     "tavrin-ctl projects archive 1", Service},
};
constexpr Manual kProjectsArchiveManual{.examples = kProjectsArchiveExamples};

// ------------------------------------------------------------- SSH keys

constexpr ExampleFile kSshKeyBody[] = {
    {"key.json",
     "{\n"
     "  \"name\": \"desktop\",\n"
     "  \"public_key\": \"ssh-ed25519 "
     "AAAAC3NzaC1lZDI1NTE5AAAAIAwsP79WKCpa3u+2wSXBZD8KAwvicYuH7NOF82dBsa8Y alice@desktop\"\n"
     "}\n"}};

// Key 1 is not part of a new account. The tests register it before the examples run, and the
// examples that show, delete or install a key count on that ID.
constexpr Example kSshKeysExamples[] = {
    {"List the SSH keys of the account.", "tavrin-ctl ssh_keys list", Service},
    {"The alias ssh-key works as well.", "tavrin-ctl ssh-key show 1", Service},
};
constexpr Manual kSshKeysManual{.examples = kSshKeysExamples};

constexpr Example kSshKeysListExamples[] = {
    {"List the SSH keys with their fingerprints.", "tavrin-ctl ssh_keys list", Service},
};
constexpr Manual kSshKeysListManual{.examples = kSshKeysListExamples};

constexpr Example kSshKeysShowExamples[] = {
    {"Show SSH key 1.", "tavrin-ctl ssh_keys show 1", Service},
};
constexpr Manual kSshKeysShowManual{.examples = kSshKeysShowExamples};

// The same key is in both examples, and it works only because the second one is a dry run. Sent
// twice to one sandbox, it would be refused with already_exists. The limits and key types in the
// text are the service's, not checked by this program's shown body reader.
constexpr Example kSshKeysCreateExamples[] = {
    {"Register a public key. Both members are required: name (at most 100 characters) and "
     "public_key, one OpenSSH public key line as in ~/.ssh/id_ed25519.pub (types ssh-ed25519, "
     "ssh-rsa and ecdsa-sha2-nistp256, -384, -521). A key registered before is refused with "
     "already_exists.",
     "tavrin-ctl ssh_keys create --body-file key.json", Service, kSshKeyBody},
    {"Check the body locally first.", "tavrin-ctl ssh_keys create --dry-run --body-file key.json",
     false, kSshKeyBody},
};
// The link runs through the ID: kRentalFull has ssh_key_ids set to [1], which is the key the tests
// register first.
constexpr Manual kSshKeysCreateManual{
    .description = "A registered key's ID goes into the ssh_key_ids of "
                   "gpu provision, which installs it on the rental.",
    .examples = kSshKeysCreateExamples,
};

// The order is the point here: the first delete removes key 1, so the same command then gets
// not_found. The empty braces fill the place for files, since the expected exit status comes after
// it. Without the 1 the tests would expect the second delete to succeed.
constexpr Example kSshKeysDeleteExamples[] = {
    {"Remove SSH key 1.", "tavrin-ctl ssh_keys delete 1", Service},
    {"Removing it again fails: the service answers not_found, and the exit status is 1.",
     "tavrin-ctl ssh_keys delete 1", Service, {}, 1},
};
constexpr Manual kSshKeysDeleteManual{.examples = kSshKeysDeleteExamples};

// ------------------------------------------------------------- services

constexpr Example kServicesExamples[] = {
    {"List the services; each has a kind, such as ai_documents for a document service.",
     "tavrin-ctl services list", Service},
};
constexpr Manual kServicesManual{.examples = kServicesExamples};

constexpr Example kServicesListExamples[] = {
    {"List the services of the account.", "tavrin-ctl services list", Service},
};
constexpr Manual kServicesListManual{.examples = kServicesListExamples};

// Service 301 comes with a new account, so this example needs nothing prepared, unlike those that
// use rental 7001 or document 501.
constexpr Example kServicesShowExamples[] = {
    {"Show service 301, the document service of a new account.", "tavrin-ctl services show 301",
     Service},
};
constexpr Manual kServicesShowManual{
    .description = "The ID of a service of kind ai_documents is the SERVICE_ID of the "
                   "docs commands.",
    .examples = kServicesShowExamples,
};

// ------------------------------------------------------------- gpu

constexpr ExampleFile kRentalMinimal[] = {
    {"rental.json", "{\"offering_id\": \"s16-1x\", \"template_id\": \"minimal\"}\n"}};
// Every ID in this body must exist when it is sent: project 1 comes with the account and SSH key 1
// is made by the tests. The offering and template must be ones that gpu offerings and gpu
// templates list.
constexpr ExampleFile kRentalFull[] = {
    {"rental-full.json",
     "{\n"
     "  \"name\": \"trainer-1\",\n"
     "  \"offering_id\": \"s24-1x\",\n"
     "  \"template_id\": \"notebook\",\n"
     "  \"project_id\": 1,\n"
     "  \"ssh_key_ids\": [1]\n"
     "}\n"}};

// The two commands are joined with &&, so the list runs only if the offerings call succeeded, and
// the exit status of the example covers both.
constexpr Example kGpuExamples[] = {
    {"See what can be rented, then what runs.", "tavrin-ctl gpu offerings && tavrin-ctl gpu list",
     Service},
};
constexpr Manual kGpuManual{.examples = kGpuExamples};

constexpr Example kGpuTemplatesExamples[] = {
    {"List the templates; a template's id is the template_id of gpu provision.",
     "tavrin-ctl gpu templates", Service},
};
constexpr Manual kGpuTemplatesManual{.examples = kGpuTemplatesExamples};

constexpr Example kGpuOfferingsExamples[] = {
    {"List the offerings with their price per hour and how many are available; an offering's "
     "id is the offering_id of gpu provision.",
     "tavrin-ctl gpu offerings", Service},
};
constexpr Manual kGpuOfferingsManual{.examples = kGpuOfferingsExamples};

constexpr Example kGpuListExamples[] = {
    {"List the rentals with their status.", "tavrin-ctl gpu list", Service},
};
constexpr Manual kGpuListManual{.examples = kGpuListExamples};

// This works because the tests leave rental 7001 running. A rental that is still provisioning or
// booting would be refused with rental_not_ready.
constexpr Example kGpuCredentialsExamples[] = {
    {"Show the user name, password and port of the applications on rental 7001. They exist "
     "once the rental runs (rental_not_ready before).",
     "tavrin-ctl gpu credentials 7001", Service},
};
constexpr Manual kGpuCredentialsManual{.examples = kGpuCredentialsExamples};

// The states named here are the ones the other gpu texts rely on: the wait loop of gpu provision
// compares with running, and gpu action speaks of stopping and stopped. Keep the wording the same
// in all of them.
constexpr Example kGpuShowExamples[] = {
    {"Show rental 7001: its status (provisioning, booting, running, stopping, stopped, "
     "starting, restarting, terminating, terminated) and, while it runs, its SSH address.",
     "tavrin-ctl gpu show 7001", Service},
};
constexpr Manual kGpuShowManual{.examples = kGpuShowExamples};

// Only the dry run reserves nothing. The other three examples each rent, so the sandbox needs
// funds and capacity for three rentals on this page. In the last one, 150 rounds with a sleep of 2
// seconds make 300 seconds, the five minutes of the text, so change both together. The loop ends
// either by break or by running out of rounds, which is why the status is tested once more after
// it.
constexpr Example kGpuProvisionExamples[] = {
    {"Check a body locally; no key is needed and nothing is reserved.",
     "tavrin-ctl gpu provision --dry-run --body-file rental.json", false, kRentalMinimal},
    {"Rent the smallest offering with the minimal template: offering_id (from gpu offerings) "
     "and template_id (from gpu templates) are required.",
     "tavrin-ctl gpu provision --body-file rental.json", Service, kRentalMinimal},
    {"Name the rental, put it in project 1 and install SSH key 1 on it. The first hour is "
     "charged at once; without the funds the service answers insufficient_funds, without "
     "capacity capacity_unavailable.",
     "tavrin-ctl gpu provision --body-file rental-full.json", Service, kRentalFull},
    {"Rent one, keep its ID, and wait at most five minutes for it to run; the exit status "
     "is 1 if it does not.",
     "id=$(tavrin-ctl gpu provision --body-file rental.json | jq -r .id) || exit 1\n"
     "for try in $(seq 150); do\n"
     "    status=$(tavrin-ctl gpu show \"$id\" | jq -r .status)\n"
     "    [ \"$status\" = running ] && break\n"
     "    sleep 2\n"
     "done\n"
     "[ \"$status\" = running ] || { echo \"rental $id is $status\" >&2; exit 1; }\n"
     "echo \"rental $id runs\"",
     Service, kRentalMinimal},
};
// The answer to provision comes before the rental runs, hence the advice to follow it with gpu
// show. As with the other bodies, the required members and the length of name are judged by the
// service and not by a dry run.
constexpr Manual kGpuProvisionManual{
    .description = "The body is a JSON object with the members offering_id and "
                   "template_id (required), name (at most 64 characters), "
                   "project_id (an active project) and ssh_key_ids (an array of "
                   "registered key IDs); the service refuses any other member. Follow the new "
                   "rental with gpu show until it is running.",
    .examples = kGpuProvisionExamples,
};

// The items follow the use line action ID ACTION, in that order. Both words also fill slots of the
// path, so gpu action 7001 restart ends in 7001/actions/restart. runEndpoint does not compare
// ACTION with this list, so a word that is not on it is sent as well.
constexpr ManualItem kGpuActionArguments[] = {
    {"ID", "The rental, as gpu list shows it."},
    {"ACTION",
     "One of start (a stopped rental), stop and restart (a running one) "
     "and terminate (any rental not already terminating; it ends the rental and its "
     "charges). An action the rental's state does not allow is refused with invalid_state."},
};
constexpr ManualSection kGpuActionSections[] = {{"ARGUMENTS", "", kGpuActionArguments}};
// The examples walk one rental through its states, so their order matters. Stop needs a running
// rental and start a stopped one, and terminate comes last because it ends rental 7001 for good.
// The dry run before it leaves the rental as it was.
constexpr Example kGpuActionExamples[] = {
    {"Restart rental 7001, then watch it come back.",
     "tavrin-ctl gpu action 7001 restart && tavrin-ctl gpu show 7001", Service},
    {"Stop it; once it shows stopped it can be started again.",
     "tavrin-ctl gpu action 7001 stop && tavrin-ctl gpu show 7001", Service},
    {"Start it again.", "tavrin-ctl gpu action 7001 start", Service},
    {"Show the terminate request without sending it.",
     "tavrin-ctl gpu action 7001 terminate --dry-run"},
    {"Terminate the rental.", "tavrin-ctl gpu action 7001 terminate", Service},
};
// The answer shows a passing state and not the final one, so a script that needs the rental
// stopped has to ask gpu show again until it says so.
constexpr Manual kGpuActionManual{
    .description = "The service answers with the rental in its new, passing state (such as "
                   "stopping); gpu show follows it.",
    .sections = kGpuActionSections,
    .examples = kGpuActionExamples,
};

// ------------------------------------------------------------- billing

constexpr Example kBillingExamples[] = {
    {"Show the balance, then what made it.",
     "tavrin-ctl billing wallet && tavrin-ctl billing transactions", Service},
};
// A group's manual is found by groupManual through the group name, while those of its commands are
// found by endpointManual. A group example may therefore combine several commands of the group.
constexpr Manual kBillingManual{.examples = kBillingExamples};

constexpr Example kBillingWalletExamples[] = {
    {"Show the wallet's balance.", "tavrin-ctl billing wallet", Service},
};
constexpr Manual kBillingWalletManual{.examples = kBillingWalletExamples};

// Rows without files or an expected failure can end at the Service mark, as here.
constexpr Example kBillingTransactionsExamples[] = {
    {"Show every charge, refund and credit of the account.", "tavrin-ctl billing transactions",
     Service},
};
constexpr Manual kBillingTransactionsManual{.examples = kBillingTransactionsExamples};

// ------------------------------------------------------------- models

constexpr ExampleFile kQuoteMinimal[] = {
    {"quote.json", "{\"model_id\": \"text-small\", \"input\": \"Summarise the meeting notes\"}\n"}};
// The sides of 512 lie inside the range of 16 to 1024 that the example text gives. The nested
// image object belongs to an image model, so model_id has to stay one of that kind.
constexpr ExampleFile kQuoteFull[] = {
    {"quote-image.json",
     "{\n"
     "  \"model_id\": \"image-square\",\n"
     "  \"input\": \"a lighthouse at dusk\",\n"
     "  \"image\": {\"width\": 512, \"height\": 512}\n"
     "}\n"}};

// The file is written for the whole command line, although only the second command reads it.
constexpr Example kModelsExamples[] = {
    {"List the models, then price a request.",
     "tavrin-ctl models list && tavrin-ctl models quote --body-file quote.json", Service,
     kQuoteMinimal},
};
constexpr Manual kModelsManual{.examples = kModelsExamples};

constexpr Example kModelsListExamples[] = {
    {"List the models with their kind, price and unit; a model's id is the model_id of "
     "requests submit and the --model of requests transcribe.",
     "tavrin-ctl models list", Service},
};
constexpr Manual kModelsListManual{.examples = kModelsListExamples};

// All three examples can use the same sandbox in any order, since a quote charges nothing and
// creates nothing that a later one depends on.
constexpr Example kModelsQuoteExamples[] = {
    {"Price a text request: model_id and input are required.",
     "tavrin-ctl models quote --body-file quote.json", Service, kQuoteMinimal},
    {"Price an image of a given size (16 to 1024 pixels a side).",
     "tavrin-ctl models quote --body-file quote-image.json", Service, kQuoteFull},
    {"Check the body locally only.", "tavrin-ctl models quote --dry-run --body-file quote.json",
     false, kQuoteMinimal},
};
// The members are not repeated here because quote and requests submit take the same body. A change
// to that body is described on the page named here, which must exist under that name.
constexpr Manual kModelsQuoteManual{
    .description = "The body is the one requests submit sends; see "
                   "tavrin-ctl-requests-submit(1) for its members. Nothing is charged.",
    .examples = kModelsQuoteExamples,
};

// ------------------------------------------------------------- docs

constexpr ExampleFile kAskMinimal[] = {
    {"question.json", "{\"question\": \"How many vacation days do new staff get?\"}\n"}};
// The value 1 for session_id is the session that the first example of docs ask is expected to
// open, so this body only fits a page where a question without session_id was asked before.
constexpr ExampleFile kAskFull[] = {
    {"follow-up.json",
     "{\n"
     "  \"question\": \"Who approves vacation requests?\",\n"
     "  \"session_id\": 1\n"
     "}\n"}};

constexpr Example kDocsExamples[] = {
    {"See what document service 301 holds, then ask it.",
     "tavrin-ctl docs documents 301 && tavrin-ctl docs ask 301 --body-file question.json", Service,
     kAskMinimal},
    {"The alias ai-doc works as well.", "tavrin-ctl ai-doc status 301", Service},
};
// What SERVICE_ID means is explained once, on the group's page, which is why the manuals of the
// six commands that only read a document service carry no description of their own.
constexpr Manual kDocsManual{
    .description = "SERVICE_ID is a service of kind ai_documents (see services list); "
                   "another service is refused with not_a_document_service.",
    .examples = kDocsExamples,
};

constexpr Example kDocsDocumentsExamples[] = {
    {"List the documents of service 301.", "tavrin-ctl docs documents 301", Service},
};
constexpr Example kDocsStatusExamples[] = {
    {"Show the state of service 301.", "tavrin-ctl docs status 301", Service},
};
constexpr Example kDocsUsageExamples[] = {
    {"Show what service 301 has used.", "tavrin-ctl docs usage 301", Service},
};
constexpr Example kDocsWorkspacesExamples[] = {
    {"List the workspaces of service 301.", "tavrin-ctl docs workspaces 301", Service},
};
// The ID shown by this listing is the value that goes into session_id, as in kAskFull.
constexpr Example kDocsSessionsExamples[] = {
    {"List the question sessions of service 301; a session's ID continues a conversation "
     "through the session_id of docs ask.",
     "tavrin-ctl docs sessions 301", Service},
};
constexpr Example kDocsHistoryExamples[] = {
    {"List the questions asked of service 301 with their answers.", "tavrin-ctl docs history 301",
     Service},
};
constexpr Manual kDocsDocumentsManual{.examples = kDocsDocumentsExamples};
constexpr Manual kDocsStatusManual{.examples = kDocsStatusExamples};
constexpr Manual kDocsUsageManual{.examples = kDocsUsageExamples};
constexpr Manual kDocsWorkspacesManual{.examples = kDocsWorkspacesExamples};
constexpr Manual kDocsSessionsManual{.examples = kDocsSessionsExamples};
constexpr Manual kDocsHistoryManual{.examples = kDocsHistoryExamples};

constexpr Example kDocsAskExamples[] = {
    {"Ask a question about the uploaded documents: question (at most 2000 characters) is "
     "required. The answer names a new session_id.",
     "tavrin-ctl docs ask 301 --body-file question.json", Service, kAskMinimal},
    {"Ask a follow-up in the same session.", "tavrin-ctl docs ask 301 --body-file follow-up.json",
     Service, kAskFull},
    {"Check a body locally only.", "tavrin-ctl docs ask 301 --dry-run --body-file question.json",
     false, kAskMinimal},
};
constexpr Manual kDocsAskManual{
    .description = "The body is a JSON object with the members question (required) and "
                   "session_id (a session of this service, from an earlier answer). A "
                   "service without documents answers no_documents; upload one first with "
                   "docs upload.",
    .examples = kDocsAskExamples,
};

// ------------------------------------------------------------- requests

constexpr ExampleFile kHaiku[] = {
    {"haiku.json", "{\"model_id\": \"text-small\", \"input\": \"Write a haiku about tides\"}\n"}};
// The first example takes the ID from the submit answer with jq and cancels that request, so it
// needs no fixed number. The dry run may name 1002 whether or not it exists, because nothing is
// sent. Request 1001 has already succeeded when the tests start, so canceling it must fail, and
// the last value expects exit status 1.
constexpr Example kRequestsCancelExamples[] = {
    {"Submit a request and cancel it while it is still queued; its reservation is refunded.",
     "id=$(tavrin-ctl requests submit --body-file haiku.json --idempotency-key haiku-0001 |\n"
     "    jq -r .id) &&\n"
     "tavrin-ctl requests cancel \"$id\"",
     Service, kHaiku},
    {"Show the cancel request without sending it.", "tavrin-ctl requests cancel 1002 --dry-run"},
    {"A request that has left the queue cannot be canceled (not_cancelable); the exit status is 1.",
     "tavrin-ctl requests cancel 1001", Service, {}, 1},
};
constexpr Manual kRequestsCancelManual{.examples = kRequestsCancelExamples};

// The example shows a request in its succeeded state, since the tests wait for 1001 to get there
// first.
constexpr Example kRequestsShowExamples[] = {
    {"Show request 1001: its state (queued, running, succeeded, failed or canceled), its "
     "result and its cost.",
     "tavrin-ctl requests show 1001", Service},
};
constexpr Manual kRequestsShowManual{.examples = kRequestsShowExamples};

// One row of the lookup by command. Neither text is enough alone: list stands in six rows, and the
// path projects belongs to both list and create. The path is the pattern with its slots, such as
// projects/{ID}, not a path with an ID filled in.
struct Page {
    std::string_view use;
    std::string_view path;
    const Manual* manual;
};

// Keyed by use line and path: together they name one plain command.
constexpr Page kEndpointPages[] = {
    {"accounts", "accounts", &kAccountsManual},
    {"list", "accounts", &kAccountListManual},
    {"status", "accounts", &kAuthStatusManual},
    {"list", "projects", &kProjectsListManual},
    {"show ID", "projects/{ID}", &kProjectsShowManual},
    {"create", "projects", &kProjectsCreateManual},
    {"update ID", "projects/{ID}", &kProjectsUpdateManual},
    {"archive ID", "projects/{ID}", &kProjectsArchiveManual},
    {"list", "ssh_keys", &kSshKeysListManual},
    {"show ID", "ssh_keys/{ID}", &kSshKeysShowManual},
    {"create", "ssh_keys", &kSshKeysCreateManual},
    {"delete ID", "ssh_keys/{ID}", &kSshKeysDeleteManual},
    {"list", "services", &kServicesListManual},
    {"show ID", "services/{ID}", &kServicesShowManual},
    {"templates", "gpu/templates", &kGpuTemplatesManual},
    {"offerings", "gpu/offerings", &kGpuOfferingsManual},
    {"list", "gpu/instances", &kGpuListManual},
    {"credentials ID", "gpu/instances/{ID}/runtime_credentials", &kGpuCredentialsManual},
    {"show ID", "gpu/instances/{ID}", &kGpuShowManual},
    {"provision", "gpu/instances", &kGpuProvisionManual},
    {"action ID ACTION", "gpu/instances/{ID}/actions/{ACTION}", &kGpuActionManual},
    {"wallet", "billing/wallet", &kBillingWalletManual},
    {"transactions", "billing/transactions", &kBillingTransactionsManual},
    {"list", "models", &kModelsListManual},
    {"quote", "models/quote", &kModelsQuoteManual},
    {"documents SERVICE_ID", "ai_documents/{SERVICE_ID}/documents", &kDocsDocumentsManual},
    {"status SERVICE_ID", "ai_documents/{SERVICE_ID}/status", &kDocsStatusManual},
    {"usage SERVICE_ID", "ai_documents/{SERVICE_ID}/usage", &kDocsUsageManual},
    {"workspaces SERVICE_ID", "ai_documents/{SERVICE_ID}/workspaces", &kDocsWorkspacesManual},
    {"sessions SERVICE_ID", "ai_documents/{SERVICE_ID}/sessions", &kDocsSessionsManual},
    {"history SERVICE_ID", "ai_documents/{SERVICE_ID}/history", &kDocsHistoryManual},
    {"ask SERVICE_ID", "ai_documents/{SERVICE_ID}/ask", &kDocsAskManual},
    {"cancel ID", "managed_requests/{ID}/cancel", &kRequestsCancelManual},
    {"show ID", "managed_requests/{ID}", &kRequestsShowManual},
};

// One row of the lookup by group. The name is the group's own, not an alias, so ssh_keys finds a
// page and ssh-key does not.
struct GroupPage {
    std::string_view name;
    const Manual* manual;
};

constexpr GroupPage kGroupPages[] = {
    {"projects", &kProjectsManual}, {"ssh_keys", &kSshKeysManual}, {"services", &kServicesManual},
    {"gpu", &kGpuManual},           {"billing", &kBillingManual},  {"models", &kModelsManual},
    {"docs", &kDocsManual},
};

}  // namespace

// Compares the texts exactly and returns the first match. For show ID with gpu/instances/{ID} it
// passes the show rows of projects, ssh_keys and services, whose paths differ, and returns
// kGpuShowManual. The manuals are constants that live as long as the program, so the caller must
// not free them.
const cli::Manual* endpointManual(const Endpoint& endpoint) {
    for (const Page& page : kEndpointPages) {
        if (page.use == endpoint.use && page.path == endpoint.path) {
            return page.manual;
        }
    }
    // A changed use line or path that is not copied into kEndpointPages ends here without an
    // error, and the command loses its manual text.
    return nullptr;
}

// Groups without a row, such as requests, get null, so callers have to allow for it.
const cli::Manual* groupManual(std::string_view group) {
    for (const GroupPage& page : kGroupPages) {
        if (page.name == group) {
            return page.manual;
        }
    }
    return nullptr;
}

}  // namespace tavrin::cmd
