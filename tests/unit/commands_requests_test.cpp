// requests wait, submit, download, show and cancel run in the test's
// process against scripted clients: which calls go out, and what the command
// makes of the answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "command_runner.hpp"
#include "commands/kit/service_wait_line.hpp"
#include "platform/platform.hpp"

namespace tavrin::test {
namespace {

class RequestsCommand : public CommandTest {};

TEST_F(RequestsCommand, WaitPollsUntilTheOperationEndsAndEndsAsItDid) {
    struct Case {
        std::string id;
        std::string path;
        std::vector<std::string> polls;  // the last one ends the operation
        std::string message;             // empty: success
    };
    // The id is one path segment, so the slash in "a/b" goes out as %2F instead of starting a new
    // segment. The last record spells its member "State" and has no error text: the state is still
    // recognised, and the message ends right after the colon and blank.
    const Case cases[] = {
        {"7",
         "managed_requests/7",
         {R"({"state":"queued"})", R"({"id":7,"state":"succeeded"})"},
         ""},
        {"a/b",
         "managed_requests/a%2Fb",
         {R"({"state":"failed","error":"quota"})"},
         "managed request did not succeed: quota"},
        {"9",
         "managed_requests/9",
         {R"({"State":"canceled"})"},
         "managed request did not succeed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        for (const auto& poll : c.polls) {
            // One expectation per poll. For id 7 the queued record must lead to a second request,
            // and the succeeded one must end the loop.
            api.expect("GET", c.path).withKey(kKey).answers(poll);
        }
        const auto r = run({"requests", "wait", c.id});
        // The final record goes to standard output even when the operation failed, so a script can
        // read the reason there while the status is 1.
        EXPECT_EQ(r.out, c.polls.back() + "\n") << "only the final record is printed";
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.starts_with("Error: " + c.message +
                                          "\nUsage:\n  tavrin-ctl requests wait ID [flags]\n"))
                << r.err;
            EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
        }
    }
    // Two polls for the first id and one for each of the others; a further poll after a final
    // state would raise the count.
    EXPECT_EQ(api.made(), 4u);
}

TEST_F(RequestsCommand, SubmitSendsTheFileWithItsKeyUnlessADryRun) {
    const std::string body = R"({"model_id":"m","input":"hi"})";
    const std::string file = home.write("request.json", body);
    // Shared by the dry run and both real runs, so --dry-run is the sole difference between the
    // first run and the second.
    const std::vector<std::string> line = {"requests",          "submit",    "--body-file", file,
                                           "--idempotency-key", "retry-0001"};

    auto dry = line;
    dry.push_back("--dry-run");
    auto r = run(dry);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests"})"
                     "\n");
    // Checked before the first expectation is set, so a call made by the dry run cannot be
    // mistaken for the real one.
    EXPECT_EQ(api.made(), 0u);

    // The body must be the file's bytes unchanged, not JSON written out anew, and the idempotency
    // key must travel with the request.
    api.expect("POST", "managed_requests")
        .withBody(body)
        .withContentType("application/json")
        .withIdempotencyKey("retry-0001")
        .answers(R"({"id":12,"state":"queued"})");
    r = run(line);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({"id":12,"state":"queued"})"
                     "\n");

    // The same key and file again, but now the service refuses. The error comes through in its own
    // words, and standard output stays empty.
    api.expect("POST", "managed_requests").fails("API error 409: key reused");
    r = run(line);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: API error 409: key reused\nUsage:\n")) << r.err;
}

TEST_F(RequestsCommand, ShowAndCancelCallTheOperationsPath) {
    struct Case {
        std::vector<std::string> line;
        std::string method;
        std::string path;  // empty: no call
        std::string out;
    };
    // Cancel adds its own segment after the id. Its dry run prints a fuller report than that of
    // submit, and it says outright that nothing was submitted and capacity was not checked.
    const Case cases[] = {
        {{"show", "7"}, "GET", "managed_requests/7", R"({"id":7,"state":"queued"})"},
        {{"show", "a/b"}, "GET", "managed_requests/a%2Fb", R"({"id":8})"},
        {{"cancel", "7"}, "POST", "managed_requests/7/cancel", R"({"id":7,"state":"canceled"})"},
        {{"cancel", "7", "--dry-run"},
         "",
         "",
         R"({"capacity_checked":false,"method":"POST","path":"/api/v1/managed_requests/7/cancel","request_valid_json":true,"submitted":false})"},
    };
    // Running total of the calls expected so far. The dry-run row leaves it unchanged, so a call
    // made there shows up as one too many.
    std::size_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        if (!c.path.empty()) {
            api.expect(c.method, c.path).withKey(kKey).answers(c.out);
            ++calls;
        }
        std::vector<std::string> line = {"requests"};
        line.insert(line.end(), c.line.begin(), c.line.end());
        const auto r = run(line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out + "\n");
        EXPECT_EQ(api.made(), calls);
    }
}

TEST_F(RequestsCommand, DownloadWritesAVerifiedImageToANewFileOnly) {
    // Eight bytes of PNG signature and six of "pixels" make 14, the "bytes" value expected in the
    // report below. The content need not be a complete image, as the signature and the digest are
    // what these rows vary.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const std::string digest = platform::sha256Hex(png);
    // Builds the service's record with a chosen state and digest, so that a row can promise a
    // digest its artifact does not have.
    const auto record = [](const std::string& state, const std::string& sha) {
        return R"({"state":")" + state + R"(","result":{"sha256":")" + sha +
               R"(","content_type":"image/png"}})";
    };
    struct Case {
        std::string name;
        std::string record;
        std::optional<std::string> artifact;  // none: not asked for
        std::optional<std::string> existing;  // the file there before
        std::string message;                  // empty: written
    };
    // Each refusal has a single cause. In "digest" the image is fine but the record promises the
    // hash of another text. In "not-png" the hash is right for "pixels", but the PNG signature is
    // missing, so a matching digest alone is not enough. In "exists" the image is good and the
    // destination is taken.
    const Case cases[] = {
        {"new", record("succeeded", digest), png, std::nullopt, ""},
        {"exists", record("succeeded", digest), png, "mine",
         "destination must be a new writable file"},
        {"digest", record("succeeded", platform::sha256Hex("other")), png, std::nullopt,
         "artifact integrity verification failed"},
        {"not-png", record("succeeded", platform::sha256Hex("pixels")), "pixels", std::nullopt,
         "artifact integrity verification failed"},
        {"queued", record("queued", digest), std::nullopt, std::nullopt,
         "request has no downloadable image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = home.file(c.name + ".png");
        if (c.existing) {
            home.write(c.name + ".png", *c.existing);
        }
        api.expect("GET", "managed_requests/42").withKey(kKey).answers(c.record);
        // A queued request must be turned down on its record alone, so no artifact call is
        // expected for it.
        if (c.artifact) {
            api.expect("GET", "managed_requests/42/artifact").answers(*c.artifact);
        }
        const auto r = run({"requests", "download", "42", "--file", file});
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            std::string shownPath;  // as a JSON string holds it
            // The report is JSON, where a backslash in a path is written twice; without this the
            // comparison would fail on systems whose paths hold backslashes.
            for (char ch : file) {
                shownPath += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
            }
            EXPECT_EQ(r.out,
                      R"({"bytes":14,"file":")" + shownPath + R"(","sha256":")" + digest + "\"}\n");
            EXPECT_EQ(readFile(file), png);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
            EXPECT_EQ(readFile(file), c.existing.value_or("")) << "left as it was";
            // An empty string from readFile would not tell an empty file from none, so existence
            // is checked too: a refused download must not leave a file behind.
            EXPECT_EQ(std::filesystem::exists(file), c.existing.has_value());
        }
    }
}

TEST_F(RequestsCommand, DownloadAsksNothingWithoutAnIdAndADestination) {
    // An empty --file counts as none. "0" and "4x" are refused as ids even with a good
    // destination, although show takes an id such as "a/b" and escapes it.
    const std::vector<std::string> lines[] = {
        {"requests", "download", "42"},
        {"requests", "download", "42", "--file", ""},
        {"requests", "download", "0", "--file", home.file("a.png")},
        {"requests", "download", "4x", "--file", home.file("a.png")},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        const auto r = run(line);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("Error: provide a request ID and --file destination\n"))
            << r.err;
    }
    // The arguments are judged before the first request, so no record is fetched for a line that
    // could not be finished.
    EXPECT_EQ(api.made(), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.file("a.png")));
}

// The line of a slow request: nothing for a quick answer, then the whole
// seconds waited.
TEST(ServiceWaitLine, ShownFromTwoSecondsInWholeSeconds) {
    using std::chrono::milliseconds;
    // The rows at 1999 and 2000 ms pin the threshold. Parts of a second are cut off, not rounded:
    // 5900 ms reads 5s. From a minute on the text splits, so 75000 ms is 60 and 15 seconds, 1m15s.
    const std::pair<milliseconds, const char*> cases[] = {
        {milliseconds(0), ""},
        {milliseconds(1999), ""},
        {milliseconds(2000), "waiting for the service: 2s"},
        {milliseconds(5900), "waiting for the service: 5s"},
        {milliseconds(75000), "waiting for the service: 1m15s"},
    };
    for (const auto& [waited, text] : cases) {
        EXPECT_EQ(cmd::serviceWaitText(waited), text) << waited.count() << " ms";
    }
}

}  // namespace
}  // namespace tavrin::test
