#include "batch/journal.hpp"

#include <array>
#include <limits>
#include <stdexcept>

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
    std::string state;
};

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
        json::Field{"id", [&r](json::Reader& in) { return json::readText(in, r.id, "id"); }},
        json::Field{"state",
                    [&r](json::Reader& in) { return json::readText(in, r.state, "state"); }},
    };
    TAVRIN_TRY(json::readRecord(reader, fields));
    return r;
}

// Applies one readable record, which starts at `offset`; fails when it
// makes no sense where it stands.
Status apply(Replayed& out, const Record& r, std::string_view text, std::size_t offset) {
    if (!out.header) {
        if (r.run.empty() || r.jobs.empty() || r.lines < 0) {
            return fail("the first record is not the run's");
        }
        out.header = RunHeader{r.run, r.jobs, static_cast<std::size_t>(r.lines)};
        return {};
    }
    if (r.line <= 0 || r.line > std::numeric_limits<std::uint32_t>::max()) {
        return fail("a record names no line");
    }
    const FinalState ended = stateNamed(r.state);
    if (!r.state.empty() && ended == FinalState::None) {
        return fail("a record names no final state");
    }
    LineRecord& line = out.lines.entry(static_cast<std::size_t>(r.line));
    if (!r.key.empty()) {
        line.announced = true;
    }
    if (!r.id.empty()) {
        line.id = r.id;
    }
    if (ended != FinalState::None) {
        line.announced = true;
        line.outcome = ended;
        line.finalAt = offset;
        line.finalSize = static_cast<std::uint32_t>(text.size());
    }
    return {};
}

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

const LineRecord& LineTable::at(std::size_t line) const {
    if (!contains(line)) {
        throw std::out_of_range("line " + std::to_string(line) + " is not in the journal");
    }
    return records_[line - 1];
}

LineRecord& LineTable::entry(std::size_t line) {
    if (line > records_.size()) {
        records_.resize(line);
    }
    records_[line - 1].seen = true;
    return records_[line - 1];
}

// What a resumed run of a hundred thousand lines holds while replaying.
static_assert(sizeof(LineRecord) <= 48);

Status Replayer::feed(std::string_view bytes) {
    while (!bytes.empty()) {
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
    Status applied = read ? apply(out_, *read, text, offset_) : passUp(std::move(read));
    if (!applied) {
        // Damage, unless nothing follows: then it is the last record, torn
        // inside.
        bad_ = "the journal is damaged at record " + std::to_string(number_) + ": " +
               applied.error().message;
        return {};
    }
    offset_ += text.size() + 1;
    out_.wholeBytes = offset_;
    return {};
}

Result<Replayed> Replayer::finish() {
    if (bad_ && !partial_.empty()) {
        return fail(*bad_);
    }
    partial_.clear();
    partial_.shrink_to_fit();
    return std::move(out_);
}

Result<Replayed> replay(std::string_view text) {
    Replayer replayer;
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

std::string operationRecord(std::size_t line, std::string_view id) {
    std::string out = "{\"line\":" + std::to_string(line) + ",";
    quoted(out, "id", id);
    return out + "}\n";
}

std::string finalRecord(std::size_t line, std::string_view state, std::string_view id,
                        std::string_view error, std::string_view image,
                        std::string_view operation) {
    std::string out = "{\"line\":" + std::to_string(line) + ",";
    quoted(out, "state", state);
    if (!id.empty()) {
        out += ',';
        quoted(out, "id", id);
    }
    out += ",\"error\":";
    if (error.empty()) {
        out += "null";
    } else {
        json::appendQuoted(out, error);
    }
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

Counts countsOf(const Replayed& replayed) {
    Counts c;
    c.lines = replayed.header ? replayed.header->lines : 0;
    for (const auto& [number, line] : replayed.lines) {
        if (line.outcome == FinalState::Succeeded) {
            ++c.succeeded;
        } else if (line.outcome != FinalState::None) {
            ++c.failed;
        } else if (!line.id.empty()) {
            ++c.running;
        }
    }
    const std::size_t seen = c.succeeded + c.failed + c.running;
    c.pending = c.lines > seen ? c.lines - seen : 0;
    return c;
}

std::string countsJson(const Counts& c) {
    return "{\"lines\":" + std::to_string(c.lines) + ",\"pending\":" + std::to_string(c.pending) +
           ",\"running\":" + std::to_string(c.running) +
           ",\"succeeded\":" + std::to_string(c.succeeded) +
           ",\"failed\":" + std::to_string(c.failed) +
           ",\"complete\":" + (c.lines > 0 && c.pending + c.running == 0 ? "true" : "false") + "}";
}

Result<Journal> Journal::open(const std::string& dir, bool readOnly) {
    if (!readOnly) {
        TAVRIN_TRY(platform::makePrivateDirectory(dir));
    }
    const std::string path = dir + "/" + std::string(kFileName);
    TAVRIN_TRY_VALUE(platform::UniqueFd fd,
                     platform::openFile(path, readOnly ? platform::FileAccess::Read
                                                       : platform::FileAccess::Append));
    Replayer replayer;
    std::uint64_t size = 0;
    TAVRIN_TRY(readChunks(fd, path, [&](std::string_view chunk) {
        size += chunk.size();
        return replayer.feed(chunk);
    }));
    TAVRIN_TRY_VALUE(Replayed replayed, replayer.finish());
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
    TAVRIN_TRY(journal.append(headerRecord(header)));
    TAVRIN_TRY(journal.sync());
    // The file's name in its directory must survive too.
    TAVRIN_TRY(platform::syncDirectory(dir));
    return header;
}

}  // namespace tavrin::batch
