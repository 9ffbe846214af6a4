/*
 * Keeps the progress of a batch run as a file of JSON lines and rebuilds it when the run is opened
 * again. Journal::open feeds the file through Replayer, which takes the first record as the run's
 * header and merges each later one into the LineTable entry of its line; a torn last record is
 * dropped and, when writing, cut off. establishRun then accepts the header found or writes a new
 * one. The other functions write the records, bring older final records to the present form and
 * count lines by state.
 */
#include "batch/journal.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "batch/read_chunks.hpp"
#include "json/json.hpp"
#include "platform/durable.hpp"

namespace tavrin::batch {

namespace {

constexpr std::string_view kFileName = "journal.jsonl";

// One record as read: whichever members it has.
struct Record {
    std::string run;
    std::string jobs;
    std::int64_t lines = -1;
    std::int64_t line = -1;
    std::string key;
    std::string id;
    bool idNumber = false;
    std::string state;
};

// An ID the service gave as a number or as text; journals before typed IDs
// hold text only.
Status readId(json::Reader& in, std::string& id, bool& number) {
    if (in.peek() == json::Type::Number) {
        // The number's text is kept as written, so an ID too large for an integer type loses
        // nothing and OperationId::json can write it back unquoted.
        TAVRIN_TRY_VALUE(const std::string_view text, in.readNumberText());
        id = std::string(text);
        number = true;
        return {};
    }
    number = false;
    return json::readText(in, id, "id");
}

Result<Record> readRecordText(std::string_view text) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(text));
    if (reader.peek() != json::Type::Object) {
        return fail("not an object");
    }
    Record r;
    const std::array<json::Field, 7> fields{
        json::Field{"run", [&r](json::Reader& in) { return json::readText(in, r.run, "run"); }},
        json::Field{"jobs_sha256",
                    [&r](json::Reader& in) { return json::readText(in, r.jobs, "jobs_sha256"); }},
        json::Field{"lines",
                    [&r](json::Reader& in) { return json::readInteger(in, r.lines, "lines"); }},
        json::Field{"line",
                    [&r](json::Reader& in) { return json::readInteger(in, r.line, "line"); }},
        json::Field{"key", [&r](json::Reader& in) { return json::readText(in, r.key, "key"); }},
        json::Field{"id", [&r](json::Reader& in) { return readId(in, r.id, r.idNumber); }},
        json::Field{"state",
                    [&r](json::Reader& in) { return json::readText(in, r.state, "state"); }},
    };
    TAVRIN_TRY(json::readRecord(reader, fields));
    return r;
}

// Applies one readable record, which starts at `offset`; fails when it
// makes no sense where it stands, `certain` when it could not be a torn one.
Status apply(Replayed& out, const Record& r, std::string_view text, std::size_t offset,
             bool foreign, bool& certain) {
    // The bounds let the number be held in 32 bits. The run's record has no line, so a second one
    // further down fails here.
    if (r.line <= 0 || r.line > std::numeric_limits<std::uint32_t>::max()) {
        return fail("a record names no line");
    }
    const FinalState ended = stateNamed(r.state);
    if (!r.state.empty() && ended == FinalState::None) {
        return fail("a record names no final state");
    }
    // Records of another jobs file are still checked for sense but not kept, because their line
    // numbers mean nothing in this one.
    if (foreign) {
        return {};
    }
    LineRecord* found = out.lines.entry(static_cast<std::size_t>(r.line));
    if (found == nullptr) {
        // A torn write leaves no readable record, least of all one whose
        // number is whole but wrong.
        certain = true;
        if (out.lines.ofJobsFile()) {
            return fail("line " + std::to_string(r.line) + " is not a line of the jobs file");
        }
        return fail("it names more lines than the run's " + std::to_string(out.header->lines));
    }
    LineRecord& line = *found;
    // Records of one line add up, each touching just what it carries: a final record without an ID
    // keeps the one an earlier record gave.
    if (!r.key.empty()) {
        line.announced = true;
    }
    if (!r.id.empty()) {
        line.id = r.id;
        line.numericId = r.idNumber;
    }
    if (ended != FinalState::None) {
        line.announced = true;
        line.outcome = ended;
        // Place and size, without the newline, let the record be read back later through
        // Journal::readAt instead of being held in memory.
        line.finalAt = offset;
        line.finalSize = static_cast<std::uint32_t>(text.size());
    }
    return {};
}

// Takes the run's record, the first: the lines it has bound the table.
Status takeHeader(Replayed& out, const Record& r, const std::optional<JobsAtHand>& jobs,
                  bool& foreign) {
    if (r.run.empty() || r.jobs.empty() || r.lines < 0) {
        return fail("the first record is not the run's");
    }
    // The header is kept even when the jobs file is another one: establishRun needs it to refuse
    // the directory.
    const RunHeader& h =
        out.header.emplace(RunHeader{r.run, r.jobs, static_cast<std::size_t>(r.lines)});
    if (!jobs) {
        out.lines = LineTable::upTo(h.lines);
    } else if (h.jobsDigest == jobs->digest && h.lines == jobs->jobs.size()) {
        out.lines = LineTable::of(jobs->jobs);
    } else {
        foreign = true;
    }
    return {};
}

// Both directions of the mapping read this table. None is absent, so stateName gives it an empty
// name, and an unknown or empty name gives None.
constexpr std::array<std::pair<FinalState, std::string_view>, 4> kStates{{
    {FinalState::Succeeded, "succeeded"},
    {FinalState::Failed, "failed"},
    {FinalState::Canceled, "canceled"},
    {FinalState::Rejected, "rejected"},
}};

void quoted(std::string& out, std::string_view name, std::string_view value) {
    out += '"';
    out += name;
    out += "\":";
    json::appendQuoted(out, value);
}

}  // namespace

std::string_view stateName(FinalState state) {
    for (const auto& [value, name] : kStates) {
        if (value == state) {
            return name;
        }
    }
    return {};
}

FinalState stateNamed(std::string_view name) {
    for (const auto& [value, known] : kStates) {
        if (known == name) {
            return value;
        }
    }
    return FinalState::None;
}

// Starts with no entries and takes lines in the order records name them, found through where_
// until seal sorts them. At most `most` distinct lines fit.
LineTable LineTable::upTo(std::size_t most) {
    LineTable table;
    table.most_ = most;
    table.sealed_ = false;
    return table;
}

LineTable LineTable::of(std::span<const Job> jobs) {
    LineTable table;
    table.fixed_ = true;
    table.most_ = jobs.size();
    table.entries_.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        table.entries_[i].number = jobs[i].line;
    }
    return table;
}

const LineTable::Entry* LineTable::sorted(std::size_t line) const {
    const auto it = std::ranges::lower_bound(entries_, line, {}, &Entry::number);
    return it != entries_.end() && it->number == line ? &*it : nullptr;
}

const LineRecord* LineTable::find(std::size_t line) const {
    const Entry* e = nullptr;
    if (sealed_) {
        e = sorted(line);
    } else if (const auto it = where_.find(static_cast<std::uint32_t>(line)); it != where_.end()) {
        e = &entries_[it->second];
    }
    // An entry made by `of` exists before any record names it; `seen` keeps such a line from
    // passing for one the journal mentions.
    return e != nullptr && e->record.seen ? &e->record : nullptr;
}

// Finds or makes the line's entry and marks it seen. The pointer holds only until the next call
// that adds an entry, as the vector may then move its elements; where_ keeps indexes for the same
// reason.
LineRecord* LineTable::entry(std::size_t line) {
    if (line == 0 || line > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    const auto number = static_cast<std::uint32_t>(line);
    Entry* e = nullptr;
    if (sealed_) {
        e = const_cast<Entry*>(sorted(line));
        if (e == nullptr && !fixed_ && entries_.size() < most_) {
            // After sealing, a new entry is put in its sorted place, which shifts those behind it;
            // appending it would break the binary search.
            const auto at = std::ranges::lower_bound(entries_, number, {}, &Entry::number);
            e = &*entries_.insert(at, Entry{number, {}});
        }
    } else if (const auto it = where_.find(number); it != where_.end()) {
        e = &entries_[it->second];
    } else if (entries_.size() < most_) {
        where_.emplace(number, static_cast<std::uint32_t>(entries_.size()));
        e = &entries_.emplace_back(Entry{number, {}});
    }
    if (e == nullptr) {
        return nullptr;
    }
    e->record.seen = true;
    return &e->record;
}

// Sorting makes the indexes in where_ stale, so the map goes and lookups turn to binary search.
// Calling it again does nothing.
void LineTable::seal() {
    if (sealed_) {
        return;
    }
    std::ranges::sort(entries_, {}, &Entry::number);
    where_ = {};
    entries_.shrink_to_fit();
    sealed_ = true;
}

// What a resumed run of a hundred thousand lines holds while replaying.
static_assert(sizeof(LineRecord) <= 48);

Status Replayer::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        // Reached with bytes left after a bad record, so that record was not the last and the file
        // is damaged.
        if (bad_) {
            return fail(*bad_);
        }
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            return {};
        }
        std::string_view text = bytes.substr(0, end);
        if (!partial_.empty()) {
            partial_.append(text);
            // This views partial_ itself, which is why partial_ is cleared only after record() is
            // done.
            text = partial_;
        }
        TAVRIN_TRY(record(text));
        partial_.clear();
        bytes.remove_prefix(end + 1);
    }
    return {};
}

Status Replayer::record(std::string_view text) {
    ++number_;
    auto read = readRecordText(text);
    bool certain = false;
    Status applied = !read          ? passUp(std::move(read))
                     : !out_.header ? takeHeader(out_, *read, jobs_, foreign_)
                                    : apply(out_, *read, text, offset_, foreign_, certain);
    if (!applied) {
        const std::string why = "the journal is damaged at record " + std::to_string(number_) +
                                ": " + applied.error().message;
        if (certain) {
            return fail(why);
        }
        // Damage, unless nothing follows: then it is the last record, torn
        // inside.
        bad_ = why;
        return {};
    }
    // Only a good record moves the end forward. After a good record of 50 bytes and its newline,
    // then 20 torn bytes, wholeBytes stays 51 and Journal::open cuts the file there.
    offset_ += text.size() + 1;
    out_.wholeBytes = offset_;
    return {};
}

Result<Replayed> Replayer::finish() {
    if (bad_ && !partial_.empty()) {
        return fail(*bad_);
    }
    // What is left had no newline, so it is a torn last record; wholeBytes does not cover it.
    partial_.clear();
    partial_.shrink_to_fit();
    out_.lines.seal();
    return std::move(out_);
}

Result<Replayed> replay(std::string_view text) {
    Replayer replayer;
    TAVRIN_TRY(replayer.feed(text));
    return replayer.finish();
}

Result<Replayed> replay(std::string_view text, const JobsAtHand& jobs) {
    Replayer replayer(jobs);
    TAVRIN_TRY(replayer.feed(text));
    return replayer.finish();
}

std::string headerRecord(const RunHeader& header) {
    std::string out = "{";
    quoted(out, "run", header.runId);
    out += ',';
    quoted(out, "jobs_sha256", header.jobsDigest);
    out += ",\"lines\":" + std::to_string(header.lines) + "}\n";
    return out;
}

std::string announceRecord(std::size_t line, std::string_view key) {
    std::string out = "{\"line\":" + std::to_string(line) + ",";
    quoted(out, "key", key);
    return out + "}\n";
}

std::string operationRecord(std::size_t line, const OperationId& id) {
    return "{\"line\":" + std::to_string(line) + ",\"id\":" + id.json() + "}\n";
}

std::string OperationId::json() const {
    if (number) {
        return digits;
    }
    std::string out;
    json::appendQuoted(out, digits);
    return out;
}

std::string LineError::json() const {
    std::string out = "{";
    quoted(out, "code", code);
    out += ',';
    quoted(out, "message", message);
    if (!field.empty()) {
        out += ',';
        quoted(out, "field", field);
    }
    return out + "}";
}

// The code falls back to the state. For "failed" and "quota" the message is "the operation failed:
// quota"; with no code given, the code is "failed" and the message ends before the colon.
LineError operationError(std::string_view state, std::string_view code) {
    LineError e;
    e.code = code.empty() ? std::string(state) : std::string(code);
    e.message = state == "canceled" ? "the operation was canceled" : "the operation failed";
    if (!code.empty()) {
        e.message += ": " + std::string(code);
    }
    return e;
}

std::optional<LineError> serviceError(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader || reader->peek() != json::Type::Object) {
        return std::nullopt;
    }
    LineError e;
    const std::array<json::Field, 3> errorFields{
        json::Field{"code", [&e](json::Reader& r) { return json::readText(r, e.code, "code"); }},
        json::Field{"message",
                    [&e](json::Reader& r) { return json::readText(r, e.message, "message"); }},
        json::Field{"field", [&e](json::Reader& r) { return json::readText(r, e.field, "field"); }},
    };
    const std::array<json::Field, 1> fields{
        json::Field{"error", [&errorFields](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::Object) {
                            return fail("error is not an object");
                        }
                        return json::readRecord(r, errorFields);
                    }}};
    if (!json::readRecord(*reader, fields) || e.code.empty()) {
        return std::nullopt;
    }
    return e;
}

// The operation is pasted in as it is, so it must be valid JSON, and it must stay the last member:
// resultRecord takes everything after its name as the operation. The error member is always
// written, as null when there is none.
std::string finalRecord(std::size_t line, std::string_view state, const OperationId& id,
                        const std::optional<LineError>& error, std::string_view image,
                        std::string_view operation) {
    std::string out = "{\"line\":" + std::to_string(line) + ",";
    quoted(out, "state", state);
    if (!id.digits.empty()) {
        out += ",\"id\":" + id.json();
    }
    out += ",\"error\":";
    out += error ? error->json() : "null";
    if (!image.empty()) {
        out += ',';
        quoted(out, "image", image);
    }
    if (!operation.empty()) {
        out += ",\"operation\":";
        out += operation;
    }
    return out + "}\n";
}

namespace {

// What a final record says, read back to bring an older one to today's form.
struct FinalText {
    std::int64_t line = -1;
    std::string state;
    std::string id;
    bool idNumber = false;
    json::Type errorType = json::Type::Null;
    std::string error;  // when it is text
    std::string image;
    std::string operationId;  // of the service's record inside
    bool operationIdNumber = false;
};

// Must match what finalRecord writes byte for byte, including the lack of spaces.
constexpr std::string_view kOperationMember = ",\"operation\":";

// The code in "API returned HTTP 422 (validation_failed)", the sentence an
// older journal kept for a refused line.
std::string codeInSentence(std::string_view sentence) {
    const std::size_t open = sentence.rfind(" (");
    if (open == std::string_view::npos || !sentence.ends_with(')')) {
        return {};
    }
    // The three characters taken off are the space and both brackets. In "x (ab)" the opening is
    // at 1 and the size is 6, so two characters from index 3 give "ab".
    return std::string(sentence.substr(open + 2, sentence.size() - open - 3));
}

}  // namespace

Result<std::string> resultRecord(std::string_view finalText) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(finalText));
    FinalText f;
    const std::array<json::Field, 1> operationFields{json::Field{
        "id", [&f](json::Reader& r) { return readId(r, f.operationId, f.operationIdNumber); }}};
    const std::array<json::Field, 6> fields{
        json::Field{"line", [&f](json::Reader& r) { return json::readInteger(r, f.line, "line"); }},
        json::Field{"state", [&f](json::Reader& r) { return json::readText(r, f.state, "state"); }},
        json::Field{"id", [&f](json::Reader& r) { return readId(r, f.id, f.idNumber); }},
        json::Field{"error",
                    [&f](json::Reader& r) -> Status {
                        f.errorType = r.peek();
                        if (f.errorType == json::Type::String) {
                            return json::readText(r, f.error, "error");
                        }
                        return r.skip();
                    }},
        json::Field{"image", [&f](json::Reader& r) { return json::readText(r, f.image, "image"); }},
        json::Field{"operation",
                    [&operationFields](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::Object) {
                            return r.skip();
                        }
                        return json::readRecord(r, operationFields);
                    }},
    };
    TAVRIN_TRY(json::readRecord(reader, fields));
    // Three signs of an older form: the error is text, a line that did not succeed has a null or
    // missing error, or the ID is text where the service's record has a number.
    const bool older = f.errorType == json::Type::String ||
                       (f.errorType == json::Type::Null && f.state != "succeeded") ||
                       (!f.id.empty() && !f.idNumber && f.operationIdNumber);
    if (!older) {
        return std::string(finalText);
    }
    // An ID kept as text becomes a number only when the service's record holds the same digits as
    // a number: "42" beside 42 turns into 42.
    OperationId id{f.id, f.idNumber || (f.operationIdNumber && f.operationId == f.id)};
    std::optional<LineError> error;
    if (f.state == "rejected") {
        // For a refused line the old text is a sentence, so it stays the message and the code is
        // taken from its brackets, or is "rejected" when it has none.
        const std::string code = codeInSentence(f.error);
        error = LineError{code.empty() ? "rejected" : code,
                          f.error.empty() ? "the service refused the request" : f.error, ""};
    } else if (f.state != "succeeded") {
        error = operationError(f.state, f.error);
    }
    // The service's record is the last member, as every journal wrote it.
    std::string_view operation;
    // The first match is the right one: quotes inside text values are escaped, and the operation
    // may hold a member of the same name further on. The last byte removed is the outer closing
    // brace, so the text must come without a newline.
    if (const std::size_t at = finalText.find(kOperationMember); at != std::string_view::npos) {
        operation = finalText.substr(at + kOperationMember.size());
        operation.remove_suffix(1);
    }
    std::string out =
        finalRecord(static_cast<std::size_t>(f.line), f.state, id, error, f.image, operation);
    out.pop_back();
    return out;
}

// The outcome is looked at before the ID, so a finished line is not counted as running. Canceled
// lines count as failed, and lines announced without an ID stay pending. Of 10 lines with 4
// succeeded, 1 rejected, 1 canceled and 2 running, 2 are pending.
Counts countsOf(const Replayed& replayed) {
    Counts c;
    c.lines = replayed.header ? replayed.header->lines : 0;
    for (const auto& [number, line] : replayed.lines) {
        if (line.outcome == FinalState::Succeeded) {
            ++c.succeeded;
        } else if (line.outcome == FinalState::Rejected) {
            ++c.rejected;
        } else if (line.outcome != FinalState::None) {
            ++c.failed;
        } else if (!line.id.empty()) {
            ++c.running;
        }
    }
    const std::size_t seen = c.succeeded + c.failed + c.rejected + c.running;
    c.pending = c.lines > seen ? c.lines - seen : 0;
    return c;
}

// A run is complete when nothing is pending or running, so failed and rejected lines do not hold
// it back; a run of zero lines is not complete.
std::string countsJson(const Counts& c) {
    return "{\"lines\":" + std::to_string(c.lines) + ",\"pending\":" + std::to_string(c.pending) +
           ",\"running\":" + std::to_string(c.running) +
           ",\"succeeded\":" + std::to_string(c.succeeded) +
           ",\"failed\":" + std::to_string(c.failed) +
           ",\"rejected\":" + std::to_string(c.rejected) +
           ",\"complete\":" + (c.lines > 0 && c.pending + c.running == 0 ? "true" : "false") + "}";
}

Result<Journal> Journal::open(const std::string& dir, bool readOnly) {
    return open(dir, readOnly, Replayer());
}

Result<Journal> Journal::open(const std::string& dir, const JobsAtHand& jobs) {
    return open(dir, false, Replayer(jobs));
}

Result<Journal> Journal::open(const std::string& dir, bool readOnly, Replayer replayer) {
    if (!readOnly) {
        TAVRIN_TRY(platform::makePrivateDirectory(dir));
    }
    const std::string path = dir + "/" + std::string(kFileName);
    TAVRIN_TRY_VALUE(platform::UniqueFd fd,
                     platform::openFile(path, readOnly ? platform::FileAccess::Read
                                                       : platform::FileAccess::Append));
    std::uint64_t size = 0;
    TAVRIN_TRY(readChunks(fd, path, [&](std::string_view chunk) {
        size += chunk.size();
        return replayer.feed(chunk);
    }));
    TAVRIN_TRY_VALUE(Replayed replayed, replayer.finish());
    // A record appended behind torn bytes would join them into one unreadable line in the middle
    // of the file. A read-only open leaves the tail in place and just ignores it.
    if (!readOnly && replayed.wholeBytes < size) {
        TAVRIN_TRY(platform::truncateFile(fd, replayed.wholeBytes, path));
    }
    return Journal(std::move(fd), path, std::move(replayed));
}

Result<std::uint64_t> Journal::append(std::string_view records) {
    const std::uint64_t at = size_;
    TAVRIN_TRY(platform::writeAll(fd_.get(), records, path_));
    size_ += records.size();
    return at;
}

Result<std::string> Journal::readAt(std::uint64_t offset, std::size_t size) const {
    return platform::readAt(fd_, offset, size, path_);
}

Status Journal::sync() { return platform::syncFile(fd_, path_); }

Result<RunHeader> establishRun(Journal& journal, const std::string& dir,
                               std::string_view jobsDigest, std::size_t lines) {
    if (const auto& header = journal.replayed().header) {
        if (header->jobsDigest != jobsDigest || header->lines != lines) {
            return fail(dir +
                        " holds a run of another jobs file (its content differs); give a new "
                        "--dir, or the jobs file that run was made from");
        }
        // A resumed run keeps its identifier, and with it the keys lineKey derives, so a line with
        // the same number and body gets the same key again.
        return *header;
    }
    std::array<unsigned char, 16> random{};
    TAVRIN_TRY(platform::randomBytes(random));
    static constexpr char kDigits[] = "0123456789abcdef";
    RunHeader header{"", std::string(jobsDigest), lines};
    for (unsigned char b : random) {
        header.runId.push_back(kDigits[b >> 4]);
        header.runId.push_back(kDigits[b & 0x0F]);
    }
    // The header is synced before the identifier is returned, so no key is built on an identifier
    // that a crash could lose.
    TAVRIN_TRY(journal.append(headerRecord(header)));
    TAVRIN_TRY(journal.sync());
    // The file's name in its directory must survive too.
    TAVRIN_TRY(platform::syncDirectory(dir));
    return header;
}

}  // namespace tavrin::batch
