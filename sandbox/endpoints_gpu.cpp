// The GPU marketplace and rentals.

#include <map>

#include "media.hpp"

#include "endpoints.hpp"

namespace sandbox {

Value offeringView(const World::State& s, const Offering& o) {
    Value v = Value::object();
    v.set("id", std::string(o.id));
    v.set("name", std::string(o.name));
    v.set("gpu_count", o.gpus);
    v.set("gpu_memory_gb", o.vramGb);
    v.set("vcpus", o.vcpus);
    v.set("memory_gb", o.memoryGb);
    v.set("hourly_price", money(o.hourlyCents));
    v.set("currency", std::string(kCurrency));
    // at() throws for an offering without a capacity entry, so the table must cover all offerings
    // shown. The subscript operator would insert a missing entry, which the const state does not
    // allow.
    v.set("available", s.capacity.at(o.id));
    return v;
}

Value templateView(const Template& t) {
    Value v = Value::object();
    v.set("id", std::string(t.id));
    v.set("name", std::string(t.name));
    v.set("image", std::string(t.image));
    v.set("description", std::string(t.description));
    return v;
}

// Rents a GPU in two stages: everything that can refuse the request comes first, then the ID, the
// capacity and the charge are taken together. A new check belongs before the ID is drawn, so that
// a refusal has nothing to undo.
Expected<Reply> provision(Ctx& c) {
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known =
            onlyMembers(*body, {"name", "offering_id", "template_id", "project_id", "ssh_key_ids"});
        !known) {
        return std::unexpected(known.error());
    }
    auto offeringId = reqString(*body, "offering_id", 64);
    if (!offeringId) return std::unexpected(offeringId.error());
    // This pointer into the offering table ends up in the rental, which later reads its price
    // through it for a refund.
    const Offering* offering = nullptr;
    for (const Offering& o : kOfferings) {
        if (o.id == *offeringId) offering = &o;
    }
    if (offering == nullptr) return invalid("offering_id", "offering_id names no offering");
    auto templateId = reqString(*body, "template_id", 64);
    if (!templateId) return std::unexpected(templateId.error());
    const Template* tmpl = nullptr;
    for (const Template& t : kTemplates) {
        if (t.id == *templateId) tmpl = &t;
    }
    if (tmpl == nullptr) return invalid("template_id", "template_id names no template");
    auto name = optString(*body, "name", 64);
    if (!name) return std::unexpected(name.error());
    auto projectId = optInteger(*body, "project_id", 1, INT64_MAX);
    if (!projectId) return std::unexpected(projectId.error());
    // The project is optional. An archived one is answered like an unknown one.
    if (*projectId) {
        const Project* p = byId(c.account.projects, std::to_string(**projectId));
        if (p == nullptr || p->archived) {
            return invalid("project_id", "project_id names no active project");
        }
    }
    std::vector<std::int64_t> keyIds;
    // A missing or null member means no keys. One bad entry refuses the whole request.
    if (const Value* keys = body->find("ssh_key_ids"); keys != nullptr && !keys->isNull()) {
        if (!keys->isArray()) return invalid("ssh_key_ids", "ssh_key_ids must be an array");
        for (const Value& k : keys->items()) {
            const auto id = k.integer();
            // The integer test comes first, since *id may not be read when the value is no
            // integer. Both failures give the same message.
            if (!id || byId(c.account.sshKeys, std::to_string(*id)) == nullptr) {
                return invalid("ssh_key_ids", "ssh_key_ids names an unknown SSH key");
            }
            keyIds.push_back(*id);
        }
    }
    if (c.s.capacity[offering->id] <= 0) {
        return error(409, "capacity_unavailable", "no capacity left for this offering");
    }
    // A balance equal to the price is enough. For an offering at 250 cents, 250 passes and 249 is
    // refused.
    if (c.account.balance < offering->hourlyCents) {
        return error(402, "insufficient_funds", "the wallet cannot cover the first hour");
    }
    // Drawn before any state changes, so a failure here costs no ID, capacity or money.
    auto password = randomHex(12);
    if (!password) return error(500, "internal_error", password.error());
    Rental r;
    r.id = c.s.next(World::State::RentalId);
    // The default name uses the new ID, as in "rental-7", so the ID must be assigned first. An
    // empty name that was sent is kept as it is.
    r.name = name->value_or("rental-" + std::to_string(r.id));
    r.offering = offering;
    r.tmpl = tmpl;
    r.projectId = *projectId;
    r.sshKeyIds = std::move(keyIds);
    r.status = "provisioning";
    r.password = *password;
    r.createdAt = now();
    c.s.time(r.movedAt, r.takes);
    c.s.capacity[offering->id]--;
    c.s.post(c.account, "charge", -offering->hourlyCents,
             "GPU rental " + std::to_string(r.id) + ", first hour", "gpu_instance", r.id);
    // Takes the ID of the newest ledger entry, which has to be the charge just posted. No other
    // posting may come between the two lines.
    r.chargeEntry = c.account.ledger.back().id;
    // r is moved from here, so the reply reads the stored rental instead.
    c.account.rentals.push_back(std::move(r));
    return ok(201, rentalView(c.account.rentals.back()));
}

Expected<Reply> showRental(Ctx& c) {
    Rental* r = byId(c.account.rentals, c.params[0]);
    if (r == nullptr) return notFound("rental");
    // observe may change the rental, so it has to run before the view is built for the reply to
    // show the result.
    c.s.observe(*r);
    return ok(200, rentalView(*r));
}

// Termination is handled apart because it is allowed from any status but two. The other actions
// each need one exact status, looked up in the table.
Expected<Reply> rentalAction(Ctx& c) {
    Rental* r = byId(c.account.rentals, c.params[0]);
    if (r == nullptr) return notFound("rental");
    const std::string& action = c.params[1];
    // Maps an action to the status it needs and the status it sets: "stop" needs "running" and
    // sets "stopping".
    static const std::map<std::string, std::pair<std::string, std::string>> moves = {
        {"start", {"stopped", "starting"}},
        {"stop", {"running", "stopping"}},
        {"restart", {"running", "restarting"}},
    };
    if (action == "terminate") {
        // This also keeps the refund below from being paid twice, since the first termination sets
        // "terminating".
        if (r->status == "terminated" || r->status == "terminating") {
            return error(409, "invalid_state", "the rental is already " + r->status);
        }
        // Nothing ran yet: the first hour goes back to the wallet.
        if (!r->everRan) {
            // The amount is positive and equals what provision charged: -250 cents there is
            // matched by +250 here.
            c.s.post(c.account, "refund", r->offering->hourlyCents,
                     "GPU rental " + std::to_string(r->id) + " ended before it ran", "gpu_instance",
                     r->id);
        }
        r->status = "terminating";
        c.s.time(r->movedAt, r->takes);
        // 202, not 200: the rental has only entered the transitional status, not finished it.
        return ok(202, rentalView(*r));
    }
    const auto move = moves.find(action);
    if (move == moves.end()) {
        return invalid("action", "action must be start, stop, restart or terminate");
    }
    // Transitional statuses match no entry, so a rental that is still "stopping" can be neither
    // started nor restarted.
    if (r->status != move->second.first) {
        return error(409, "invalid_state",
                     action + " needs a " + move->second.first + " rental; it is " + r->status);
    }
    r->status = move->second.second;
    c.s.time(r->movedAt, r->takes);
    return ok(202, rentalView(*r));
}

Expected<Reply> rentalCredentials(Ctx& c) {
    Rental* r = byId(c.account.rentals, c.params[0]);
    if (r == nullptr) return notFound("rental");
    if (!rentalReady(*r)) {
        return error(409, "rental_not_ready", "credentials exist once the rental runs");
    }
    Value v = Value::object();
    v.set("rental_id", r->id);
    // The user name and port are the same for all rentals. The password is the one provision
    // stored, so asking again does not change it.
    v.set("username", "sandbox");
    v.set("password", r->password);
    v.set("application_port", 8888);
    return ok(200, v);
}

}  // namespace sandbox
