#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/platform.hpp"
#include "platform/sha256.hpp"

// The input of a batch: one JSON request body per line, checked whole before
// anything is sent. Only where each line lies is kept; a body is read again
// from the file when it is sent, so a long input never sits in memory.
namespace tavrin::batch {

// A line longer than this is refused, as the service would refuse its body.
inline constexpr std::size_t kLineLimit = 64 * 1024;

// 16 bytes a line: a hundred thousand lines take under 2 MiB.
struct Job {
    std::uint64_t offset = 0;  // of the body in the file
    std::uint32_t line = 0;    // 1-based, counting blank lines too
    std::uint32_t size = 0;    // of the body, without a trailing carriage return
};
static_assert(sizeof(Job) == 16);

// Checks lines as they come, in one pass, and notes where each body lies.
// Feed it the file's bytes in any slices, then call finish.
class JobsScanner {
  public:
    JobsScanner();
    ~JobsScanner();
    JobsScanner(const JobsScanner&) = delete;
    JobsScanner& operator=(const JobsScanner&) = delete;

    // The first bad line fails the whole input with its number.
    Status feed(std::string_view bytes);
    // The jobs found; fails when the input holds none.
    Result<std::vector<Job>> finish();
    // SHA-256 of every byte fed, after finish.
    const std::string& digest() const { return digest_; }
    // Per job, in order, the first 64 bits of its body's SHA-256, after
    // finish: what a body read again must still hash to.
    std::vector<std::uint64_t> takeBodyDigests() { return std::move(bodyDigests_); }

  private:
    Status endLine();
    platform::Sha256 hash_;
    std::vector<Job> jobs_;
    std::vector<std::uint64_t> bodyDigests_;
    std::string line_;  // the current line, while it is within the limit
    std::uint64_t offset_ = 0;
    std::uint64_t lineStart_ = 0;
    std::size_t lineSize_ = 0;  // bytes of the current line seen so far
    bool nonBlank_ = false;     // of the current line
    std::uint32_t number_ = 0;
    std::string digest_;
};

// The jobs file of a run, open for reading bodies again.
class JobsFile {
  public:
    // Reads `path` once, checking every line.
    static Result<JobsFile> open(const std::string& path);

    const std::vector<Job>& jobs() const { return jobs_; }
    const std::string& digest() const { return digest_; }
    // The body of the `index`-th job, read again from the file and hashed
    // again: a file rewritten in place since it was checked is refused, so
    // only bytes that were checked are ever sent.
    Result<std::string> body(std::size_t index) const;

  private:
    JobsFile(platform::UniqueFd fd, std::string path, std::vector<Job> jobs,
             std::vector<std::uint64_t> bodyDigests, std::string digest)
        : fd_(std::move(fd)),
          path_(std::move(path)),
          jobs_(std::move(jobs)),
          bodyDigests_(std::move(bodyDigests)),
          digest_(std::move(digest)) {}
    platform::UniqueFd fd_;
    std::string path_;
    std::vector<Job> jobs_;
    std::vector<std::uint64_t> bodyDigests_;  // 8 bytes a line
    std::string digest_;
};

// The first 64 bits of the body's SHA-256.
std::uint64_t bodyDigest(std::string_view body);

// The idempotency key of a line: fixed by the run's identifier, the line's
// number and its content, and acceptable to the service (letters, digits
// and hyphens, 67 characters).
std::string lineKey(std::string_view runId, std::size_t line, std::string_view body);

}  // namespace tavrin::batch
