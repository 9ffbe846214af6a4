#include "batch/jobs.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "batch/read_chunks.hpp"
#include "json/valid.hpp"

namespace tavrin::batch {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

}  // namespace

struct JobsScanner::Hash {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool good = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~Hash() { EVP_MD_CTX_free(context); }
    Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
};

JobsScanner::JobsScanner() : hash_(std::make_unique<Hash>()) {}

JobsScanner::~JobsScanner() = default;

Status JobsScanner::feed(std::string_view bytes) {
    if (!hash_->good || EVP_DigestUpdate(hash_->context, bytes.data(), bytes.size()) != 1) {
        hash_->good = false;
    }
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
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!hash_->good || EVP_DigestFinal_ex(hash_->context, digest.data(), &length) != 1) {
        return fail("the jobs file could not be hashed");
    }
    hash_->good = false;
    digest_ = hex(std::span(digest.data(), length));
    if (jobs_.empty()) {
        return fail("the jobs file holds no request; nothing was sent");
    }
    jobs_.shrink_to_fit();
    return std::move(jobs_);
}

Result<JobsFile> JobsFile::open(const std::string& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return fail(platform::osError("open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(platform::osError("open", path, errno));
    }
    // Bodies are read again by their offset, which only a regular file keeps.
    if (!S_ISREG(st.st_mode)) {
        return fail(path + " is not a regular file");
    }
    JobsScanner scanner;
    TAVRIN_TRY(readChunks(fd.get(), path, [&](std::string_view chunk) -> Status {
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
    std::string out(job.size, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(job.offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail(platform::osError("read", path_, n < 0 ? errno : EIO));
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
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
