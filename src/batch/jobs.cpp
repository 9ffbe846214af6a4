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
            line_.append(part.substr(0, kLineLimit + 2 - lineSize_));
        }
        lineSize_ += part.size();
        offset_ += part.size();
        if (end == std::string_view::npos) {
            return {};
        }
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
    }
    line_.clear();
    return {};
}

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
    return JobsFile(std::move(fd), path, std::move(*jobs), scanner.digest());
}

Result<std::string> JobsFile::body(const Job& job) const {
    return platform::readAt(fd_, job.offset, job.size, path_);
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
