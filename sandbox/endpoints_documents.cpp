// The document service: uploads, questions and its queries.

#include <algorithm>
#include <cctype>
#include <set>

#include "media.hpp"

#include "endpoints.hpp"

namespace sandbox {

namespace {

// Shared first step of ask, upload and documentQuery: it tells an unknown service from one of
// another kind. The pointer refers to the account's own service, so changes made through it are
// kept.
Expected<Service*> documentService(Ctx& c) {
    Service* s = byId(c.account.services, c.params[0]);
    if (s == nullptr) return notFound("service");
    if (s->kind != "ai_documents") {
        return error(409, "not_a_document_service", "this service has no document store");
    }
    return s;
}

// Splits text into lower-case runs of letters and digits, dropping runs under three characters and
// the common words. Order and repeats are kept. "What is the GPU's price?" gives "gpu" and
// "price": "is" and "s" are too short, "what" and "the" are common.
std::vector<std::string> words(std::string_view text) {
    static const std::set<std::string> common = {"the",  "and",  "what", "which", "who", "how",
                                                 "does", "for",  "with", "are",   "was", "is",
                                                 "that", "this", "from", "about"};
    std::vector<std::string> out;
    std::string w;
    // The index runs one past the end and reads a space there, which flushes a word that ends the
    // text. Stopping at size() would lose it.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const unsigned char ch = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        // The cast to unsigned char is required, since isalnum is undefined for negative values
        // other than EOF.
        if (std::isalnum(ch) != 0) {
            w.push_back(static_cast<char>(std::tolower(ch)));
        } else if (!w.empty()) {
            if (w.size() >= 3 && !common.contains(w)) out.push_back(w);
            w.clear();
        }
    }
    return out;
}

}  // namespace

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
    // A missing session_id is fine and opens a new session further down. One that was sent must
    // already belong to this service, so sessions cannot be shared between services.
    if (*session &&
        std::find(s.sessions.begin(), s.sessions.end(), **session) == s.sessions.end()) {
        return invalid("session_id", "session_id names no session of this service");
    }
    if (s.documents.empty()) {
        return error(409, "no_documents", "upload a document before asking about it");
    }
    // This can be empty: "Who is it?" has no word left after filtering. Every line then scores 0
    // and the fallback answer is given.
    const auto wanted = words(*question);
    std::size_t best = 0;
    const Document* source = nullptr;
    std::string answerLine;
    for (const Document& d : s.documents) {
        std::size_t start = 0;
        // Walks the text line by line. A blank line has start equal to end, yields no words and
        // scores 0.
        while (start < d.text.size()) {
            std::size_t end = d.text.find('\n', start);
            if (end == std::string::npos) end = d.text.size();
            const std::string_view line(d.text.data() + start, end - start);
            const auto have = words(line);
            std::size_t score = 0;
            // Counts the question's words that occur in the line. A word repeated in the line
            // counts once, while one repeated in the question counts each time. "GPU price"
            // against "price list, price per GPU" scores 2.
            for (const std::string& w : wanted) {
                if (std::find(have.begin(), have.end(), w) != have.end()) ++score;
            }
            // The comparison is strict, so the earliest line wins a tie and a line that shares no
            // word is never chosen. source stays valid because the documents do not change during
            // this call.
            if (score > best) {
                best = score;
                source = &d;
                answerLine = std::string(line.substr(0, 280));
            }
            // Steps over the newline. After a last line without one, start becomes size() + 1 and
            // the loop ends.
            start = end + 1;
        }
    }
    // Zero can stand for "none sent" because optInteger was given a lower bound of 1. The new
    // session is opened after all checks, so a refused question leaves no empty session behind.
    std::int64_t sessionId = session->value_or(0);
    if (sessionId == 0) {
        sessionId = c.s.next(World::State::SessionId);
        s.sessions.push_back(sessionId);
    }
    const std::string answer = source != nullptr ? "From " + source->filename + ": " + answerLine
                                                 : "None of the uploaded documents answers that.";
    // The question is recorded even when no line matched, so it shows up in history and in the
    // usage and session counts.
    s.questions.push_back(
        Question{c.s.next(World::State::AskId), sessionId, *question, answer, now()});
    Value v = Value::object();
    v.set("id", s.questions.back().id);
    v.set("session_id", sessionId);
    v.set("question", *question);
    v.set("answer", answer);
    Value sources = Value::array();
    // The array stays empty for the fallback answer, but the member is sent in both cases.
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
    // The size test must come first, because parts[0] does not exist for an empty form.
    if (c.call.parts.size() != 1 || c.call.parts[0].name != "file") {
        return invalid("file", "send exactly one form part, named file");
    }
    const Upload& part = c.call.parts[0];
    if (part.filename.empty()) return invalid("file", "the file part needs a file name");
    if (part.content.empty()) return invalid("file", "the document is empty");
    if (part.content.size() > kMaxDocumentBytes) {
        return error(413, "payload_too_large", "documents are limited to 32 MiB", "file");
    }
    // Content with a NUL byte is taken as binary and stored with empty text. Its size and digest
    // are kept, but ask finds no lines in it.
    const bool text = part.content.find('\0') == std::string::npos;
    (*service)->documents.push_back(Document{c.s.next(World::State::DocumentId), part.filename,
                                             part.content.size(), sha256Hex(part.content),
                                             text ? part.content : std::string(), now()});
    return ok(201, documentView(**service, (*service)->documents.back()));
}

// The second path parameter picks the query. A value that matches none of the tests ends up at
// history, so a new query needs its own branch before that point.
Expected<Reply> documentQuery(Ctx& c) {
    auto service = documentService(c);
    if (!service) return std::unexpected(service.error());
    const Service& s = **service;
    const std::string& q = c.params[1];
    // Adds up the uploaded sizes, not the lengths of the kept text, so binary documents count as
    // well.
    std::uint64_t stored = 0;
    for (const Document& d : s.documents) stored += d.bytes;
    if (q == "documents") {
        Value out = Value::array();
        for (const Document& d : s.documents) out.push(documentView(s, d));
        return ok(200, out);
    }
    if (q == "status") {
        Value v = Value::object();
        v.set("service_id", s.id);
        // The state is fixed: upload stores the text at once, and ask scans it directly.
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
        // There is one fixed workspace, and all documents of the service are counted in it.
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
            // The count is taken afresh from the questions, so there is no stored counter to keep
            // in step.
            v.set("questions", static_cast<std::uint64_t>(std::count_if(
                                   s.questions.begin(), s.questions.end(),
                                   [id](const Question& x) { return x.sessionId == id; })));
            out.push(std::move(v));
        }
        return ok(200, out);
    }
    // history
    Value out = Value::array();
    // Oldest first, because ask appends at the end.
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

}  // namespace sandbox
