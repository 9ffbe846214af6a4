#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch/jobs.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"

// The run's memory: an append-only file of JSON lines in the run directory.
// A line's idempotency key is on disk before its request goes out, so after
// any crash the same key is sent again and the service answers with the same
// operation.
namespace tavrin::batch {

// How a line ended, as the journal records it.
enum class FinalState : std::uint8_t { None, Succeeded, Failed, Canceled, Rejected };
std::string_view stateName(FinalState state);
// None for a name that is no final state.
FinalState stateNamed(std::string_view name);

// The first record: what makes the keys, and what the run was made from.
struct RunHeader {
    std::string runId;       // 32 hexadecimal digits from the secure random source
    std::string jobsDigest;  // SHA-256 of the jobs file
    std::size_t lines = 0;   // requests in it
};

// What the journal says of one input line, in a few bytes: a long run keeps
// one of these per line and nothing more.
struct LineRecord {
    std::string id;  // the operation's digits, once an answer named it
    // Where the final record is in the file, without its line break: the
    // records stay on disk rather than in memory.
    std::uint64_t finalAt = 0;
    std::uint32_t finalSize = 0;
    FinalState outcome = FinalState::None;
    bool announced = false;  // its key was written: it may have been sent
    bool seen = false;       // the journal speaks of it
    bool numericId = false;  // the service gave the id as a number, not as text
    // The final state's name; empty while the line is not final.
    std::string_view state() const { return stateName(outcome); }
};

// The lines a journal speaks of, by line number. It never grows by a line's
// number, only by one entry per line it admits, and it admits no more lines
// than the run has: a damaged journal cannot make it large.
class LineTable {
  public:
    // Admits nothing: a table before the run's record is read.
    LineTable() = default;
    // Admits any line, up to `most` of them, as the journal names them:
    // `status` has no jobs file at hand, only the run's count of requests.
    // (A line's number counts blank lines too, so it may be above the count.)
    static LineTable upTo(std::size_t most);
    // Admits only the lines of the jobs file at hand.
    static LineTable of(std::span<const Job> jobs);

    // Null when the journal says nothing of it.
    const LineRecord* find(std::size_t line) const;
    bool contains(std::size_t line) const { return find(line) != nullptr; }
    // The line's record, now spoken of; null when the table does not admit
    // the line.
    LineRecord* entry(std::size_t line);
    // Puts the lines admitted as they came in line order, once all are in.
    void seal();
    // Whether it admits only the lines of a jobs file.
    bool ofJobsFile() const { return fixed_; }
    // Lines it has room for: what it holds in memory.
    std::size_t size() const { return entries_.size(); }

    // Visits the lines spoken of, in line order, as (number, record).
    class Iterator {
      public:
        Iterator(const LineTable& table, std::size_t index) : table_(&table), index_(index) {
            skip();
        }
        std::pair<std::size_t, const LineRecord&> operator*() const {
            const Entry& e = table_->entries_[index_];
            return {e.number, e.record};
        }
        Iterator& operator++() {
            ++index_;
            skip();
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        void skip() {
            while (index_ < table_->entries_.size() && !table_->entries_[index_].record.seen) {
                ++index_;
            }
        }
        const LineTable* table_;
        std::size_t index_;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, entries_.size()}; }

  private:
    struct Entry {
        std::uint32_t number = 0;
        LineRecord record;
    };
    const Entry* sorted(std::size_t line) const;
    std::vector<Entry> entries_;  // in line order, but while lines come in unsealed
    // Where each line admitted as it came is, until sealed.
    std::unordered_map<std::uint32_t, std::uint32_t> where_;
    std::size_t most_ = 0;
    bool fixed_ = false;  // the lines are the jobs file's, all there from the start
    bool sealed_ = true;
};

// The jobs file a run was started with, which its journal must be of.
struct JobsAtHand {
    std::string_view digest;
    std::span<const Job> jobs;
};

struct Replayed {
    std::optional<RunHeader> header;
    LineTable lines;
    // Bytes of whole records; what follows is a torn last record, ignored.
    std::size_t wholeBytes = 0;
};

// Reads a journal as it streams by: feed it the bytes in any slices, then
// finish. Only the per-line state and the record being read are held.
class Replayer {
  public:
    // Lines bounded by the run's count of requests, as `status` reads.
    Replayer() = default;
    // Lines only of the jobs file at hand; a journal of another jobs file
    // keeps none (establishRun refuses it).
    explicit Replayer(const JobsAtHand& jobs) : jobs_(jobs) {}
    Status feed(std::string_view bytes);
    Result<Replayed> finish();

  private:
    Status record(std::string_view text);
    Replayed out_;
    std::string partial_;  // the record read so far, not ended yet
    std::size_t offset_ = 0;
    std::size_t number_ = 0;
    // An unreadable record is a torn last one only when nothing follows it.
    std::optional<std::string> bad_;
    std::optional<JobsAtHand> jobs_;
    bool foreign_ = false;  // the run record is of another jobs file
};

// Reads a journal's text at once, as a Replayer would. A last record cut short or unreadable is
// ignored (it never announced a request that went out: the one after a record is sent only once it
// is on disk); an unreadable record before it is damage, and so is a whole record naming a line the
// run does not have, wherever it stands.
Result<Replayed> replay(std::string_view text);
Result<Replayed> replay(std::string_view text, const JobsAtHand& jobs);

// An operation's ID as the service wrote it: always digits, but a number in
// one answer and text in another, and a script reading the results compares
// it with what the service says.
struct OperationId {
    std::string digits;  // empty: none known
    bool number = false;
    // The JSON value: 1004 or "1004".
    std::string json() const;
};

// Why a line did not succeed: the service's error record (code, message and
// the field at fault where it named one), or one of ours for what went wrong
// here, with a code of our own.
struct LineError {
    std::string code;
    std::string message;
    std::string field;  // empty: none
    // {"code":...,"message":...[,"field":...]}
    std::string json() const;
};

// How an operation that ended failed or canceled is told: the code the
// service's record gave (none: the state itself) and a sentence.
LineError operationError(std::string_view state, std::string_view code);

// The service's error record in a failure answer's body,
// {"error":{"code":...,"message":...,"field":...}}; none when the body holds
// no such record with a code.
std::optional<LineError> serviceError(std::string_view body);

// The records, each one line of compact JSON with its line break.
std::string headerRecord(const RunHeader& header);
std::string announceRecord(std::size_t line, std::string_view key);
std::string operationRecord(std::size_t line, const OperationId& id);
// `error` is none only for a line that succeeded; `operation` is the
// service's final record of it (JSON), or empty when the line ended without
// one; `image` the downloaded file under the directory.
std::string finalRecord(std::size_t line, std::string_view state, const OperationId& id,
                        const std::optional<LineError>& error, std::string_view image,
                        std::string_view operation);

// A line of results.jsonl from a final record of the journal. Records the
// journal took before the ID kept its type and errors were records (`"id"`
// as text, `"error"` as a sentence) are brought to today's form: the ID's
// type from the service's record inside, the sentence as an error's message.
Result<std::string> resultRecord(std::string_view finalText);

// Counts for `status` and the status line.
struct Counts {
    std::size_t lines = 0;
    // No operation known yet: not sent, or sent without an answer that
    // named one. The service may hold it, but only under the line's key,
    // so it is resent under that key and still counts as to be done.
    std::size_t pending = 0;
    std::size_t running = 0;  // an operation the service accepted, not final
    std::size_t succeeded = 0;
    std::size_t failed = 0;    // failed or canceled, or its answer was unusable
    std::size_t rejected = 0;  // refused by the service when submitted
};
Counts countsOf(const Replayed& replayed);
std::string countsJson(const Counts& counts);

// The journal file of a run directory, open for appending.
class Journal {
  public:
    // Opens DIR/journal.jsonl, making DIR (privately) and the file when
    // missing, and reads what is there; a torn last record is cut off so the
    // next one starts on a line of its own. Read-only: nothing is made or cut.
    static Result<Journal> open(const std::string& dir, bool readOnly = false);
    // The same for a run of the jobs file at hand: a record naming a line
    // that file does not have is damage.
    static Result<Journal> open(const std::string& dir, const JobsAtHand& jobs);

    const Replayed& replayed() const { return replayed_; }
    // Drops what was read of each line, once the caller keeps it its own way.
    void forgetLines() { replayed_.lines = LineTable{}; }
    // Written now, on disk at the next sync; where they start in the file.
    Result<std::uint64_t> append(std::string_view records);
    // Bytes of the file from `offset`, as appended before.
    Result<std::string> readAt(std::uint64_t offset, std::size_t size) const;
    // Everything appended so far reaches the disk.
    Status sync();

  private:
    static Result<Journal> open(const std::string& dir, bool readOnly, Replayer replayer);
    Journal(platform::UniqueFd fd, std::string path, Replayed replayed)
        : fd_(std::move(fd)),
          path_(std::move(path)),
          replayed_(std::move(replayed)),
          size_(replayed_.wholeBytes) {}
    platform::UniqueFd fd_;
    std::string path_;
    Replayed replayed_;
    std::uint64_t size_;  // the file's length: only this journal writes it
};

// Makes the run's header for a new journal, or checks the one it has against
// the jobs file: a directory of another jobs file is refused. The header is
// on disk before this returns.
Result<RunHeader> establishRun(Journal& journal, const std::string& dir,
                               std::string_view jobsDigest, std::size_t lines);

}  // namespace tavrin::batch
