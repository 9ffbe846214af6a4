#pragma once

// What the sandbox's units share behind World: the error values of an API
// call, the catalogues, the in-memory records and their JSON views, and the
// readers for request bodies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "world.hpp"

namespace sandbox {

using json::Value;

inline constexpr std::size_t kMaxAudioBytes = 25u * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentBytes = 32u * 1024 * 1024;
inline constexpr std::int64_t kArtifactLifetime = 24 * 3600;
inline constexpr std::string_view kCurrency = "USD";
// Asking for a failure on purpose: an input holding this text ends failed.
inline constexpr std::string_view kFailMarker = "sandbox:fail";

// ------------------------------------------------------------------- errors

struct ApiError {
    int status;
    std::string code;
    std::string message;
    std::string field;  // the input at fault, if one is
};

template <typename T>
using Expected = std::expected<T, ApiError>;

std::unexpected<ApiError> error(int status, std::string code, std::string message,
                                std::string field = {});
// 422 validation_failed naming the field.
std::unexpected<ApiError> invalid(std::string field, std::string message);
std::unexpected<ApiError> notFound(std::string_view what);

// -------------------------------------------------------------------- text

std::int64_t now();
std::string isoTime(std::int64_t t);
// Amounts are whole cents; answers show them as decimal text.
std::string money(std::int64_t cents);
Value optionalId(const std::optional<std::int64_t>& id);
// Identifiers are positive decimal integers; anything else names nothing.
std::optional<std::int64_t> parseId(std::string_view text);
std::string lower(std::string_view s);

// --------------------------------------------------------------- catalogues

struct Offering {
    std::string_view id;
    std::string_view name;
    int gpus;
    int vramGb;
    int vcpus;
    int memoryGb;
    std::int64_t hourlyCents;
};

inline constexpr Offering kOfferings[] = {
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

inline constexpr Template kTemplates[] = {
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

inline constexpr Model kModels[] = {
    {"text-small", ModelKind::Text, "General text generation", 1, "1000 tokens"},
    {"embed-small", ModelKind::Embedding, "Text embeddings, 8 dimensions", 1, "request"},
    {"image-square", ModelKind::Image, "Image generation from a prompt", 4, "image"},
    {"whisper-tiny-en", ModelKind::Transcription, "English speech to text", 1, "started minute"},
};

std::string_view kindName(ModelKind k);
const Model* findModel(std::string_view id);

// ----------------------------------------------------------------- records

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
    // With real-time operations: when the last move began and how long it takes.
    double movedAt = 0;
    double takes = 0;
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
    std::string idempotencyKey;
    double startedAt = 0;  // with real-time operations, as for rentals
    double takes = 0;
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

// ------------------------------------------------------------ request bodies

// The body as a JSON object, or the error record for its content type,
// syntax or shape.
Expected<Value> jsonBody(const Call& call);
// Members outside the list are refused, so that a misspelt option is
// reported instead of silently ignored.
Expected<void> onlyMembers(const Value& body, std::initializer_list<std::string_view> known);
Expected<std::optional<std::string>> optString(const Value& body, std::string_view key,
                                               std::size_t maxBytes);
Expected<std::string> reqString(const Value& body, std::string_view key, std::size_t maxBytes);
Expected<std::optional<std::int64_t>> optInteger(const Value& body, std::string_view key,
                                                 std::int64_t min, std::int64_t max);
bool validIdempotencyKey(std::string_view key);

// -------------------------------------------------------------------- state

struct World::State {
    std::string apiKey;
    std::vector<Account> accounts;
    std::map<std::string_view, int> capacity;  // rentals left per offering

    enum Counter {
        Ledger,
        ProjectId,
        ServiceId,
        RentalId,
        OperationId,
        DocumentId,
        KeyId,
        AskId,
        SessionId,
        CounterCount
    };
    std::int64_t nextId[CounterCount] = {1, 1, 301, 7001, 1001, 501, 1, 1, 1};
    std::int64_t next(Counter c) { return nextId[c]++; }

    // Set for real-time operations: seconds since start, and a duration
    // drawn for each operation.
    std::optional<std::pair<double, double>> timing;
    std::mt19937_64 random;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    double clock() const;
    // Starts the clock of a move that takes a drawn time.
    void time(double& at, double& takes);

    explicit State(std::string key);
    void seed(std::int64_t id, std::string name, std::int64_t openingCents);
    // Books an amount (negative for a charge) and records it in the ledger.
    void post(Account& a, std::string type, std::int64_t cents, std::string description,
              std::string refType, std::int64_t refId);

    // A rental moves one step each time a client looks at it, so a client
    // that polls sees every state and tests need no clocks.
    void observe(Rental& r);
    // Operations likewise: queued, then running, then finished.
    void observe(Account& a, Operation& o);
    void finish(Account& a, Operation& o);
};

// ------------------------------------------------------------------- views

Value accountView(const Account& a);
Value projectView(const Project& p);
Value keyView(const SshKey& k);
Value serviceView(const Service& s);
Value rentalView(const Rental& r);
Value operationView(const Operation& o);
Value documentView(const Service& s, const Document& d);
Value ledgerView(const LedgerEntry& e);
bool rentalReady(const Rental& r);

// ---------------------------------------------------------------- handlers

// One call on its way through an endpoint.
struct Ctx {
    World::State& s;
    Account& account;
    const Call& call;
    std::vector<std::string> params;  // the path's variable segments
};

Reply ok(int status, const Value& v);

template <typename T, typename F>
Reply list(const std::vector<T>& items, F view) {
    Value out = Value::array();
    for (const T& item : items) out.push(view(item));
    return ok(200, out);
}

}  // namespace sandbox
