// Managed AI operations: submission with idempotency, polling, cancel,
// artifacts and quotes.

#include <algorithm>
#include <cmath>

#include "media.hpp"

#include "endpoints.hpp"

namespace sandbox {

namespace {

// Price in cents for a request, used both for the charge in submit and for quote, so the two agree
// for the same input.
std::int64_t estimateCents(const Model& m, const Operation& o) {
    switch (m.kind) {
        case ModelKind::Text: {
            // Four bytes count as one token, rounded up, and the full output allowance is added
            // whether or not it gets used. Thousands are rounded up too: 4000 bytes and 512 output
            // tokens make 1512 tokens, so two units are priced.
            const auto tokens =
                static_cast<std::int64_t>(o.input.size() + 3) / 4 + o.maxOutputTokens;
            return m.priceCents * ((tokens + 999) / 1000);
        }
        case ModelKind::Embedding:
            return m.priceCents * static_cast<std::int64_t>(o.inputCount);
        case ModelKind::Image:
            return m.priceCents;
        case ModelKind::Transcription: {
            // Minutes are rounded up with a minimum of one, which also covers a missing duration.
            // A raw upload of 1,984,000 bytes, read at 32000 bytes a second, lasts 62 seconds and
            // is priced as 2 minutes.
            const double seconds = o.audioSeconds.value_or(0.0);
            return m.priceCents *
                   std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds / 60.0)));
        }
    }
    // Reached only if kind holds a value outside the cases above.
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
    // Audio models are refused here and all others in readAudioSubmission, so a model kind has
    // exactly one way in.
    if (model->kind == ModelKind::Transcription) {
        return invalid("model_id", "transcription models take a multipart audio upload");
    }
    Operation o;
    o.model = model;
    const Value* input = body->find("input");
    // Only embedding models take an array. For other kinds an array goes to the branch below,
    // which asks for a string.
    if (model->kind == ModelKind::Embedding && input != nullptr && input->isArray()) {
        if (input->items().empty() || input->items().size() > 16) {
            return invalid("input", "input must hold 1 to 16 texts");
        }
        for (const Value& item : input->items()) {
            const auto s = item.string();
            if (!s || s->empty()) return invalid("input", "input must hold non-empty strings");
            // The texts are joined with a newline after each: ["a", "b"] becomes "a\nb\n". The
            // count is kept separately because a text may contain newlines itself.
            o.input += *s;
            o.input.push_back('\n');
        }
        o.inputCount = input->items().size();
    } else {
        // modelView reports this limit as max_input_bytes, so the two figures must change
        // together.
        auto text = reqString(*body, "input", 32000);
        if (!text) return std::unexpected(text.error());
        o.input = *text;
    }
    auto maxOut = optInteger(*body, "max_output_tokens", 1, 4096);
    if (!maxOut) return std::unexpected(maxOut.error());
    // When the member is missing, the operation keeps its own default, which estimateCents then
    // prices.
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
        // The 256 applies to a side missing from an image object that was sent. Without the object
        // the operation's own defaults stand.
        o.width = static_cast<std::uint32_t>(w->value_or(256));
        o.height = static_cast<std::uint32_t>(h->value_or(256));
    }
    // A quote may carry project_id, as the member list above allows it, but its value is not
    // looked at.
    if (!quoteOnly) {
        auto projectId = optInteger(*body, "project_id", 1, INT64_MAX);
        if (!projectId) return std::unexpected(projectId.error());
        o.projectId = *projectId;
    }
    // The fingerprint covers the whole body, so any changed member makes it a different request.
    // The "json" prefix keeps it apart from the "audio" one.
    return std::pair{std::move(o), "json\n" + json::canonical(*body)};
}

// The boundary differs on every upload, so the fingerprint is taken from the
// form's fields and the file's digest, not from the raw body.
Expected<std::pair<Operation, std::string>> readAudioSubmission(Ctx& c) {
    // These point into the call's parts. Null means that the field has not been seen.
    const Upload* model = nullptr;
    const Upload* project = nullptr;
    const Upload* file = nullptr;
    for (const Upload& part : c.call.parts) {
        // Picks the pointer to fill by field name. An unknown name gives null and is refused, and
        // a slot already filled means the field was sent twice.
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
    // The operation keeps the file name as its input, not the audio itself. The content serves for
    // the duration and the digest.
    o.input = file->filename;
    // Raw audio of unknown layout is taken as 16-bit mono at 16 kHz.
    o.audioSeconds =
        wavSeconds(file->content).value_or(static_cast<double>(file->content.size()) / 32000.0);
    if (project != nullptr) {
        // This checks the form of the ID. Whether it names an active project is settled in submit.
        const auto id = parseId(project->content);
        if (!id) return invalid("project_id", "project_id must be a project's ID");
        o.projectId = *id;
    }
    // The file name is part of the fingerprint, so the same audio under another name counts as a
    // different request. A project that was not sent leaves an empty line.
    std::string fingerprint = "audio\n" + model->content + "\n" +
                              (project != nullptr ? project->content : "") + "\n" + file->filename +
                              "\n" + sha256Hex(file->content);
    return std::pair{std::move(o), std::move(fingerprint)};
}

}  // namespace

Expected<Reply> submit(Ctx& c) {
    // The key is required and checked before the body is read. A key is remembered only once a
    // submission succeeds, so after a refusal it can be used again.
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
    // op and fingerprint are references into read, so read must stay alive to the end. op is moved
    // from near the bottom.
    auto& [op, fingerprint] = *read;

    // A replay is answered before the project and balance checks, so a retry still works when the
    // first attempt used up the wallet or the project has since been archived. It charges nothing.
    if (const auto seen = c.account.idempotency.find(key); seen != c.account.idempotency.end()) {
        if (seen->second.first != fingerprint) {
            return error(409, "idempotency_conflict",
                         "this Idempotency-Key was used for a different request");
        }
        // A remembered key must have its operation, because the result is used without a null
        // test. submit adds both together, so code that removes operations would have to remove
        // their keys too.
        Operation* earlier = byId(c.account.operations, std::to_string(seen->second.second));
        Reply reply = ok(200, operationView(*earlier));
        reply.headers.emplace_back("Idempotent-Replayed", "true");
        return reply;
    }
    if (op.projectId) {
        const Project* p = byId(c.account.projects, std::to_string(*op.projectId));
        if (p == nullptr || p->archived) {
            return invalid("project_id", "project_id names no active project");
        }
    }
    // The amount is stored on the operation, so that a cancel returns exactly what was charged
    // even if prices change.
    op.reserved = estimateCents(*op.model, op);
    if (c.account.balance < op.reserved) {
        return error(402, "insufficient_funds", "the wallet cannot cover this request");
    }
    op.id = c.s.next(World::State::OperationId);
    op.createdAt = op.updatedAt = now();
    op.idempotencyKey = key;
    c.s.time(op.startedAt, op.takes);
    // Nothing can refuse the request from here on. The charge and the key both read op, so they
    // must come before it is moved into the account.
    c.s.post(c.account, "charge", -op.reserved,
             "Managed request " + std::to_string(op.id) + " (" + std::string(op.model->id) + ")",
             "managed_request", op.id);
    c.account.idempotency[key] = {fingerprint, op.id};
    c.account.operations.push_back(std::move(op));
    Reply reply = ok(202, operationView(c.account.operations.back()));
    // Set for a new operation only. The replay above leaves it alone.
    reply.createdOperation = c.account.operations.back().id;
    return reply;
}

Expected<Reply> showOperation(Ctx& c) {
    Operation* o = byId(c.account.operations, c.params[0]);
    if (o == nullptr) return notFound("managed request");
    // observe may change the operation, and it is given the account as well. It has to run before
    // the view is built.
    c.s.observe(c.account, *o);
    return ok(200, operationView(*o));
}

Expected<Reply> cancelOperation(Ctx& c) {
    Operation* o = byId(c.account.operations, c.params[0]);
    if (o == nullptr) return notFound("managed request");
    // The state test also prevents a second refund, since a repeated cancel finds "canceled" and
    // is refused.
    if (o->state != "queued") {
        return error(409, "not_cancelable",
                     "only a queued request can be canceled; it is " + o->state);
    }
    o->state = "canceled";
    o->error = "canceled_by_client";
    // The refund is noted on the operation and posted to the ledger with the same amount: a charge
    // of 40 cents gives 40 here and +40 there.
    o->refunded = o->reserved;
    o->updatedAt = now();
    c.s.post(c.account, "refund", o->reserved,
             "Managed request " + std::to_string(o->id) + " canceled", "managed_request", o->id);
    return ok(200, operationView(*o));
}

Expected<Reply> artifact(Ctx& c) {
    Operation* o = byId(c.account.operations, c.params[0]);
    if (o == nullptr) return notFound("managed request");
    // An operation of another kind, or one not yet succeeded, gets a 404 about the artifact rather
    // than a state conflict.
    if (o->model->kind != ModelKind::Image || o->state != "succeeded") {
        return error(404, "artifact_not_found", "only a succeeded image request has an artifact");
    }
    // The moment of expiry itself already counts as expired.
    if (now() >= o->expiresAt) {
        return error(410, "artifact_expired", "image results are kept for 24 hours");
    }
    return Reply{200, o->artifact, "image/png", {}, {}, {}};
}

// Uses the same reader and price function as submit, but needs no idempotency key and changes no
// state. The balance is not checked. Transcription models cannot be quoted, because the JSON
// reader refuses them.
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
    // The limits repeat what the readers above enforce: audio size for transcription, input bytes
    // for the rest and the output allowance for text models. A change on one side needs the same
    // change on the other.
    if (m.kind == ModelKind::Transcription) {
        limits.set("max_audio_bytes", static_cast<std::uint64_t>(kMaxAudioBytes));
    } else {
        limits.set("max_input_bytes", 32000);
    }
    if (m.kind == ModelKind::Text) limits.set("max_output_tokens", 4096);
    v.set("limits", std::move(limits));
    return v;
}

}  // namespace sandbox
