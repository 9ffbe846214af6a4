// The runner's results and faults in-process, against a strict scripted
// service: each call a test expects is answered at once, any other fails it.
// The answers are final ones (no poll or retry is due), so nothing waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "batch/jobs.hpp"
#include "batch/journal.hpp"
#include "batch/run.hpp"
#include "json/valid.hpp"
#include "platform/platform.hpp"
#include "scratch.hpp"

namespace tavrin::batch {
namespace {

using Finished = api::ApiClient::Finished;

// A whole answer: a 2xx body, or a refusal with the service's error record.
struct Answer {
    long status = 200;
    std::string body;
    bool json = true;  // false: a 2xx body the client expected as JSON and found not to be
};

// One call the test expects, in order among the calls to its place.
struct Expected {
    std::string method;
    std::string path;
    Answer answer;
};

class ScriptedClient final : public api::ApiClient {
  public:
    explicit ScriptedClient(std::vector<Expected> script) : script_(script.begin(), script.end()) {}
    ~ScriptedClient() override {
        for (const Expected& e : script_) {
            ADD_FAILURE() << "expected call not made: " << e.method << " " << e.path;
        }
    }

    Ticket start(const Context&, api::Call call) override {
        const Ticket ticket = next_++;
        sent.push_back(call.method + " " + call.path +
                       (call.body ? " " + std::string(*call.body) : ""));
        // The first expected call to the same place: calls to different places
        // may go in any order, since a step due now and a line not begun
        // race for the next slot.
        const auto it = std::find_if(script_.begin(), script_.end(), [&](const Expected& e) {
            return e.method == call.method && e.path == call.path;
        });
        if (it == script_.end()) {
            ADD_FAILURE() << "unexpected call: " << call.method << " " << call.path;
            finished_.push_back({ticket, fail("unexpected"), 400, {}, true});
            return ticket;
        }
        const Expected e = *it;
        script_.erase(it);
        Finished f{ticket, std::string(e.answer.body), e.answer.status};
        if (e.answer.status < 200 || e.answer.status > 299) {
            f.reply = fail("API returned HTTP " + std::to_string(e.answer.status));
            f.errorBody = e.answer.body;
        } else if (!e.answer.json) {
            f.reply = fail("the answer is not valid JSON");
        }
        finished_.push_back(std::move(f));
        return ticket;
    }

    std::vector<std::string> sent;

  protected:
    std::vector<Finished> waitSome(std::optional<std::chrono::steady_clock::time_point>) override {
        return std::exchange(finished_, {});
    }

  private:
    std::deque<Expected> script_;
    std::vector<Finished> finished_;
    Ticket next_ = 1;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

std::string imageRecord(std::string_view id, std::string_view contentType,
                        std::string_view digest) {
    return std::string(R"({"id":)") + std::string(id) +
           R"(,"kind":"image","state":"succeeded","error":null,"result":{"content_type":")" +
           std::string(contentType) + R"(","sha256":")" + std::string(digest) + R"("}})";
}

std::string textRecord(std::string_view id) {
    return std::string(R"({"id":)") + std::string(id) +
           R"(,"kind":"text","state":"succeeded","error":null,"result":{"text":"hi"}})";
}

class BatchResults : public ::testing::Test {
  protected:
    // Writes the jobs (one body a line) and opens the run as the program does.
    void prepare(const std::vector<std::string>& bodies) {
        std::string text;
        for (const std::string& b : bodies) text += b + "\n";
        test::writeFile(jobsPath(), text);
        auto opened = JobsFile::open(jobsPath());
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        jobs.emplace(std::move(*opened));
        auto j = Journal::open(dir());
        ASSERT_TRUE(j.has_value()) << j.error().message;
        journal.emplace(std::move(*j));
        auto h = establishRun(*journal, dir(), jobs->digest(), jobs->jobs().size());
        ASSERT_TRUE(h.has_value()) << h.error().message;
        header = *h;
    }

    RunReport run(ScriptedClient& client, bool download, int parallel = 4) {
        RunSettings settings;
        settings.dir = dir();
        settings.parallel = parallel;
        settings.download = download;
        return runJobs(*jobs, header, *journal, settings, client, err);
    }

    std::vector<std::string> results() {
        std::vector<std::string> lines;
        std::istringstream in(test::readFile(dir() + "/results.jsonl"));
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(json::isValid(line)) << line;
            lines.push_back(line);
        }
        return lines;
    }

    std::string dir() const { return scratch.file("run"); }
    std::string jobsPath() const { return scratch.file("jobs.jsonl"); }

    test::TempDir scratch;
    std::optional<JobsFile> jobs;
    std::optional<Journal> journal;
    RunHeader header;
    std::ostringstream err;
};

// The ID keeps its type, a refusal is `rejected` with the service's error
// record and counted apart, and the run still ends with its results.
TEST_F(BatchResults, IdsKeepTheirTypeAndARefusedLineIsRejected) {
    prepare({R"({"n":1})", R"({"n":2})", R"({"n":3})"});
    ScriptedClient client({
        {"POST", "managed_requests", {200, textRecord("1001")}},
        {"POST", "managed_requests", {200, textRecord("\"1002\"")}},
        {"POST",
         "managed_requests",
         {422, R"({"error":{"code":"validation_failed","message":"input is empty",)"
               R"("field":"input"}})"}},
    });
    const RunReport report = run(client, false);
    EXPECT_EQ(report.ending, Ending::SomeFailed) << report.message;
    EXPECT_EQ(countsJson(report.counts),
              R"({"lines":3,"pending":0,"running":0,"succeeded":2,"failed":0,"rejected":1,)"
              R"("complete":true})");
    const auto lines = results();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(R"({"line":1,"state":"succeeded","id":1001,"error":null,)"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(R"({"line":2,"state":"succeeded","id":"1002","error":null,)"))
        << lines[1];
    EXPECT_EQ(lines[2], R"({"line":3,"state":"rejected","error":{"code":"validation_failed",)"
                        R"("message":"input is empty","field":"input"}})");
    EXPECT_EQ(err.str(), "line 3: rejected: validation_failed: input is empty\n");
    const auto replayed = replay(test::readFile(dir() + "/journal.jsonl"));
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(countsJson(countsOf(*replayed)), countsJson(report.counts));
}

// An operation that exists, or may, but whose answer or artefact can never
// be used ends its line failed at once, with its ID when known and what was
// wrong; the other line succeeds and the run writes its results. Before,
// each such line was retried until its attempts ran out, every run again.
TEST_F(BatchResults, AnUnusableAnswerOrArtefactFailsItsLineAndTheRunCompletes) {
    const std::string good = std::string(64, 'a');
    struct Case {
        std::string name;
        std::vector<Expected> script;  // for line 1; line 2 follows
        bool download;
        std::string id;  // in the result: none, or its JSON
        std::string code;
        std::string words;  // in the message
    };
    const std::string png = platform::sha256Hex(kPng);
    const std::vector<Case> cases = {
        {"a 2xx answer that is no JSON",
         {{"POST", "managed_requests", {200, "<html>", false}}},
         false,
         "",
         "unusable_answer",
         "is not JSON"},
        {"an answer without an ID",
         {{"POST", "managed_requests", {200, R"({"state":"queued"})"}}},
         false,
         "",
         "unusable_answer",
         "names no operation ID"},
        {"an ID with a slash",
         {{"POST", "managed_requests", {200, R"({"id":"12/34","state":"queued"})"}}},
         false,
         "",
         "unusable_answer",
         "names operation \\\"12/34\\\", which is no request ID"},
        {"an ID that is not digits",
         {{"POST", "managed_requests", {200, R"({"id":"mr_5a000001","state":"queued"})"}}},
         false,
         "",
         "unusable_answer",
         "names operation \\\"mr_5a000001\\\""},
        {"upper-case digest",
         {{"POST", "managed_requests", {200, imageRecord("5", "image/png", std::string(64, 'A'))}}},
         true,
         "5",
         "not_downloadable",
         "request has no downloadable image"},
        {"no digest",
         {{"POST", "managed_requests", {200, imageRecord("5", "image/png", "")}}},
         true,
         "5",
         "not_downloadable",
         "request has no downloadable image"},
        {"not a PNG",
         {{"POST", "managed_requests", {200, imageRecord("5", "image/jpeg", good)}}},
         true,
         "5",
         "not_downloadable",
         "request has no downloadable image"},
        {"a digest mismatch",
         {{"POST", "managed_requests", {200, imageRecord("5", "image/png", good)}},
          {"GET", "managed_requests/5/artifact", {200, kPng}}},
         true,
         "5",
         "artifact_unverified",
         "artifact integrity verification failed"},
        {"no artefact",
         {{"POST", "managed_requests", {200, imageRecord("5", "image/png", png)}},
          {"GET",
           "managed_requests/5/artifact",
           {404, R"({"error":{"code":"artifact_not_found","message":"gone"}})"}}},
         true,
         "5",
         "artifact_not_found",
         "gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case's files are closed first: Windows removes no open file.
        journal.reset();
        jobs.reset();
        std::filesystem::remove_all(dir());
        err.str("");
        prepare({R"({"n":1})", R"({"n":2})"});
        std::vector<Expected> script = c.script;
        script.push_back({"POST", "managed_requests", {200, textRecord("7")}});
        ScriptedClient client(script);
        const RunReport report = run(client, c.download, 1);
        EXPECT_EQ(report.ending, Ending::SomeFailed) << report.message << "\n"
                                                     << testing::PrintToString(client.sent);
        EXPECT_EQ(report.counts.failed, 1u);
        EXPECT_EQ(report.counts.succeeded, 1u);
        const auto lines = results();
        ASSERT_EQ(lines.size(), 2u);
        const std::string start = R"({"line":1,"state":"failed",)" +
                                  (c.id.empty() ? "" : "\"id\":" + c.id + ",") +
                                  R"("error":{"code":")" + c.code + R"(","message":")";
        EXPECT_TRUE(lines[0].starts_with(start)) << lines[0];
        EXPECT_NE(lines[0].find(c.words), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[1].starts_with(R"({"line":2,"state":"succeeded","id":7,)")) << lines[1];
        EXPECT_TRUE(err.str().starts_with("line 1: failed" +
                                          (c.id.empty() ? "" : " (operation " + c.id + ")") + ": "))
            << err.str();
        EXPECT_FALSE(std::filesystem::exists(dir() + "/images/1.png"));
    }
}

// An image file already there that is not the line's fails that line only,
// and stays as it was; the same image (written before a crash) is kept.
TEST_F(BatchResults, AnImageFileInTheWayFailsOnlyItsLine) {
    prepare({R"({"n":1})", R"({"n":2})", R"({"n":3})"});
    std::filesystem::create_directory(dir() + "/images");
    test::writeFile(dir() + "/images/1.png", "someone else's");
    test::writeFile(dir() + "/images/2.png", kPng);
    const std::string digest = platform::sha256Hex(kPng);
    ScriptedClient client({
        {"POST", "managed_requests", {200, imageRecord("1", "image/png", digest)}},
        {"GET", "managed_requests/1/artifact", {200, kPng}},
        {"POST", "managed_requests", {200, imageRecord("2", "image/png", digest)}},
        {"GET", "managed_requests/2/artifact", {200, kPng}},
        {"POST", "managed_requests", {200, imageRecord("3", "image/png", digest)}},
        {"GET", "managed_requests/3/artifact", {200, kPng}},
    });
    const RunReport report = run(client, true, 1);
    EXPECT_EQ(report.ending, Ending::SomeFailed) << report.message;
    EXPECT_EQ(report.counts.succeeded, 2u);
    const auto lines = results();
    ASSERT_EQ(lines.size(), 3u);
    // The path as JSON text has it: a Windows one's backslashes doubled.
    std::string dirInJson;
    for (const char c : dir()) {
        dirInJson += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    EXPECT_TRUE(lines[0].starts_with(R"({"line":1,"state":"failed","id":1,"error":)"
                                     R"({"code":"image_exists","message":")" +
                                     dirInJson + "/images/1.png exists and is not this line's image"))
        << lines[0];
    EXPECT_NE(lines[1].find(R"("image":"images/2.png")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(R"("image":"images/3.png")"), std::string::npos) << lines[2];
    EXPECT_EQ(test::readFile(dir() + "/images/1.png"), "someone else's");
    EXPECT_EQ(test::readFile(dir() + "/images/3.png"), kPng);
}

#ifndef _WIN32
// A link planted as DIR/images (before this run, or between two) receives
// nothing: the run refuses it before anything is sent.
TEST_F(BatchResults, ALinkedImagesFolderIsRefusedBeforeAnythingIsSent) {
    prepare({R"({"n":1})"});
    const std::string elsewhere = scratch.file("elsewhere");
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, dir() + "/images");
    ScriptedClient client({});
    const RunReport report = run(client, true);
    EXPECT_EQ(report.ending, Ending::CouldNotRun);
    EXPECT_EQ(report.message, dir() +
                                  "/images is a symbolic link; a run's folders are never "
                                  "followed through one, so give the folder itself");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(client.sent.empty());
}

// A full disk names its cause; the run stops resumable, since every line
// would meet it. (A file size limit stands in for the full disk.)
TEST_F(BatchResults, AnImageThatCannotBeWrittenNamesTheCause) {
    prepare({R"({"n":1})"});
    const std::string big = kPng + std::string(256 * 1024, 'x');
    ScriptedClient client({
        {"POST",
         "managed_requests",
         {200, imageRecord("1", "image/png", platform::sha256Hex(big))}},
        {"GET", "managed_requests/1/artifact", {200, big}},
    });
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 128 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const RunReport report = run(client, true);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(report.ending, Ending::CouldNotRun);
    EXPECT_EQ(report.message, "writing " + dir() + "/images/1.png: File too large");
    EXPECT_FALSE(std::filesystem::exists(dir() + "/images/1.png"));
    EXPECT_TRUE(test::entriesStartingWith(dir() + "/images", ".tavrin-ctl-").empty());
}
#endif

// The jobs file rewritten in place after it was checked: the line read
// before goes out, the changed one never does, and the run ends saying why.
TEST_F(BatchResults, AJobsFileRewrittenDuringTheRunSendsOnlyCheckedBytes) {
    prepare({R"({"n":"first"})", R"({"n":"second"})"});
    ScriptedClient client({{"POST", "managed_requests", {200, textRecord("1")}}});
    // Same length, other bytes: offsets still land inside lines.
    test::writeFile(jobsPath(), "{\"n\":\"first\"}\n{\"x\":\"SECOND\"}\n");
    const RunReport report = run(client, false, 1);
    EXPECT_EQ(report.ending, Ending::CouldNotRun);
    EXPECT_EQ(report.message,
              jobsPath() +
                  " changed while the run was using it (line 2 is not what was "
                  "checked), so nothing more was sent; put it back as it was and run "
                  "the same command again to continue");
    EXPECT_EQ(client.sent, std::vector<std::string>{R"(POST managed_requests {"n":"first"})"});
}

}  // namespace
}  // namespace tavrin::batch
