/*
 * Holds the sandbox's simulated world: it seeds the accounts, moves rentals and operations through
 * their states, and turns records into the values that are sent out. Nothing here runs in the
 * background; a state advances when one of the observe methods is called on the record, by one
 * step per call without timing, or by elapsed time with it. An operation that ends goes through
 * finish, which builds its result or refunds it. Money moves through post, so an account's balance
 * and its ledger stay in step.
 */
#include <cstdio>
#include <map>

#include "media.hpp"
#include "records.hpp"

namespace sandbox {

namespace {

// Documentation addresses: the walk-through only prints the SSH
// arguments, nothing ever connects to them.
std::string rentalIp(const Rental& r) { return "203.0.113." + std::to_string(10 + r.id % 200); }

}  // namespace

// Each offering starts with 4 free units, or 1 when it has 8 GPUs. The two accounts differ widely
// in opening credit, 25000 cents against 50, so one of them runs short quickly.
World::State::State(std::string key) : apiKey(std::move(key)) {
    for (const Offering& o : kOfferings) {
        capacity[o.id] = o.gpus == 8 ? 1 : 4;
    }
    seed(4101, "Sandbox Research", 25000);
    seed(4102, "Sandbox Studio", 50);
}

// The opening credit is posted like any other entry, so the ledger explains the balance from its
// first cent. The account is moved into the list last, once it is complete.
void World::State::seed(std::int64_t id, std::string name, std::int64_t openingCents) {
    Account a;
    a.id = id;
    a.name = std::move(name);
    const std::int64_t t = now();
    a.projects.push_back(
        Project{next(ProjectId), "Default project", "Created with the account", false, t});
    a.services.push_back(
        Service{next(ServiceId), "Document assistant", "ai_documents", t, {}, {}, {}});
    a.services.push_back(
        Service{next(ServiceId), "Inference endpoint", "inference", t, {}, {}, {}});
    post(a, "credit", openingCents, "Opening sandbox credit", "", 0);
    accounts.push_back(std::move(a));
}

// The balance changes before the entry is built, because the entry records the balance after it:
// 50 cents posted to an empty account gives an entry with 50 and 50. An empty refType means the
// entry refers to nothing, and ledgerView then shows a null reference.
void World::State::post(Account& a, std::string type, std::int64_t cents, std::string description,
                        std::string refType, std::int64_t refId) {
    a.balance += cents;
    a.ledger.push_back(LedgerEntry{next(Ledger), std::move(type), cents, a.balance,
                                   std::move(description), std::move(refType), refId, now()});
}

Value accountView(const Account& a) {
    Value v = Value::object();
    v.set("id", a.id);
    v.set("name", a.name);
    v.set("currency", std::string(kCurrency));
    v.set("role", "owner");
    return v;
}

Value projectView(const Project& p) {
    Value v = Value::object();
    v.set("id", p.id);
    v.set("name", p.name);
    v.set("description", p.description);
    v.set("status", p.archived ? "archived" : "active");
    v.set("created_at", isoTime(p.createdAt));
    return v;
}

Value keyView(const SshKey& k) {
    Value v = Value::object();
    v.set("id", k.id);
    v.set("name", k.name);
    v.set("fingerprint", k.fingerprint);
    v.set("public_key", k.publicKey);
    v.set("created_at", isoTime(k.createdAt));
    return v;
}

Value serviceView(const Service& s) {
    Value v = Value::object();
    v.set("id", s.id);
    v.set("name", s.name);
    v.set("kind", s.kind);
    v.set("status", "active");
    v.set("created_at", isoTime(s.createdAt));
    return v;
}

bool rentalReady(const Rental& r) { return r.status == "running"; }

// Follows the offering and template pointers unchecked, so both must be set. Address, port and
// user are null unless the rental is running, and follow from the id, so they stay the same across
// a stop and start; id 7 gets port 2207, and ids 100 apart share a port.
Value rentalView(const Rental& r) {
    Value v = Value::object();
    v.set("id", r.id);
    v.set("name", r.name);
    v.set("status", r.status);
    v.set("offering_id", std::string(r.offering->id));
    v.set("template_id", std::string(r.tmpl->id));
    v.set("project_id", optionalId(r.projectId));
    Value keys = Value::array();
    for (std::int64_t k : r.sshKeyIds) keys.push(k);
    v.set("ssh_key_ids", std::move(keys));
    v.set("hourly_price", money(r.offering->hourlyCents));
    v.set("currency", std::string(kCurrency));
    const bool reachable = r.status == "running";
    v.set("ip", reachable ? Value(rentalIp(r)) : Value(nullptr));
    v.set("ssh_port", reachable ? Value(2200 + r.id % 100) : Value(nullptr));
    v.set("ssh_user", reachable ? Value("sandbox") : Value(nullptr));
    v.set("created_at", isoTime(r.createdAt));
    return v;
}

Value operationView(const Operation& o) {
    Value v = Value::object();
    v.set("id", o.id);
    v.set("object", "managed_request");
    v.set("model_id", std::string(o.model->id));
    v.set("kind", std::string(kindName(o.model->kind)));
    v.set("state", o.state);
    v.set("error", o.error.empty() ? Value(nullptr) : Value(o.error));
    v.set("project_id", optionalId(o.projectId));
    Value cost = Value::object();
    cost.set("reserved", money(o.reserved));
    // The reserved amount counts as charged only on success. Until then, and after a failure, this
    // is 0 while reserved keeps its original figure.
    cost.set("charged", money(o.state == "succeeded" ? o.reserved : 0));
    cost.set("refunded", money(o.refunded));
    cost.set("currency", std::string(kCurrency));
    v.set("cost", std::move(cost));
    v.set("result", o.result);
    v.set("created_at", isoTime(o.createdAt));
    v.set("updated_at", isoTime(o.updatedAt));
    return v;
}

Value documentView(const Service& s, const Document& d) {
    Value v = Value::object();
    v.set("id", d.id);
    v.set("service_id", s.id);
    v.set("filename", d.filename);
    v.set("bytes", static_cast<std::uint64_t>(d.bytes));
    v.set("sha256", d.sha256);
    v.set("status", "indexed");
    v.set("uploaded_at", isoTime(d.uploadedAt));
    return v;
}

Value ledgerView(const LedgerEntry& e) {
    Value v = Value::object();
    v.set("id", e.id);
    v.set("type", e.type);
    v.set("amount", money(e.cents));
    v.set("currency", std::string(kCurrency));
    v.set("balance_after", money(e.balanceAfter));
    v.set("description", e.description);
    if (e.refType.empty()) {
        v.set("reference", nullptr);
    } else {
        Value ref = Value::object();
        ref.set("type", e.refType);
        ref.set("id", e.refId);
        v.set("reference", std::move(ref));
    }
    v.set("created_at", isoTime(e.at));
    return v;
}

// Seconds on the steady clock, so a change of the system time can't speed up or hold back a
// transition.
double World::State::clock() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Without timing both values stay as they were and no random number is drawn. With it, each call
// draws from the shared generator, so the order of calls decides which record gets which duration.
void World::State::time(double& at, double& takes) {
    if (!timing) return;
    at = clock();
    takes = std::uniform_real_distribution<double>(timing->first, timing->second)(random);
}

// Takes at most one step per call, even when the time for several has passed. States missing from
// the table, such as running and stopped, stay put.
void World::State::observe(Rental& r) {
    static const std::map<std::string, std::string> step = {
        {"provisioning", "booting"}, {"booting", "running"},  {"starting", "running"},
        {"restarting", "running"},   {"stopping", "stopped"}, {"terminating", "terminated"},
    };
    const auto it = step.find(r.status);
    if (it == step.end()) return;
    if (timing) {
        // Provisioning is the first half of the way to running.
        const double elapsed = clock() - r.movedAt;
        // Both steps count from the same movedAt: with takes at 8, booting comes after 4 seconds
        // and running after 8.
        if (elapsed < (r.status == "provisioning" ? r.takes / 2 : r.takes)) return;
    }
    r.status = it->second;
    if (r.status == "running") r.everRan = true;
    // Gives the unit back exactly once, since terminated has no next step in the table.
    if (r.status == "terminated") capacity[r.offering->id]++;
}

// An operation that is neither queued nor running is left alone, which keeps finish from refunding
// it twice.
void World::State::observe(Account& a, Operation& o) {
    if (timing) {
        // Queued for the first quarter, so a cancel has a chance.
        const double elapsed = clock() - o.startedAt;
        if (o.state == "queued" && elapsed >= o.takes / 4) {
            o.state = "running";
            o.updatedAt = now();
        }
        // Not an else branch: a first look after the full time passes from queued through running
        // to the end in one call. With takes at 8, running starts at 2 seconds and the end comes
        // at 8.
        if (o.state == "running" && elapsed >= o.takes) {
            finish(a, o);
            o.updatedAt = now();
        }
        return;
    }
    if (o.state == "queued") {
        o.state = "running";
    } else if (o.state == "running") {
        finish(a, o);
    } else {
        return;
    }
    o.updatedAt = now();
}

// Expects a running operation and leaves updatedAt to the caller. An input holding the fail marker
// ends in failure with the whole reservation refunded and no result set.
void World::State::finish(Account& a, Operation& o) {
    if (o.input.find(kFailMarker) != std::string::npos) {
        o.state = "failed";
        o.error = "model_error";
        o.refunded = o.reserved;
        post(a, "refund", o.reserved, "Managed request " + std::to_string(o.id) + " failed",
             "managed_request", o.id);
        return;
    }
    o.state = "succeeded";
    Value r = Value::object();
    const std::string digest = sha256Raw(o.input);
    switch (o.model->kind) {
        case ModelKind::Text: {
            const std::string reply = "Sandbox reply to: " + o.input.substr(0, 80);
            r.set("content_type", "text/plain");
            r.set("text", reply);
            Value usage = Value::object();
            // Rounds up to one token per four bytes: 5 bytes count as 2 tokens, and none as 0.
            usage.set("input_tokens", static_cast<std::uint64_t>((o.input.size() + 3) / 4));
            usage.set("output_tokens", static_cast<std::uint64_t>((reply.size() + 3) / 4));
            r.set("usage", std::move(usage));
            break;
        }
        case ModelKind::Embedding: {
            Value all = Value::array();
            for (std::size_t n = 0; n < o.inputCount; ++n) {
                Value vec = Value::array();
                for (std::size_t i = 0; i < 8; ++i) {
                    // Each vector starts one digest byte after the previous one and wraps at 32,
                    // so the inputs get different windows on the same digest. The cast matters
                    // because char may be signed; bytes 0 to 255 then map to -1 to 1.
                    const int byte = static_cast<unsigned char>(digest[(i + n) % 32]);
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "%.4f", (byte - 127.5) / 127.5);
                    vec.push(Value::number(buf));
                }
                all.push(std::move(vec));
            }
            r.set("content_type", "application/json");
            r.set("dimensions", 8);
            r.set("embeddings", std::move(all));
            break;
        }
        case ModelKind::Image: {
            auto png = renderPng(o.input, o.width, o.height);
            if (!png) {
                // Success was already recorded above, so the state has to be overwritten here, and
                // the return keeps a result from being stored.
                o.state = "failed";
                o.error = "internal_error";
                o.refunded = o.reserved;
                post(a, "refund", o.reserved, "Managed request " + std::to_string(o.id) + " failed",
                     "managed_request", o.id);
                return;
            }
            // The image must be in place before the hash and size below are taken, since both read
            // the stored artifact.
            o.artifact = std::move(*png);
            o.expiresAt = now() + kArtifactLifetime;
            r.set("content_type", "image/png");
            r.set("sha256", sha256Hex(o.artifact));
            r.set("bytes", static_cast<std::uint64_t>(o.artifact.size()));
            r.set("width", static_cast<std::uint64_t>(o.width));
            r.set("height", static_cast<std::uint64_t>(o.height));
            r.set("expires_at", isoTime(o.expiresAt));
            break;
        }
        case ModelKind::Transcription: {
            char text[200];
            // A missing duration counts as 0. The text shows one decimal and audio_seconds two, so
            // 12.34 seconds reads 12.3 here and 12.34 there.
            std::snprintf(text, sizeof text, "Sandbox transcript of %s (%.1f seconds of audio).",
                          o.input.c_str(), o.audioSeconds.value_or(0.0));
            r.set("content_type", "text/plain");
            r.set("text", std::string(text));
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.2f", o.audioSeconds.value_or(0.0));
            r.set("audio_seconds", Value::number(secs));
            break;
        }
    }
    o.result = std::move(r);
}
}  // namespace sandbox
