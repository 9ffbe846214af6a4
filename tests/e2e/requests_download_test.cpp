// requests download end to end: what is checked before anything is written,
// the file it creates, and the report.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kRecordPath = "/api/v1/managed_requests/42";
constexpr const char* kArtifactPath = "/api/v1/managed_requests/42/artifact";
constexpr const char* kUsage = "tavrin-ctl requests download ID [flags]";

std::string sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        static const char* digits = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

std::string png(std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    for (std::size_t i = bytes.size(); i < size; ++i) {
        bytes += static_cast<char>(i * 31 % 251);
    }
    return bytes;
}

std::string record(const std::string& digest, const std::string& type = "image/png",
                   const std::string& state = "succeeded") {
    return R"({"id":42,"state":")" + state + R"(","result":{"sha256":")" + digest +
           R"(","content_type":")" + type + R"(","expires_at":"tomorrow"}})";
}

// Whether the program can write into the directory without giving the file
// a name until it is whole: the file system makes files without a name, and
// /proc is there to name one for the link.
bool filesWithoutANameIn(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool named = std::filesystem::exists("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    return named;
}

class Download : public ToolTest {
  protected:
    ToolResult download(const std::string& file, const std::string& id = "42") {
        // "--" so that an ID such as -1 is not taken for a flag.
        return run({"requests", "download", "--file", file, "--", id});
    }
    TempDir dir;
};

TEST_F(Download, WritesANewPrivateFileAndReports) {
    const std::string image = png(4096);
    const std::string digest = sha256(image);
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"out.png", "out.png"},
        {"a\\b&c.png", "a\\\\b\\u0026c.png"},
    };
    for (const auto& c : cases) {
        server.expect("GET", kRecordPath, Answer(200, record(digest)));
        server.expect("GET", kArtifactPath, Answer(200, image).type("image/png"));
        const std::string path = dir.file(c.name);
        const auto r = download(path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, R"({"bytes":4096,"file":")" + dir.path() + "/" + c.shown +
                             R"(","sha256":")" + digest + "\"}\n");
        EXPECT_EQ(dir.read(c.name), image);
        EXPECT_EQ(modeOf(path), 0600u);
        const auto sent = server.lastRequest();
        EXPECT_EQ(sent.header("Accept"), "application/json");
    }
}

TEST_F(Download, BadIdOrNoFileSendsNothing) {
    for (const char* id : {"0", "007", "-1", "12a", " 1"}) {
        expectReported(download(dir.file("x.png"), id),
                       "provide a request ID and --file destination", kUsage);
    }
    expectReported(run({"requests", "download", "42"}),
                   "provide a request ID and --file destination", kUsage);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Download, RecordWithoutADownloadableImageStopsBeforeTheArtifact) {
    const std::string digest(64, 'c');
    const std::vector<std::string> records = {
        record(digest, "image/jpeg"),           record(std::string(64, 'C')),
        record(digest, "image/png", "running"), R"({"state":"succeeded","result":null})",
        R"({"state":"succeeded","result":[]})",
    };
    for (const auto& body : records) {
        server.expect("GET", kRecordPath, Answer(200, body));
        expectReported(download(dir.file("x.png")), "request has no downloadable image", kUsage);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.png")));
}

TEST_F(Download, ArtifactThatDoesNotVerifyLeavesNoFile) {
    const std::string image = png(100);
    struct Case {
        std::string artifact;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {image.substr(0, 7), sha256(image.substr(0, 7))},
        {"GIF89a-not-a-png", sha256("GIF89a-not-a-png")},
        {image, sha256(image + "x")},
        {"", sha256("")},
    };
    for (const auto& c : cases) {
        server.expect("GET", kRecordPath, Answer(200, record(c.digest)));
        server.expect("GET", kArtifactPath, Answer(200, c.artifact));
        expectReported(download(dir.file("x.png")), "artifact integrity verification failed",
                       kUsage);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.png")));
}

TEST_F(Download, ArtifactCapIsEightMiB) {
    const std::string atCap = png(8 * 1024 * 1024);
    server.expect("GET", kRecordPath, Answer(200, record(sha256(atCap))));
    server.expect("GET", kArtifactPath, Answer(200, atCap));
    auto r = download(dir.file("big.png"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(dir.file("big.png")), atCap.size());

    const std::string over = png(atCap.size() + 1);
    server.expect("GET", kRecordPath, Answer(200, record(sha256(over))));
    server.expect("GET", kArtifactPath, Answer(200, over));
    expectReported(download(dir.file("over.png")), "API response exceeds limit", kUsage);
    EXPECT_FALSE(std::filesystem::exists(dir.file("over.png")));
}

TEST_F(Download, ArtifactErrorsComeFromTheRequestCore) {
    const std::string image = png(64);
    server.expect("GET", kRecordPath, Answer(200, record(sha256(image))));
    server.expect("GET", kArtifactPath, Answer(410, R"({"error":{"code":"expired"}})"));
    expectReported(download(dir.file("x.png")), "API returned HTTP 410 (expired)", kUsage);
}

TEST_F(Download, DestinationMustBeNew) {
    const std::string image = png(64);
    const std::string existing = dir.write("taken.png", "keep me");
    std::vector<std::string> targets = {existing, dir.file("no/such/dir.png"), dir.path()};
    // Wine sees nothing at a dangling POSIX link (Windows has links of its
    // own), so only the native program is given one.
    if (windowsProgram().empty()) {
        targets.push_back(dir.file("link.png"));
        ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), targets.back().c_str()), 0);
    }
    for (const std::string& target : targets) {
        server.expect("GET", kRecordPath, Answer(200, record(sha256(image))));
        server.expect("GET", kArtifactPath, Answer(200, image));
        expectReported(download(target), "destination must be a new writable file", kUsage);
    }
    EXPECT_EQ(dir.read("taken.png"), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
}

// The file-size limit stops the program part-way through writing the image:
// by the default action of SIGXFSZ, as a kill would, or with a failed write
// where the signal is ignored. Neither leaves anything under the name, so
// the next run can download it; where the file had no name yet, neither
// leaves anything at all.
TEST_F(Download, StoppedWhileWritingLeavesNothingUnderTheName) {
    if (!windowsProgram().empty()) {
        GTEST_SKIP() << "resource limits are set on the native program only";
    }
    const std::string image = png(64 * 1024);
    const std::string digest = sha256(image);
    const std::string target = dir.file("out.png");
    const bool withoutAName = filesWithoutANameIn(dir.path());
    for (const bool signalIgnored : {false, true}) {
        std::atomic<int> pid{0};
        const auto tellPid = [&pid](int started) {
            pid = started;
            pid.notify_all();
        };
        // Set while the program waits for the record, long before it writes.
        server.expect("GET", kRecordPath, Answer(200, record(digest)).whenAsked([&pid] {
            pid.wait(0);  // told once the program runs, usually long before
            rlimit limit{};
            ::prlimit(pid.load(), RLIMIT_FSIZE, nullptr, &limit);
            limit.rlim_cur = 4096;
            ::prlimit(pid.load(), RLIMIT_FSIZE, &limit, nullptr);
        }));
        server.expect("GET", kArtifactPath, Answer(200, image));
        // An ignored signal stays ignored in the program it starts.
        const auto previous = std::signal(SIGXFSZ, signalIgnored ? SIG_IGN : SIG_DFL);
        const auto r = runToolWith({"requests", "download", "--file", target, "--", "42"},
                                   baseEnv(), {}, {}, StartOptions{{}, tellPid});
        std::signal(SIGXFSZ, previous);
        if (signalIgnored) {
            expectReported(r, "artifact write failed", kUsage);
            EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
        } else {
            EXPECT_EQ(r.signal, SIGXFSZ) << r.status << "\n" << r.err;
        }
        if (withoutAName) {
            // The file had no name yet, so it went with the process.
            for (const std::string& left : entriesStartingWith(dir.path(), "")) {
                ADD_FAILURE() << "left behind: " << left << " (signal ignored: " << signalIgnored
                              << ")";
                std::filesystem::remove(dir.file(left));
            }
        } else {
            // A file system without files that have no name: a killed run
            // may leave its temporary file, hidden and the owner's alone.
            for (const std::string& left : entriesStartingWith(dir.path(), ".tavrin-ctl-")) {
                EXPECT_EQ(modeOf(dir.file(left)), 0600u) << left;
                std::filesystem::remove(dir.file(left));
            }
        }
        EXPECT_FALSE(std::filesystem::exists(target)) << "signal ignored: " << signalIgnored;

        server.expect("GET", kRecordPath, Answer(200, record(digest)));
        server.expect("GET", kArtifactPath, Answer(200, image));
        const auto again = download(target);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(dir.read("out.png"), image);
        std::filesystem::remove(target);
    }
}

TEST_F(Download, DestinationThatAppearsDuringTheDownloadIsKept) {
    const std::string image = png(4096);
    const std::string target = dir.file("out.png");
    server.expect("GET", kRecordPath, Answer(200, record(sha256(image))));
    server.expect("GET", kArtifactPath,
                  Answer(200, image).whenAsked([&target] { writeFile(target, "someone else's"); }));
    expectReported(download(target), "destination must be a new writable file", kUsage);
    EXPECT_EQ(dir.read("out.png"), "someone else's");
    EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
}

}  // namespace
}  // namespace tavrin::test
