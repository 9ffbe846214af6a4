#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/platform.hpp"

// The run's memory: an append-only file of JSON lines in the run directory.
// A line's idempotency key is on disk before its request goes out, so after
// any crash the same key is sent again and the service answers with the same
// operation.
namespace tavrin::batch {

// The first record: what makes the keys, and what the run was made from.
struct RunHeader {
    std::string runId;       // 32 hexadecimal digits from the secure random source
    std::string jobsDigest;  // SHA-256 of the jobs file
    std::size_t lines = 0;   // requests in it
};

// What the journal says of one input line.
struct LineRecord {
    bool announced = false;  // its key was written: it may have been sent
    std::string id;          // the operation, once an answer named it
    std::string state;       // set once the line is final
    // Where the final record is in the file, without its line break: the
    // records stay on disk rather than in memory.
    std::uint64_t finalAt = 0;
    std::uint32_t finalSize = 0;
};

struct Replayed {
    std::optional<RunHeader> header;
    std::map<std::size_t, LineRecord> lines;
    // Bytes of whole records; what follows is a torn last record, ignored.
    std::size_t wholeBytes = 0;
};

// Reads a journal's text. A last record cut short or unreadable is ignored
// (it never announced a request that went out: the one after a record is
// sent only once it is on disk); an unreadable record before it is damage.
Result<Replayed> replay(std::string_view text);

// The records, each one line of compact JSON with its line break.
std::string headerRecord(const RunHeader& header);
std::string announceRecord(std::size_t line, std::string_view key);
std::string operationRecord(std::size_t line, std::string_view id);
// `operation` is the service's final record of it (JSON), or empty when the
// line ended without one; `image` the downloaded file under the directory.
std::string finalRecord(std::size_t line, std::string_view state, std::string_view id,
                        std::string_view error, std::string_view image, std::string_view operation);

// Counts for `status` and the status line.
struct Counts {
    std::size_t lines = 0;
    std::size_t pending = 0;  // not sent yet
    std::size_t running = 0;  // sent, not final
    std::size_t succeeded = 0;
    std::size_t failed = 0;  // failed, canceled or refused by the service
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

    const Replayed& replayed() const { return replayed_; }
    // Written now, on disk at the next sync; where they start in the file.
    Result<std::uint64_t> append(std::string_view records);
    // Bytes of the file from `offset`, as appended before.
    Result<std::string> readAt(std::uint64_t offset, std::size_t size) const;
    // Everything appended so far reaches the disk.
    Status sync();

  private:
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
