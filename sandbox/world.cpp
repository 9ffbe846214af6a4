/*
 * Answers decoded API calls against in-memory accounts: it checks the bearer key, picks the
 * account and runs the first table row that fits both path and method. A handler gets the state,
 * the account, the call and the wildcard segments in a Ctx, and returns a reply or an error, which
 * handle turns into the common JSON error record. One mutex covers a whole call, the operations
 * listing and the switch to real time, so none of them sees another's work half done.
 */
#include "world.hpp"

#include <functional>
#include <set>
#include <string_view>

#include "endpoints.hpp"

namespace sandbox {

Reply errorReply(int status, std::string_view code, std::string_view message,
                 std::string_view field) {
    Value detail = Value::object();
    detail.set("code", std::string(code));
    detail.set("message", std::string(message));
    if (!field.empty()) {
        detail.set("field", std::string(field));
    }
    Value record = Value::object();
    record.set("error", std::move(detail));
    // The initialisers go by position. Headers, account and createdOperation stay empty here;
    // handle fills in the account once a route has run.
    return Reply{status, json::dump(record), "application/json", {}, {}, {}};
}

namespace {

// ------------------------------------------------------------- the table

struct Route {
    std::string_view method;
    std::vector<std::string_view> pattern;  // "*" takes one segment
    // An error returned from here goes through errorReply in handle, so a handler need not build
    // the record itself.
    std::function<Expected<Reply>(Ctx&)> run;
};

// Built on the first call and then kept. Rows are tried from the top, so a wildcard row must stand
// below any literal row of the same length and method that it would also match.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"GET",
         {"accounts"},
         [](Ctx& c) -> Expected<Reply> { return list(c.s.accounts, accountView); }},
        {"GET",
         {"projects"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.projects, projectView); }},
        {"POST", {"projects"}, createProject},
        {"GET",
         {"projects", "*"},
         [](Ctx& c) -> Expected<Reply> {
             const Project* p = byId(c.account.projects, c.params[0]);
             if (p == nullptr) return notFound("project");
             return ok(200, projectView(*p));
         }},
        {"PATCH", {"projects", "*"}, updateProject},
        {"DELETE", {"projects", "*"}, archiveProject},
        {"GET",
         {"ssh_keys"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.sshKeys, keyView); }},
        {"POST", {"ssh_keys"}, createKey},
        {"GET",
         {"ssh_keys", "*"},
         [](Ctx& c) -> Expected<Reply> {
             const SshKey* k = byId(c.account.sshKeys, c.params[0]);
             if (k == nullptr) return notFound("SSH key");
             return ok(200, keyView(*k));
         }},
        {"DELETE", {"ssh_keys", "*"}, deleteKey},
        {"GET",
         {"services"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.services, serviceView); }},
        {"GET",
         {"services", "*"},
         [](Ctx& c) -> Expected<Reply> {
             const Service* s = byId(c.account.services, c.params[0]);
             if (s == nullptr) return notFound("service");
             return ok(200, serviceView(*s));
         }},
        {"GET",
         {"gpu", "templates"},
         [](Ctx&) -> Expected<Reply> {
             Value out = Value::array();
             for (const Template& t : kTemplates) out.push(templateView(t));
             return ok(200, out);
         }},
        {"GET",
         {"gpu", "offerings"},
         [](Ctx& c) -> Expected<Reply> {
             Value out = Value::array();
             for (const Offering& o : kOfferings) out.push(offeringView(c.s, o));
             return ok(200, out);
         }},
        {"GET",
         {"gpu", "instances"},
         [](Ctx& c) -> Expected<Reply> {
             // Listing counts as a read of each rental. Without this step first, the list would
             // show states as the last read left them.
             for (Rental& r : c.account.rentals) c.s.observe(r);
             return list(c.account.rentals, rentalView);
         }},
        {"POST", {"gpu", "instances"}, provision},
        {"GET", {"gpu", "instances", "*"}, showRental},
        {"GET", {"gpu", "instances", "*", "runtime_credentials"}, rentalCredentials},
        {"POST", {"gpu", "instances", "*", "actions", "*"}, rentalAction},
        {"GET",
         {"billing", "wallet"},
         [](Ctx& c) -> Expected<Reply> {
             Value v = Value::object();
             v.set("account_id", c.account.id);
             v.set("balance", money(c.account.balance));
             v.set("currency", std::string(kCurrency));
             return ok(200, v);
         }},
        {"GET",
         {"billing", "transactions"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.ledger, ledgerView); }},
        {"GET",
         {"models"},
         [](Ctx&) -> Expected<Reply> {
             Value out = Value::array();
             for (const Model& m : kModels) out.push(modelView(m));
             return ok(200, out);
         }},
        {"POST", {"models", "quote"}, quote},
        {"GET",
         {"managed_requests"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.operations, operationView); }},
        {"POST", {"managed_requests"}, submit},
        {"GET", {"managed_requests", "*"}, showOperation},
        {"POST", {"managed_requests", "*", "cancel"}, cancelOperation},
        {"GET", {"managed_requests", "*", "artifact"}, artifact},
        {"POST", {"ai_documents", "*", "ask"}, ask},
        {"POST", {"ai_documents", "*", "upload"}, upload},
        {"GET",
         {"ai_documents", "*", "*"},
         [](Ctx& c) -> Expected<Reply> {
             // The pattern takes any third segment, so the name is checked here. GET
             // "ai_documents/5/status" goes on to documentQuery, while GET "ai_documents/5/ask"
             // passes over the POST row, lands here and is not found. A new query must be added to
             // this set.
             static const std::set<std::string> queries = {"documents",  "status",   "usage",
                                                           "workspaces", "sessions", "history"};
             if (!queries.contains(c.params[1])) return notFound("document query");
             return documentQuery(c);
         }},
    };
    return table;
}

// Empty pieces are kept, so there is one more segment than there are slashes: "gpu/instances/7"
// gives three, an empty path gives one empty segment, and "projects/" gives "projects" and an
// empty one.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // With no further slash, npos - start is a huge count, which substr cuts down to what is
        // left. After a trailing slash start equals the size, and substr gives an empty view.
        out.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

World::World(std::string apiKey) : state_(std::make_unique<State>(std::move(apiKey))) {}
// Defaulted here because the header only declares State, and unique_ptr needs the complete type to
// delete it.
World::~World() = default;

void World::takeRealTime(double minSeconds, double maxSeconds, std::uint64_t seed) {
    // The bounds and the seed change under one lock, so no call can draw with new bounds from the
    // old sequence.
    std::lock_guard lock(mutex_);
    state_->timing = std::pair{minSeconds, maxSeconds};
    state_->random.seed(seed);
}

// Lists account by account, in stored order; with no operations the array is present but empty.
std::string World::operationsJson() {
    std::lock_guard lock(mutex_);
    Value all = Value::array();
    for (Account& a : state_->accounts) {
        for (Operation& o : a.operations) {
            // In real time a state moves with the clock, not with reads:
            // bring it up to date as a read would. Without a clock, looking
            // here must not move anything.
            if (state_->timing) state_->observe(a, o);
            Value v = Value::object();
            v.set("id", o.id);
            v.set("account_id", a.id);
            v.set("idempotency_key", o.idempotencyKey);
            v.set("model_id", std::string(o.model->id));
            v.set("state", o.state);
            v.set("created_at", isoTime(o.createdAt));
            all.push(std::move(v));
        }
    }
    Value out = Value::object();
    out.set("operations", std::move(all));
    return json::dump(out);
}

Reply World::handle(const Call& call) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    // The scheme is case-insensitive; the key is compared exactly.
    const std::string_view auth = call.authorization;
    // "Bearer " is seven characters, so "bearer k1" leaves "k1" to compare, and a second space
    // would count as part of the key. The length is tested first because substr(7) throws on a
    // shorter string.
    if (auth.size() < 7 || lower(auth.substr(0, 7)) != "bearer " || auth.substr(7) != s.apiKey) {
        return errorReply(401, "unauthorized", "missing or unknown API key");
    }
    // A call that names no account acts in the first one, so the list of accounts must not be
    // empty.
    Account* account = &s.accounts.front();
    if (call.accountId) {
        account = nullptr;
        for (Account& a : s.accounts) {
            // Compared as decimal text: "01" does not find account 1, and a value that is no
            // number needs no parsing, as it matches nothing and ends in the 403.
            if (std::to_string(a.id) == *call.accountId) account = &a;
        }
        if (account == nullptr) {
            return errorReply(403, "account_not_accessible",
                              "this API key has no access to that account");
        }
    }

    const std::vector<std::string> parts = segments(call.path);
    bool pathKnown = false;
    for (const Route& route : routes()) {
        if (route.pattern.size() != parts.size()) continue;
        std::vector<std::string> params;
        bool match = true;
        for (std::size_t i = 0; i < parts.size() && match; ++i) {
            if (route.pattern[i] == "*") {
                // Collected in path order: "gpu/instances/7/actions/stop" gives "7" as params[0]
                // and "stop" as params[1].
                params.push_back(parts[i]);
            } else {
                match = route.pattern[i] == parts[i];
            }
        }
        if (!match) continue;
        // The search goes on, since a later row may take this path with the call's method: DELETE
        // "projects/3" first passes the GET and PATCH rows. If none does, pathKnown makes the
        // answer 405 instead of 404.
        if (route.method != call.method) {
            pathKnown = true;
            continue;
        }
        Ctx ctx{s, *account, call, std::move(params)};
        auto reply = route.run(ctx);
        Reply out = reply ? std::move(*reply)
                          : errorReply(reply.error().status, reply.error().code,
                                       reply.error().message, reply.error().field);
        // Set for a handler's error as well as its success; replies sent before a route runs carry
        // no account.
        out.account = account->id;
        return out;
    }
    if (pathKnown) {
        return errorReply(405, "method_not_allowed", "this path does not take " + call.method);
    }
    return errorReply(404, "not_found", "no such endpoint");
}

}  // namespace sandbox
