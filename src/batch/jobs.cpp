/*
 * Checks a jobs file line by line and remembers where each request body lies, so that a body can
 * be fetched and verified again later. JobsFile::open pushes the file through JobsScanner in
 * chunks: feed splits lines, endLine judges each one, and finish hands over the jobs. Jobs and
 * body digests are parallel lists sharing an index, which JobsFile::body uses to read one body and
 * compare it with what was checked.
 */
#include "batch/jobs.hpp"

#include <algorithm>

#include "batch/read_chunks.hpp"
#include "json/valid.hpp"
#include "platform/durable.hpp"
#include "platform/sha256.hpp"

namespace tavrin::batch {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

JobsScanner::JobsScanner() = default;

JobsScanner::~JobsScanner() = default;

Status JobsScanner::feed(std::string_view bytes) {
    hash_.update(bytes);
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!nonBlank_) {
            nonBlank_ = std::any_of(part.begin(), part.end(), [](char c) { return !blank(c); });
        }
        // One byte past the limit is kept: it may be the carriage return.
        if (lineSize_ <= kLineLimit + 1) {
            // The test above keeps this subtraction at 1 or more. line_ stops at 65,538 bytes
            // while lineSize_ counts on, so an endless line costs no more memory yet is still
            // known to be too long.
            line_.append(part.substr(0, kLineLimit + 2 - lineSize_));
        }
        lineSize_ += part.size();
        offset_ += part.size();
        if (end == std::string_view::npos) {
            return {};
        }
        // Runs before lineStart_ moves on, since the job it records takes its offset from there.
        TAVRIN_TRY(endLine());
        bytes.remove_prefix(end + 1);
        ++offset_;
        lineStart_ = offset_;
    }
    return {};
}

Status JobsScanner::endLine() {
    ++number_;
    std::size_t size = lineSize_;
    const bool nonBlank = nonBlank_;
    // Within this bound line_ holds the whole line, so its last byte is the line's. With a
    // carriage return 65,537 bytes shrink to 65,536 and pass; without one they are refused.
    if (size > 0 && size <= kLineLimit + 1 && line_.back() == '\r') {
        --size;
    }
    std::string_view body(line_.data(), std::min(size, line_.size()));
    lineSize_ = 0;
    nonBlank_ = false;
    if (nonBlank) {
        const std::string where = "line " + std::to_string(number_) + ": ";
        if (size > kLineLimit) {
            return fail(where + "longer than 64 KiB; nothing was sent");
        }
        if (!json::isValid(body)) {
            return fail(where + "not valid JSON; nothing was sent");
        }
        jobs_.push_back(Job{lineStart_, number_, static_cast<std::uint32_t>(size)});
        bodyDigests_.push_back(bodyDigest(body));
    }
    line_.clear();
    return {};
}

// A last line without a newline is still open here and is closed first. The jobs are moved out, so
// this is to be called once.
Result<std::vector<Job>> JobsScanner::finish() {
    if (lineSize_ > 0) {
        TAVRIN_TRY(endLine());
    }
    auto digest = hash_.finishHex();
    if (!digest) {
        return fail("the jobs file could not be hashed");
    }
    digest_ = std::move(*digest);
    if (jobs_.empty()) {
        return fail("the jobs file holds no request; nothing was sent");
    }
    jobs_.shrink_to_fit();
    bodyDigests_.shrink_to_fit();
    return std::move(jobs_);
}

Result<JobsFile> JobsFile::open(const std::string& path) {
    TAVRIN_TRY_VALUE(platform::UniqueFd fd, platform::openFile(path, platform::FileAccess::Read));
    TAVRIN_TRY_VALUE(const bool regular, platform::isRegularFile(fd, path));
    // Bodies are read again by their offset, which only a regular file keeps.
    if (!regular) {
        return fail(path + " is not a regular file");
    }
    JobsScanner scanner;
    TAVRIN_TRY(readChunks(fd, path, [&](std::string_view chunk) -> Status {
        if (Status fed = scanner.feed(chunk); !fed) {
            return fail(path + " " + fed.error().message);
        }
        return {};
    }));
    auto jobs = scanner.finish();
    if (!jobs) {
        return fail(path + " " + jobs.error().message);
    }
    return JobsFile(std::move(fd), path, std::move(*jobs), scanner.takeBodyDigests(),
                    scanner.digest());
}

Result<std::string> JobsFile::body(std::size_t index) const {
    const Job& job = jobs_.at(index);
    auto read = platform::readAt(fd_, job.offset, job.size, path_);
    if (!read || bodyDigest(*read) != bodyDigests_.at(index)) {
        // Read short or changed: either way the file is no longer the one
        // that was checked, and what would go out is not what was checked.
        return fail(path_ + " changed while the run was using it (line " +
                    std::to_string(job.line) +
                    " is not what was checked), so nothing more was sent; put it back as it "
                    "was and run the same command again to continue");
    }
    return read;
}

std::uint64_t bodyDigest(std::string_view body) {
    const std::string hex = platform::sha256Hex(body);
    std::uint64_t value = 0;
    // Sixteen lower-case hex digits of four bits fill the 64 bits, the first digit ending highest:
    // "ba" alone would give 11 * 16 + 10 = 186.
    for (char c : std::string_view(hex).substr(0, 16)) {
        value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

std::string lineKey(std::string_view runId, std::size_t line, std::string_view body) {
    // The length of each part goes in first, so no two inputs hash alike by
    // moving bytes from one part to the next.
    std::string material = std::to_string(runId.size()) + ":" + std::string(runId) + ":" +
                           std::to_string(line) + ":" + std::to_string(body.size()) + ":";
    material += body;
    return "tb-" + platform::sha256Hex(material);
}

}  // namespace tavrin::batch
