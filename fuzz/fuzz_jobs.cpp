// The batch jobs scanner: fed the whole input at once and fed it again in
// slices cut by the first eight bytes, it comes to the same verdict, the
// same jobs and the same digests; every job lies inside the input, on a
// line of its own, and hashes to the digest kept for it.

#include <cstdint>
#include <cstring>

#include "batch/jobs.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tavrin;

struct Scan {
    bool fed = true;
    std::string error;
    std::vector<batch::Job> jobs;
    std::vector<std::uint64_t> bodyDigests;
    std::string digest;
};

Scan scan(const std::vector<std::string_view>& pieces) {
    batch::JobsScanner scanner;
    Scan out;
    for (std::string_view piece : pieces) {
        if (Status fed = scanner.feed(piece); !fed) {
            out.fed = false;
            out.error = fed.error().message;
            return out;
        }
    }
    auto jobs = scanner.finish();
    if (!jobs) {
        out.error = jobs.error().message;
        return out;
    }
    out.jobs = std::move(*jobs);
    out.bodyDigests = scanner.takeBodyDigests();
    out.digest = scanner.digest();
    return out;
}

bool same(const batch::Job& a, const batch::Job& b) {
    return a.offset == b.offset && a.line == b.line && a.size == b.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t key = 0;
    std::memcpy(&key, data, std::min<std::size_t>(size, sizeof key));
    const std::string_view text = fuzz::asText(data, size);

    const Scan whole = scan({text});
    const Scan pieces = scan(fuzz::slices(text, key));
    fuzz::require(whole.fed == pieces.fed && whole.error == pieces.error,
                  "the verdict does not depend on the slices");
    fuzz::require(whole.digest == pieces.digest, "the file's digest does not depend on the slices");
    fuzz::require(whole.jobs.size() == pieces.jobs.size() &&
                      std::equal(whole.jobs.begin(), whole.jobs.end(), pieces.jobs.begin(), same),
                  "the jobs do not depend on the slices");
    fuzz::require(whole.bodyDigests == pieces.bodyDigests,
                  "the body digests do not depend on the slices");
    if (!whole.error.empty()) {
        fuzz::require(whole.jobs.empty(), "a refused input gives no job");
        return 0;
    }
    fuzz::require(!whole.jobs.empty(), "an accepted input holds a job");
    fuzz::require(whole.digest.size() == 64, "the digest is SHA-256 in hexadecimal");
    fuzz::require(whole.bodyDigests.size() == whole.jobs.size(), "one body digest per job");
    std::uint32_t lastLine = 0;
    for (std::size_t i = 0; i < whole.jobs.size(); ++i) {
        const batch::Job& job = whole.jobs[i];
        fuzz::require(job.offset + job.size <= size, "a body lies inside the input");
        fuzz::require(job.line > lastLine, "jobs come in line order");
        lastLine = job.line;
        fuzz::require(job.size <= batch::kLineLimit, "a body is within the line limit");
        fuzz::require(job.offset == 0 || text[job.offset - 1] == '\n', "a body starts a line");
        const std::string_view body = text.substr(job.offset, job.size);
        fuzz::require(body.find('\n') == std::string_view::npos, "a body is one line");
        fuzz::require(batch::bodyDigest(body) == whole.bodyDigests[i],
                      "a body hashes to the digest kept for it");
        // The line number counts every line break before the body.
        const auto breaks = std::count(text.begin(), text.begin() + job.offset, '\n');
        fuzz::require(static_cast<std::uint32_t>(breaks) + 1 == job.line,
                      "the line number counts the lines before it");
    }
    return 0;
}
