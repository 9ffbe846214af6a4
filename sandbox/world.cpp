#include "world.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "json.hpp"
#include "media.hpp"

namespace sandbox {

using json::Value;

namespace {

constexpr std::size_t kMaxAudioBytes = 25u * 1024 * 1024;
constexpr std::size_t kMaxDocumentBytes = 32u * 1024 * 1024;
constexpr std::int64_t kArtifactLifetime = 24 * 3600;
constexpr std::string_view kCurrency = "USD";
// Asking for a failure on purpose: an input holding this text ends failed.
constexpr std::string_view kFailMarker = "sandbox:fail";

struct ApiError {
    int status;
    std::string code;
    std::string message;
    std::string field;
};

template <typename T>
using Expected = std::expected<T, ApiError>;

std::unexpected<ApiError> error(int status, std::string code, std::string message,
                                std::string field = {}) {
    return std::unexpected(ApiError{status, std::move(code), std::move(message), std::move(field)});
}

std::unexpected<ApiError> invalid(std::string field, std::string message) {
    return error(422, "validation_failed", std::move(message), std::move(field));
}

std::unexpected<ApiError> notFound(std::string_view what) {
    return error(404, "not_found", "no such " + std::string(what));
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string isoTime(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Amounts are whole cents; answers show them as decimal text.
std::string money(std::int64_t cents) {
    const std::int64_t a = cents < 0 ? -cents : cents;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(a / 100), static_cast<long long>(a % 100));
    return buf;
}

Value optionalId(const std::optional<std::int64_t>& id) { return id ? Value(*id) : Value(nullptr); }

// Identifiers are positive decimal integers; anything else names nothing.
std::optional<std::int64_t> parseId(std::string_view text) {
    if (text.empty() || text.size() > 18 || text[0] < '1' || text[0] > '9') {
        return std::nullopt;
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// ------------------------------------------------------------------ catalogues

struct Offering {
    std::string_view id;
    std::string_view name;
    int gpus;
    int vramGb;
    int vcpus;
    int memoryGb;
    std::int64_t hourlyCents;
};

constexpr Offering kOfferings[] = {
    {"s16-1x", "S16, 1 GPU", 1, 16, 4, 16, 45},
    {"s24-1x", "S24, 1 GPU", 1, 24, 8, 32, 80},
    {"s80-8x", "S80, 8 GPUs", 8, 80, 96, 960, 2800},
};

struct Template {
    std::string_view id;
    std::string_view name;
    std::string_view image;
    std::string_view description;
};

constexpr Template kTemplates[] = {
    {"minimal", "Minimal", "sandbox/minimal:24.04", "Plain Linux with SSH"},
    {"notebook", "Notebook", "sandbox/notebook:3.1", "Notebook server and SSH"},
    {"serving", "Model serving", "sandbox/serving:1.8", "Inference runtime behind HTTPS"},
};

enum class ModelKind { Text, Embedding, Image, Transcription };

struct Model {
    std::string_view id;
    ModelKind kind;
    std::string_view description;
    std::int64_t priceCents;  // per unit
    std::string_view unit;
};

constexpr Model kModels[] = {
    {"text-small", ModelKind::Text, "General text generation", 1, "1000 tokens"},
    {"embed-small", ModelKind::Embedding, "Text embeddings, 8 dimensions", 1, "request"},
    {"image-square", ModelKind::Image, "Image generation from a prompt", 4, "image"},
    {"whisper-tiny-en", ModelKind::Transcription, "English speech to text", 1, "started minute"},
};

std::string_view kindName(ModelKind k) {
    switch (k) {
        case ModelKind::Text:
            return "text";
        case ModelKind::Embedding:
            return "embedding";
        case ModelKind::Image:
            return "image";
        case ModelKind::Transcription:
            return "transcription";
    }
    return "text";
}

const Model* findModel(std::string_view id) {
    for (const Model& m : kModels) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

// ---------------------------------------------------------------- the records

struct LedgerEntry {
    std::int64_t id;
    std::string type;  // credit, charge, refund
    std::int64_t cents;
    std::int64_t balanceAfter;
    std::string description;
    std::string refType;
    std::int64_t refId;
    std::int64_t at;
};

struct Project {
    std::int64_t id;
    std::string name;
    std::string description;
    bool archived = false;
    std::int64_t createdAt;
};

struct SshKey {
    std::int64_t id;
    std::string name;
    std::string publicKey;
    std::string fingerprint;
    std::int64_t createdAt;
};

struct Document {
    std::int64_t id;
    std::string filename;
    std::size_t bytes;
    std::string sha256;
    std::string text;  // empty for binary documents
    std::int64_t uploadedAt;
};

struct Question {
    std::int64_t id;
    std::int64_t sessionId;
    std::string question;
    std::string answer;
    std::int64_t askedAt;
};

struct Service {
    std::int64_t id;
    std::string name;
    std::string kind;  // ai_documents or inference
    std::int64_t createdAt;
    std::vector<Document> documents;
    std::vector<Question> questions;
    std::vector<std::int64_t> sessions;
};

struct Rental {
    std::int64_t id;
    std::string name;
    const Offering* offering;
    const Template* tmpl;
    std::optional<std::int64_t> projectId;
    std::vector<std::int64_t> sshKeyIds;
    std::string status;
    bool everRan = false;
    std::int64_t chargeEntry = 0;
    std::string password;
    std::int64_t createdAt;
};

struct Operation {
    std::int64_t id;
    const Model* model;
    std::string state = "queued";
    std::string error;
    std::optional<std::int64_t> projectId;
    std::string input;  // prompt, or the audio file name
    std::size_t inputCount = 1;
    std::optional<double> audioSeconds;
    std::uint32_t width = 256;
    std::uint32_t height = 256;
    std::int64_t maxOutputTokens = 256;
    std::int64_t reserved = 0;
    std::int64_t refunded = 0;
    std::int64_t createdAt;
    std::int64_t updatedAt;
    Value result;
    std::string artifact;
    std::int64_t expiresAt = 0;
};

struct Account {
    std::int64_t id;
    std::string name;
    std::int64_t balance = 0;
    std::vector<LedgerEntry> ledger;
    std::vector<Project> projects;
    std::vector<SshKey> sshKeys;
    std::vector<Service> services;
    std::vector<Rental> rentals;
    std::vector<Operation> operations;
    // Idempotency key -> (fingerprint of the request, operation).
    std::map<std::string, std::pair<std::string, std::int64_t>> idempotency;
};

template <typename T>
T* byId(std::vector<T>& items, std::string_view idText) {
    const auto id = parseId(idText);
    if (!id) return nullptr;
    for (T& item : items) {
        if (item.id == *id) return &item;
    }
    return nullptr;
}

// ------------------------------------------------------------- JSON requests

Expected<Value> jsonBody(const Call& call) {
    if (!lower(call.contentType).starts_with("application/json")) {
        return error(415, "unsupported_media_type", "send the request as application/json");
    }
    auto parsed = json::parse(call.body);
    if (!parsed) {
        return error(400, "invalid_json", "the request body is not valid JSON: " + parsed.error());
    }
    if (!parsed->isObject()) {
        return invalid("", "the request body must be a JSON object");
    }
    return std::move(*parsed);
}

// Members outside the list are refused, so that a misspelt option is
// reported instead of silently ignored.
Expected<void> onlyMembers(const Value& body, std::initializer_list<std::string_view> known) {
    for (const json::Member& m : body.members()) {
        if (std::find(known.begin(), known.end(), m.key) == known.end()) {
            return invalid(m.key, "unknown member " + m.key);
        }
    }
    return {};
}

Expected<std::optional<std::string>> optString(const Value& body, std::string_view key,
                                               std::size_t maxBytes) {
    const Value* v = body.find(key);
    if (v == nullptr || v->isNull()) return std::nullopt;
    const auto s = v->string();
    if (!s) return invalid(std::string(key), std::string(key) + " must be a string");
    if (s->size() > maxBytes) {
        return invalid(std::string(key),
                       std::string(key) + " is longer than " + std::to_string(maxBytes) + " bytes");
    }
    return std::string(*s);
}

Expected<std::string> reqString(const Value& body, std::string_view key, std::size_t maxBytes) {
    auto s = optString(body, key, maxBytes);
    if (!s) return std::unexpected(s.error());
    if (!*s || (*s)->empty()) {
        return invalid(std::string(key), std::string(key) + " is required");
    }
    return **s;
}

Expected<std::optional<std::int64_t>> optInteger(const Value& body, std::string_view key,
                                                 std::int64_t min, std::int64_t max) {
    const Value* v = body.find(key);
    if (v == nullptr || v->isNull()) return std::nullopt;
    const auto n = v->integer();
    if (!n || *n < min || *n > max) {
        return invalid(std::string(key), std::string(key) + " must be an integer from " +
                                             std::to_string(min) + " to " + std::to_string(max));
    }
    return *n;
}

bool validIdempotencyKey(std::string_view key) {
    if (key.size() < 8 || key.size() > 128) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

}  // namespace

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
    return Reply{status, json::dump(record), "application/json", {}};
}

// ==================================================================== State

struct World::State {
    std::string apiKey;
    std::vector<Account> accounts;
    std::map<std::string_view, int> capacity;
    std::int64_t nextId[9] = {1, 1, 301, 7001, 1001, 501, 1, 1, 1};

    enum Counter {
        Ledger,
        ProjectId,
        ServiceId,
        RentalId,
        OperationId,
        DocumentId,
        KeyId,
        AskId,
        SessionId
    };
    std::int64_t next(Counter c) { return nextId[c]++; }

    explicit State(std::string key) : apiKey(std::move(key)) {
        for (const Offering& o : kOfferings) {
            capacity[o.id] = o.gpus == 8 ? 1 : 4;
        }
        seed(4101, "Sandbox Research", 25000);
        seed(4102, "Sandbox Studio", 50);
    }

    void seed(std::int64_t id, std::string name, std::int64_t openingCents) {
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

    void post(Account& a, std::string type, std::int64_t cents, std::string description,
              std::string refType, std::int64_t refId) {
        a.balance += cents;
        a.ledger.push_back(LedgerEntry{next(Ledger), std::move(type), cents, a.balance,
                                       std::move(description), std::move(refType), refId, now()});
    }

    // ------------------------------------------------------------ views

    static Value accountView(const Account& a) {
        Value v = Value::object();
        v.set("id", a.id);
        v.set("name", a.name);
        v.set("currency", std::string(kCurrency));
        v.set("role", "owner");
        return v;
    }

    static Value projectView(const Project& p) {
        Value v = Value::object();
        v.set("id", p.id);
        v.set("name", p.name);
        v.set("description", p.description);
        v.set("status", p.archived ? "archived" : "active");
        v.set("created_at", isoTime(p.createdAt));
        return v;
    }

    static Value keyView(const SshKey& k) {
        Value v = Value::object();
        v.set("id", k.id);
        v.set("name", k.name);
        v.set("fingerprint", k.fingerprint);
        v.set("public_key", k.publicKey);
        v.set("created_at", isoTime(k.createdAt));
        return v;
    }

    static Value serviceView(const Service& s) {
        Value v = Value::object();
        v.set("id", s.id);
        v.set("name", s.name);
        v.set("kind", s.kind);
        v.set("status", "active");
        v.set("created_at", isoTime(s.createdAt));
        return v;
    }

    static bool ready(const Rental& r) { return r.status == "running"; }

    // Documentation addresses: the walk-through only prints the SSH
    // arguments, nothing ever connects to them.
    static std::string rentalIp(const Rental& r) {
        return "203.0.113." + std::to_string(10 + r.id % 200);
    }

    static Value rentalView(const Rental& r) {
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

    static Value operationView(const Operation& o) {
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
        cost.set("charged", money(o.state == "succeeded" ? o.reserved : 0));
        cost.set("refunded", money(o.refunded));
        cost.set("currency", std::string(kCurrency));
        v.set("cost", std::move(cost));
        v.set("result", o.result);
        v.set("created_at", isoTime(o.createdAt));
        v.set("updated_at", isoTime(o.updatedAt));
        return v;
    }

    static Value documentView(const Service& s, const Document& d) {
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

    // ---------------------------------------------------------- lifecycles

    // A rental moves one step each time a client looks at it, so a client
    // that polls sees every state and tests need no clocks.
    void observe(Rental& r) {
        static const std::map<std::string, std::string> step = {
            {"provisioning", "booting"}, {"booting", "running"},  {"starting", "running"},
            {"restarting", "running"},   {"stopping", "stopped"}, {"terminating", "terminated"},
        };
        const auto it = step.find(r.status);
        if (it == step.end()) return;
        r.status = it->second;
        if (r.status == "running") r.everRan = true;
        if (r.status == "terminated") capacity[r.offering->id]++;
    }

    // Operations likewise: queued, then running, then finished.
    void observe(Account& a, Operation& o) {
        if (o.state == "queued") {
            o.state = "running";
        } else if (o.state == "running") {
            finish(a, o);
        } else {
            return;
        }
        o.updatedAt = now();
    }

    void finish(Account& a, Operation& o) {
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
                    o.state = "failed";
                    o.error = "internal_error";
                    o.refunded = o.reserved;
                    post(a, "refund", o.reserved,
                         "Managed request " + std::to_string(o.id) + " failed", "managed_request",
                         o.id);
                    return;
                }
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
                std::snprintf(text, sizeof text,
                              "Sandbox transcript of %s (%.1f seconds of audio).", o.input.c_str(),
                              o.audioSeconds.value_or(0.0));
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
};

// ================================================================== routing

namespace {

struct Ctx {
    World::State& s;
    Account& account;
    const Call& call;
    std::vector<std::string> params;  // the path's variable segments
};

Reply ok(int status, const Value& v) {
    return Reply{status, json::dump(v), "application/json", {}};
}

template <typename T, typename F>
Reply list(const std::vector<T>& items, F view) {
    Value out = Value::array();
    for (const T& item : items) out.push(view(item));
    return ok(200, out);
}

using State = World::State;

// ------------------------------------------------------------- projects

Expected<Reply> createProject(Ctx& c) {
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"name", "description"}); !known) {
        return std::unexpected(known.error());
    }
    auto name = reqString(*body, "name", 100);
    if (!name) return std::unexpected(name.error());
    auto description = optString(*body, "description", 1000);
    if (!description) return std::unexpected(description.error());
    for (const Project& p : c.account.projects) {
        if (!p.archived && p.name == *name) {
            return error(409, "already_exists", "an active project has that name", "name");
        }
    }
    c.account.projects.push_back(
        Project{c.s.next(State::ProjectId), *name, description->value_or(""), false, now()});
    return ok(201, State::projectView(c.account.projects.back()));
}

Expected<Reply> updateProject(Ctx& c) {
    Project* p = byId(c.account.projects, c.params[0]);
    if (p == nullptr) return notFound("project");
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"name", "description"}); !known) {
        return std::unexpected(known.error());
    }
    auto name = optString(*body, "name", 100);
    if (!name) return std::unexpected(name.error());
    auto description = optString(*body, "description", 1000);
    if (!description) return std::unexpected(description.error());
    if (p->archived) return error(409, "invalid_state", "an archived project cannot change");
    if (*name) {
        if ((*name)->empty()) return invalid("name", "name must not be empty");
        p->name = **name;
    }
    if (*description) p->description = **description;
    return ok(200, State::projectView(*p));
}

Expected<Reply> archiveProject(Ctx& c) {
    Project* p = byId(c.account.projects, c.params[0]);
    if (p == nullptr) return notFound("project");
    for (const Rental& r : c.account.rentals) {
        if (r.projectId == p->id && r.status != "terminated" && r.status != "terminating") {
            return error(409, "project_in_use",
                         "terminate the project's rentals before archiving it");
        }
    }
    p->archived = true;
    return ok(200, State::projectView(*p));
}

// ------------------------------------------------------------- SSH keys

// "TYPE BASE64 [COMMENT]" on one line, with a known type and a decodable
// key blob; the fingerprint is the usual SHA256 one, unpadded base64 of the
// blob's digest. Parsed by hand: a regular expression over a 16 KiB line
// would recurse deeply on a server thread.
Expected<std::string> keyFingerprint(std::string_view line) {
    auto refuse = [] {
        return invalid("public_key", "public_key must be an OpenSSH public key line");
    };
    if (line.find_first_of("\r\n") != std::string_view::npos) return refuse();
    const std::size_t typeEnd = line.find(' ');
    if (typeEnd == std::string_view::npos) return refuse();
    static const std::set<std::string_view> types = {"ssh-ed25519", "ssh-rsa",
                                                     "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                     "ecdsa-sha2-nistp521"};
    if (!types.contains(line.substr(0, typeEnd))) return refuse();
    const std::string_view rest = line.substr(typeEnd + 1);
    const std::string b64(rest.substr(0, rest.find(' ')));
    const std::size_t padding = b64.size() - std::min(b64.size(), b64.find_last_not_of('=') + 1);
    const bool wellFormed =
        !b64.empty() && b64.size() % 4 == 0 && padding <= 2 &&
        std::all_of(b64.begin(), b64.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
        });
    if (!wellFormed) return refuse();
    std::string blob(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return refuse();
    blob.resize(static_cast<std::size_t>(n) - padding);
    const std::string digest = sha256Raw(blob);
    unsigned char out[64];
    const int len = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.data()),
                                    static_cast<int>(digest.size()));
    std::string fp(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    while (!fp.empty() && fp.back() == '=') fp.pop_back();
    return "SHA256:" + fp;
}

Expected<Reply> createKey(Ctx& c) {
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"name", "public_key"}); !known) {
        return std::unexpected(known.error());
    }
    auto name = reqString(*body, "name", 100);
    if (!name) return std::unexpected(name.error());
    auto key = reqString(*body, "public_key", 16384);
    if (!key) return std::unexpected(key.error());
    auto fingerprint = keyFingerprint(*key);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    for (const SshKey& k : c.account.sshKeys) {
        if (k.fingerprint == *fingerprint) {
            return error(409, "already_exists", "this public key is already registered",
                         "public_key");
        }
    }
    c.account.sshKeys.push_back(SshKey{c.s.next(State::KeyId), *name, *key, *fingerprint, now()});
    return ok(201, State::keyView(c.account.sshKeys.back()));
}

Expected<Reply> deleteKey(Ctx& c) {
    SshKey* k = byId(c.account.sshKeys, c.params[0]);
    if (k == nullptr) return notFound("SSH key");
    Value v = Value::object();
    v.set("id", k->id);
    v.set("deleted", true);
    std::erase_if(c.account.sshKeys, [id = k->id](const SshKey& x) { return x.id == id; });
    return ok(200, v);
}

// ------------------------------------------------------------------ GPUs

Value offeringView(const State& s, const Offering& o) {
    Value v = Value::object();
    v.set("id", std::string(o.id));
    v.set("name", std::string(o.name));
    v.set("gpu_count", o.gpus);
    v.set("gpu_memory_gb", o.vramGb);
    v.set("vcpus", o.vcpus);
    v.set("memory_gb", o.memoryGb);
    v.set("hourly_price", money(o.hourlyCents));
    v.set("currency", std::string(kCurrency));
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
    if (*projectId) {
        const Project* p = byId(c.account.projects, std::to_string(**projectId));
        if (p == nullptr || p->archived) {
            return invalid("project_id", "project_id names no active project");
        }
    }
    std::vector<std::int64_t> keyIds;
    if (const Value* keys = body->find("ssh_key_ids"); keys != nullptr && !keys->isNull()) {
        if (!keys->isArray()) return invalid("ssh_key_ids", "ssh_key_ids must be an array");
        for (const Value& k : keys->items()) {
            const auto id = k.integer();
            if (!id || byId(c.account.sshKeys, std::to_string(*id)) == nullptr) {
                return invalid("ssh_key_ids", "ssh_key_ids names an unknown SSH key");
            }
            keyIds.push_back(*id);
        }
    }
    if (c.s.capacity[offering->id] <= 0) {
        return error(409, "capacity_unavailable", "no capacity left for this offering");
    }
    if (c.account.balance < offering->hourlyCents) {
        return error(402, "insufficient_funds", "the wallet cannot cover the first hour");
    }
    auto password = randomHex(12);
    if (!password) return error(500, "internal_error", password.error());
    Rental r;
    r.id = c.s.next(State::RentalId);
    r.name = name->value_or("rental-" + std::to_string(r.id));
    r.offering = offering;
    r.tmpl = tmpl;
    r.projectId = *projectId;
    r.sshKeyIds = std::move(keyIds);
    r.status = "provisioning";
    r.password = *password;
    r.createdAt = now();
    c.s.capacity[offering->id]--;
    c.s.post(c.account, "charge", -offering->hourlyCents,
             "GPU rental " + std::to_string(r.id) + ", first hour", "gpu_instance", r.id);
    r.chargeEntry = c.account.ledger.back().id;
    c.account.rentals.push_back(std::move(r));
    return ok(201, State::rentalView(c.account.rentals.back()));
}

Expected<Reply> showRental(Ctx& c) {
    Rental* r = byId(c.account.rentals, c.params[0]);
    if (r == nullptr) return notFound("rental");
    c.s.observe(*r);
    return ok(200, State::rentalView(*r));
}

Expected<Reply> rentalAction(Ctx& c) {
    Rental* r = byId(c.account.rentals, c.params[0]);
    if (r == nullptr) return notFound("rental");
    const std::string& action = c.params[1];
    static const std::map<std::string, std::pair<std::string, std::string>> moves = {
        {"start", {"stopped", "starting"}},
        {"stop", {"running", "stopping"}},
        {"restart", {"running", "restarting"}},
    };
    if (action == "terminate") {
        if (r->status == "terminated" || r->status == "terminating") {
            return error(409, "invalid_state", "the rental is already " + r->status);
        }
        // Nothing ran yet: the first hour goes back to the wallet.
        if (!r->everRan) {
            c.s.post(c.account, "refund", r->offering->hourlyCents,
                     "GPU rental " + std::to_string(r->id) + " ended before it ran", "gpu_instance",
                     r->id);
        }
        r->status = "terminating";
        return ok(202, State::rentalView(*r));
    }
    const auto move = moves.find(action);
    if (move == moves.end()) {
        return invalid("action", "action must be start, stop, restart or terminate");
    }
    if (r->status != move->second.first) {
        return error(409, "invalid_state",
                     action + " needs a " + move->second.first + " rental; it is " + r->status);
    }
    r->status = move->second.second;
    return ok(202, State::rentalView(*r));
}

Expected<Reply> rentalCredentials(Ctx& c) {
    Rental* r = byId(c.account.rentals, c.params[0]);
    if (r == nullptr) return notFound("rental");
    if (!State::ready(*r)) {
        return error(409, "rental_not_ready", "credentials exist once the rental runs");
    }
    Value v = Value::object();
    v.set("rental_id", r->id);
    v.set("username", "sandbox");
    v.set("password", r->password);
    v.set("application_port", 8888);
    return ok(200, v);
}

// ------------------------------------------------------- managed requests

std::int64_t estimateCents(const Model& m, const Operation& o) {
    switch (m.kind) {
        case ModelKind::Text: {
            const auto tokens =
                static_cast<std::int64_t>(o.input.size() + 3) / 4 + o.maxOutputTokens;
            return m.priceCents * ((tokens + 999) / 1000);
        }
        case ModelKind::Embedding:
            return m.priceCents * static_cast<std::int64_t>(o.inputCount);
        case ModelKind::Image:
            return m.priceCents;
        case ModelKind::Transcription: {
            const double seconds = o.audioSeconds.value_or(0.0);
            return m.priceCents *
                   std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds / 60.0)));
        }
    }
    return m.priceCents;
}

// Reads a JSON submission into an operation and its fingerprint.
Expected<std::pair<Operation, std::string>> readJsonSubmission(Ctx& c, bool quoteOnly) {
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known =
            onlyMembers(*body, {"model_id", "input", "max_output_tokens", "project_id", "image"});
        !known) {
        return std::unexpected(known.error());
    }
    auto modelId = reqString(*body, "model_id", 64);
    if (!modelId) return std::unexpected(modelId.error());
    const Model* model = findModel(*modelId);
    if (model == nullptr) return invalid("model_id", "model_id names no model");
    if (model->kind == ModelKind::Transcription) {
        return invalid("model_id", "transcription models take a multipart audio upload");
    }
    Operation o;
    o.model = model;
    const Value* input = body->find("input");
    if (model->kind == ModelKind::Embedding && input != nullptr && input->isArray()) {
        if (input->items().empty() || input->items().size() > 16) {
            return invalid("input", "input must hold 1 to 16 texts");
        }
        for (const Value& item : input->items()) {
            const auto s = item.string();
            if (!s || s->empty()) return invalid("input", "input must hold non-empty strings");
            o.input += *s;
            o.input.push_back('\n');
        }
        o.inputCount = input->items().size();
    } else {
        auto text = reqString(*body, "input", 32000);
        if (!text) return std::unexpected(text.error());
        o.input = *text;
    }
    auto maxOut = optInteger(*body, "max_output_tokens", 1, 4096);
    if (!maxOut) return std::unexpected(maxOut.error());
    if (*maxOut) {
        if (model->kind != ModelKind::Text) {
            return invalid("max_output_tokens", "max_output_tokens applies to text models");
        }
        o.maxOutputTokens = **maxOut;
    }
    if (const Value* image = body->find("image"); image != nullptr && !image->isNull()) {
        if (model->kind != ModelKind::Image) {
            return invalid("image", "image options apply to image models");
        }
        if (!image->isObject()) return invalid("image", "image must be an object");
        if (auto known = onlyMembers(*image, {"width", "height"}); !known) {
            return std::unexpected(known.error());
        }
        auto w = optInteger(*image, "width", 16, 1024);
        if (!w) return std::unexpected(w.error());
        auto h = optInteger(*image, "height", 16, 1024);
        if (!h) return std::unexpected(h.error());
        o.width = static_cast<std::uint32_t>(w->value_or(256));
        o.height = static_cast<std::uint32_t>(h->value_or(256));
    }
    if (!quoteOnly) {
        auto projectId = optInteger(*body, "project_id", 1, INT64_MAX);
        if (!projectId) return std::unexpected(projectId.error());
        o.projectId = *projectId;
    }
    return std::pair{std::move(o), "json\n" + json::canonical(*body)};
}

// The boundary differs on every upload, so the fingerprint is taken from the
// form's fields and the file's digest, not from the raw body.
Expected<std::pair<Operation, std::string>> readAudioSubmission(Ctx& c) {
    const Upload* model = nullptr;
    const Upload* project = nullptr;
    const Upload* file = nullptr;
    for (const Upload& part : c.call.parts) {
        const Upload** slot = part.name == "model_id"     ? &model
                              : part.name == "project_id" ? &project
                              : part.name == "file"       ? &file
                                                          : nullptr;
        if (slot == nullptr) return invalid(part.name, "unknown form field " + part.name);
        if (*slot != nullptr) return invalid(part.name, "form field " + part.name + " repeats");
        *slot = &part;
    }
    if (model == nullptr || model->content.empty())
        return invalid("model_id", "model_id is required");
    const Model* m = findModel(model->content);
    if (m == nullptr) return invalid("model_id", "model_id names no model");
    if (m->kind != ModelKind::Transcription) {
        return invalid("model_id", "only transcription models take audio uploads");
    }
    if (file == nullptr || file->filename.empty()) {
        return invalid("file", "a file part named file with a file name is required");
    }
    if (file->content.empty()) return invalid("file", "the audio file is empty");
    if (file->content.size() > kMaxAudioBytes) {
        return error(413, "payload_too_large", "audio is limited to 25 MiB", "file");
    }
    Operation o;
    o.model = m;
    o.input = file->filename;
    // Raw audio of unknown layout is taken as 16-bit mono at 16 kHz.
    o.audioSeconds =
        wavSeconds(file->content).value_or(static_cast<double>(file->content.size()) / 32000.0);
    if (project != nullptr) {
        const auto id = parseId(project->content);
        if (!id) return invalid("project_id", "project_id must be a project's ID");
        o.projectId = *id;
    }
    std::string fingerprint = "audio\n" + model->content + "\n" +
                              (project != nullptr ? project->content : "") + "\n" + file->filename +
                              "\n" + sha256Hex(file->content);
    return std::pair{std::move(o), std::move(fingerprint)};
}

Expected<Reply> submit(Ctx& c) {
    if (!c.call.idempotencyKey) {
        return error(400, "idempotency_key_required", "send an Idempotency-Key header");
    }
    const std::string& key = *c.call.idempotencyKey;
    if (!validIdempotencyKey(key)) {
        return invalid("idempotency_key",
                       "Idempotency-Key must be 8 to 128 letters, digits, '_' or '-'");
    }
    auto read = c.call.multipart ? readAudioSubmission(c) : readJsonSubmission(c, false);
    if (!read) return std::unexpected(read.error());
    auto& [op, fingerprint] = *read;

    if (const auto seen = c.account.idempotency.find(key); seen != c.account.idempotency.end()) {
        if (seen->second.first != fingerprint) {
            return error(409, "idempotency_conflict",
                         "this Idempotency-Key was used for a different request");
        }
        Operation* earlier = byId(c.account.operations, std::to_string(seen->second.second));
        Reply reply = ok(200, State::operationView(*earlier));
        reply.headers.emplace_back("Idempotent-Replayed", "true");
        return reply;
    }
    if (op.projectId) {
        const Project* p = byId(c.account.projects, std::to_string(*op.projectId));
        if (p == nullptr || p->archived) {
            return invalid("project_id", "project_id names no active project");
        }
    }
    op.reserved = estimateCents(*op.model, op);
    if (c.account.balance < op.reserved) {
        return error(402, "insufficient_funds", "the wallet cannot cover this request");
    }
    op.id = c.s.next(State::OperationId);
    op.createdAt = op.updatedAt = now();
    c.s.post(c.account, "charge", -op.reserved,
             "Managed request " + std::to_string(op.id) + " (" + std::string(op.model->id) + ")",
             "managed_request", op.id);
    c.account.idempotency[key] = {fingerprint, op.id};
    c.account.operations.push_back(std::move(op));
    return ok(202, State::operationView(c.account.operations.back()));
}

Expected<Reply> showOperation(Ctx& c) {
    Operation* o = byId(c.account.operations, c.params[0]);
    if (o == nullptr) return notFound("managed request");
    c.s.observe(c.account, *o);
    return ok(200, State::operationView(*o));
}

Expected<Reply> cancelOperation(Ctx& c) {
    Operation* o = byId(c.account.operations, c.params[0]);
    if (o == nullptr) return notFound("managed request");
    if (o->state != "queued") {
        return error(409, "not_cancelable",
                     "only a queued request can be canceled; it is " + o->state);
    }
    o->state = "canceled";
    o->error = "canceled_by_client";
    o->refunded = o->reserved;
    o->updatedAt = now();
    c.s.post(c.account, "refund", o->reserved,
             "Managed request " + std::to_string(o->id) + " canceled", "managed_request", o->id);
    return ok(200, State::operationView(*o));
}

Expected<Reply> artifact(Ctx& c) {
    Operation* o = byId(c.account.operations, c.params[0]);
    if (o == nullptr) return notFound("managed request");
    if (o->model->kind != ModelKind::Image || o->state != "succeeded") {
        return error(404, "artifact_not_found", "only a succeeded image request has an artifact");
    }
    if (now() >= o->expiresAt) {
        return error(410, "artifact_expired", "image results are kept for 24 hours");
    }
    return Reply{200, o->artifact, "image/png", {}};
}

Expected<Reply> quote(Ctx& c) {
    auto read = readJsonSubmission(c, true);
    if (!read) return std::unexpected(read.error());
    const Operation& o = read->first;
    Value v = Value::object();
    v.set("model_id", std::string(o.model->id));
    v.set("valid", true);
    v.set("estimated_cost", money(estimateCents(*o.model, o)));
    v.set("currency", std::string(kCurrency));
    v.set("charged", false);
    return ok(200, v);
}

Value modelView(const Model& m) {
    Value v = Value::object();
    v.set("id", std::string(m.id));
    v.set("kind", std::string(kindName(m.kind)));
    v.set("description", std::string(m.description));
    v.set("available", true);
    v.set("price", money(m.priceCents));
    v.set("currency", std::string(kCurrency));
    v.set("unit", std::string(m.unit));
    Value limits = Value::object();
    if (m.kind == ModelKind::Transcription) {
        limits.set("max_audio_bytes", static_cast<std::uint64_t>(kMaxAudioBytes));
    } else {
        limits.set("max_input_bytes", 32000);
    }
    if (m.kind == ModelKind::Text) limits.set("max_output_tokens", 4096);
    v.set("limits", std::move(limits));
    return v;
}

// ------------------------------------------------------------ documents

Expected<Service*> documentService(Ctx& c) {
    Service* s = byId(c.account.services, c.params[0]);
    if (s == nullptr) return notFound("service");
    if (s->kind != "ai_documents") {
        return error(409, "not_a_document_service", "this service has no document store");
    }
    return s;
}

std::vector<std::string> words(std::string_view text) {
    static const std::set<std::string> common = {"the",  "and",  "what", "which", "who", "how",
                                                 "does", "for",  "with", "are",   "was", "is",
                                                 "that", "this", "from", "about"};
    std::vector<std::string> out;
    std::string w;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const unsigned char ch = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        if (std::isalnum(ch) != 0) {
            w.push_back(static_cast<char>(std::tolower(ch)));
        } else if (!w.empty()) {
            if (w.size() >= 3 && !common.contains(w)) out.push_back(w);
            w.clear();
        }
    }
    return out;
}

// The line of the uploaded documents that shares most words with the
// question; a plain stand-in for retrieval that still depends on what was
// uploaded.
Expected<Reply> ask(Ctx& c) {
    auto service = documentService(c);
    if (!service) return std::unexpected(service.error());
    Service& s = **service;
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"question", "session_id"}); !known) {
        return std::unexpected(known.error());
    }
    auto question = reqString(*body, "question", 2000);
    if (!question) return std::unexpected(question.error());
    auto session = optInteger(*body, "session_id", 1, INT64_MAX);
    if (!session) return std::unexpected(session.error());
    if (*session &&
        std::find(s.sessions.begin(), s.sessions.end(), **session) == s.sessions.end()) {
        return invalid("session_id", "session_id names no session of this service");
    }
    if (s.documents.empty()) {
        return error(409, "no_documents", "upload a document before asking about it");
    }
    const auto wanted = words(*question);
    std::size_t best = 0;
    const Document* source = nullptr;
    std::string answerLine;
    for (const Document& d : s.documents) {
        std::size_t start = 0;
        while (start < d.text.size()) {
            std::size_t end = d.text.find('\n', start);
            if (end == std::string::npos) end = d.text.size();
            const std::string_view line(d.text.data() + start, end - start);
            const auto have = words(line);
            std::size_t score = 0;
            for (const std::string& w : wanted) {
                if (std::find(have.begin(), have.end(), w) != have.end()) ++score;
            }
            if (score > best) {
                best = score;
                source = &d;
                answerLine = std::string(line.substr(0, 280));
            }
            start = end + 1;
        }
    }
    std::int64_t sessionId = session->value_or(0);
    if (sessionId == 0) {
        sessionId = c.s.next(State::SessionId);
        s.sessions.push_back(sessionId);
    }
    const std::string answer = source != nullptr ? "From " + source->filename + ": " + answerLine
                                                 : "None of the uploaded documents answers that.";
    s.questions.push_back(Question{c.s.next(State::AskId), sessionId, *question, answer, now()});
    Value v = Value::object();
    v.set("id", s.questions.back().id);
    v.set("session_id", sessionId);
    v.set("question", *question);
    v.set("answer", answer);
    Value sources = Value::array();
    if (source != nullptr) {
        Value src = Value::object();
        src.set("document_id", source->id);
        src.set("filename", source->filename);
        sources.push(std::move(src));
    }
    v.set("sources", std::move(sources));
    return ok(200, v);
}

Expected<Reply> upload(Ctx& c) {
    auto service = documentService(c);
    if (!service) return std::unexpected(service.error());
    if (!c.call.multipart) {
        return error(415, "unsupported_media_type", "upload documents as multipart/form-data");
    }
    if (c.call.parts.size() != 1 || c.call.parts[0].name != "file") {
        return invalid("file", "send exactly one form part, named file");
    }
    const Upload& part = c.call.parts[0];
    if (part.filename.empty()) return invalid("file", "the file part needs a file name");
    if (part.content.empty()) return invalid("file", "the document is empty");
    if (part.content.size() > kMaxDocumentBytes) {
        return error(413, "payload_too_large", "documents are limited to 32 MiB", "file");
    }
    const bool text = part.content.find('\0') == std::string::npos;
    (*service)->documents.push_back(Document{c.s.next(State::DocumentId), part.filename,
                                             part.content.size(), sha256Hex(part.content),
                                             text ? part.content : std::string(), now()});
    return ok(201, State::documentView(**service, (*service)->documents.back()));
}

Expected<Reply> documentQuery(Ctx& c) {
    auto service = documentService(c);
    if (!service) return std::unexpected(service.error());
    const Service& s = **service;
    const std::string& q = c.params[1];
    std::uint64_t stored = 0;
    for (const Document& d : s.documents) stored += d.bytes;
    if (q == "documents") {
        Value out = Value::array();
        for (const Document& d : s.documents) out.push(State::documentView(s, d));
        return ok(200, out);
    }
    if (q == "status") {
        Value v = Value::object();
        v.set("service_id", s.id);
        v.set("state", "ready");
        v.set("documents", static_cast<std::uint64_t>(s.documents.size()));
        v.set("indexed_bytes", stored);
        return ok(200, v);
    }
    if (q == "usage") {
        Value v = Value::object();
        v.set("service_id", s.id);
        v.set("documents", static_cast<std::uint64_t>(s.documents.size()));
        v.set("storage_bytes", stored);
        v.set("questions", static_cast<std::uint64_t>(s.questions.size()));
        return ok(200, v);
    }
    if (q == "workspaces") {
        Value w = Value::object();
        w.set("id", "default");
        w.set("name", "Default workspace");
        w.set("documents", static_cast<std::uint64_t>(s.documents.size()));
        Value out = Value::array();
        out.push(std::move(w));
        return ok(200, out);
    }
    if (q == "sessions") {
        Value out = Value::array();
        for (std::int64_t id : s.sessions) {
            Value v = Value::object();
            v.set("id", id);
            v.set("questions", static_cast<std::uint64_t>(std::count_if(
                                   s.questions.begin(), s.questions.end(),
                                   [id](const Question& x) { return x.sessionId == id; })));
            out.push(std::move(v));
        }
        return ok(200, out);
    }
    // history
    Value out = Value::array();
    for (const Question& x : s.questions) {
        Value v = Value::object();
        v.set("id", x.id);
        v.set("session_id", x.sessionId);
        v.set("question", x.question);
        v.set("answer", x.answer);
        v.set("asked_at", isoTime(x.askedAt));
        out.push(std::move(v));
    }
    return ok(200, out);
}

// ------------------------------------------------------------- the table

struct Route {
    std::string_view method;
    std::vector<std::string_view> pattern;  // "*" takes one segment
    std::function<Expected<Reply>(Ctx&)> run;
};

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

const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        {"GET",
         {"accounts"},
         [](Ctx& c) -> Expected<Reply> { return list(c.s.accounts, State::accountView); }},
        {"GET",
         {"projects"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.projects, State::projectView); }},
        {"POST", {"projects"}, createProject},
        {"GET",
         {"projects", "*"},
         [](Ctx& c) -> Expected<Reply> {
             const Project* p = byId(c.account.projects, c.params[0]);
             if (p == nullptr) return notFound("project");
             return ok(200, State::projectView(*p));
         }},
        {"PATCH", {"projects", "*"}, updateProject},
        {"DELETE", {"projects", "*"}, archiveProject},
        {"GET",
         {"ssh_keys"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.sshKeys, State::keyView); }},
        {"POST", {"ssh_keys"}, createKey},
        {"GET",
         {"ssh_keys", "*"},
         [](Ctx& c) -> Expected<Reply> {
             const SshKey* k = byId(c.account.sshKeys, c.params[0]);
             if (k == nullptr) return notFound("SSH key");
             return ok(200, State::keyView(*k));
         }},
        {"DELETE", {"ssh_keys", "*"}, deleteKey},
        {"GET",
         {"services"},
         [](Ctx& c) -> Expected<Reply> { return list(c.account.services, State::serviceView); }},
        {"GET",
         {"services", "*"},
         [](Ctx& c) -> Expected<Reply> {
             const Service* s = byId(c.account.services, c.params[0]);
             if (s == nullptr) return notFound("service");
             return ok(200, State::serviceView(*s));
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
             for (Rental& r : c.account.rentals) c.s.observe(r);
             return list(c.account.rentals, State::rentalView);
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
         [](Ctx& c) -> Expected<Reply> {
             return list(c.account.operations, State::operationView);
         }},
        {"POST", {"managed_requests"}, submit},
        {"GET", {"managed_requests", "*"}, showOperation},
        {"POST", {"managed_requests", "*", "cancel"}, cancelOperation},
        {"GET", {"managed_requests", "*", "artifact"}, artifact},
        {"POST", {"ai_documents", "*", "ask"}, ask},
        {"POST", {"ai_documents", "*", "upload"}, upload},
        {"GET",
         {"ai_documents", "*", "*"},
         [](Ctx& c) -> Expected<Reply> {
             static const std::set<std::string> queries = {"documents",  "status",   "usage",
                                                           "workspaces", "sessions", "history"};
             if (!queries.contains(c.params[1])) return notFound("document query");
             return documentQuery(c);
         }},
    };
    return table;
}

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

World::World(std::string apiKey) : state_(std::make_unique<State>(std::move(apiKey))) {}
World::~World() = default;

Reply World::handle(const Call& call) {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    // The scheme is case-insensitive; the key is compared exactly.
    const std::string_view auth = call.authorization;
    if (auth.size() < 7 || lower(auth.substr(0, 7)) != "bearer " || auth.substr(7) != s.apiKey) {
        return errorReply(401, "unauthorized", "missing or unknown API key");
    }
    Account* account = &s.accounts.front();
    if (call.accountId) {
        account = nullptr;
        for (Account& a : s.accounts) {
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
                params.push_back(parts[i]);
            } else {
                match = route.pattern[i] == parts[i];
            }
        }
        if (!match) continue;
        if (route.method != call.method) {
            pathKnown = true;
            continue;
        }
        Ctx ctx{s, *account, call, std::move(params)};
        auto reply = route.run(ctx);
        if (!reply) {
            const ApiError& e = reply.error();
            return errorReply(e.status, e.code, e.message, e.field);
        }
        return *reply;
    }
    if (pathKnown) {
        return errorReply(405, "method_not_allowed", "this path does not take " + call.method);
    }
    return errorReply(404, "not_found", "no such endpoint");
}

}  // namespace sandbox
