// docs upload end to end: the size check before any request, the multipart
// body as the server receives it, the file name, the path, and the progress
// line on a terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kUsage = "tavrin-ctl docs upload SERVICE_ID [flags]";
// 33554432 bytes. A file of exactly this size is accepted.
constexpr std::size_t kLimit = 32 * 1024 * 1024;
constexpr const char* kAnswer = R"({"document_id":"d-1","status":"queued"})";

// The boundary of a multipart content type: 60 lower-case hex digits.
std::string boundaryOf(const RecordedRequest& req) {
    // The checks here record a failure and carry on. The std::min keeps substr() from throwing
    // when the header is absent or shorter than the prefix; the boundary is then empty and fails
    // the length check.
    const std::string prefix = "multipart/form-data; boundary=";
    const std::string type = req.header("Content-Type").value_or("");
    EXPECT_TRUE(type.starts_with(prefix)) << type;
    const std::string boundary = type.substr(std::min(prefix.size(), type.size()));
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    return boundary;
}

// The one body the layout allows for this file name and content.
std::string expectedBody(const std::string& boundary, const std::string& escapedName,
                         const std::string& content) {
    // The framing depends only on the boundary and the name, so a call with empty content yields
    // just the bytes around the file.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           escapedName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
           "\r\n--" + boundary + "--\r\n";
}

// The inherited TearDown() fails a test if a queued answer is left over or an unexpected request
// came in, so each expect() needs a run that uses it up.
class Upload : public ToolTest {
  protected:
    ToolResult upload(const std::vector<std::string>& args, EnvVars extra = {}) {
        std::vector<std::string> all = {"docs", "upload"};
        all.insert(all.end(), args.begin(), args.end());
        return run(all, std::move(extra));
    }

    // A file of `size` bytes that takes no space: all zeros, read back as such.
    std::string sparse(const std::string& name, std::size_t size) const {
        // The file is created empty first because resize_file() fails on a path that does not
        // exist.
        const std::string path = dir.write(name, "");
        std::filesystem::resize_file(path, size);
        return path;
    }

    TempDir dir;
};

TEST_F(Upload, SendsOneFilePartByteForByteAndPrintsTheAnswer) {
    // Holds what text handling would damage: line ends, a line that starts like a boundary, a zero
    // byte and a byte that is not valid UTF-8. The space after \xff also ends the escape; without
    // it the "e" of "end" would be read as another hex digit.
    static constexpr char kPdf[] = "%PDF-1.7\r\n--not-a-boundary\r\n\0\xff end";
    // The explicit length keeps the bytes after the embedded zero, and the minus one drops the
    // literal's terminator.
    const std::string content(kPdf, sizeof kPdf - 1);
    const std::string file = dir.write("report.pdf", content);
    server.expect("POST", "/api/v1/ai_documents/svc-1/upload", Answer(200, kAnswer));
    const auto r = upload({"svc-1", "--file", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kAnswer) + "\n");
    EXPECT_EQ(r.err, "");
    const auto req = server.lastRequest();
    // The expected body is built with the boundary taken from the request's own header, since that
    // changes from run to run.
    EXPECT_EQ(req.body, expectedBody(boundaryOf(req), "report.pdf", content));
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kTestKey);
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_FALSE(req.header("Idempotency-Key"));
}

TEST_F(Upload, ExactLimitIsSentAndOneByteMoreIsRefusedWithoutARequest) {
    const std::string exact = sparse("exact.bin", kLimit);
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, kAnswer));
    auto r = upload({"s", "--file", exact});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kAnswer) + "\n");
    {
        const auto req = server.lastRequest();
        const std::string boundary = boundaryOf(req);
        // Building the framing alone lets its two ends be compared as short strings, without a
        // second 32 MiB body to compare or print on failure.
        const std::string empty = expectedBody(boundary, "exact.bin", "");
        // Must stop the test on failure: with a shorter body the substr() at head + kLimit could
        // throw and the iterators below could run past the end.
        ASSERT_EQ(req.body.size(), empty.size() + kLimit);
        // The part's headers end at the first blank line, and the 4 steps over its "\r\n\r\n". The
        // content then fills head up to head + kLimit, and the rest is the closing boundary, 68
        // bytes with its line ends and dashes.
        const std::size_t head = empty.find("\r\n\r\n") + 4;
        EXPECT_EQ(req.body.substr(0, head), empty.substr(0, head));
        EXPECT_EQ(req.body.substr(head + kLimit), empty.substr(head));
        EXPECT_TRUE(std::all_of(req.body.begin() + static_cast<long>(head),
                                req.body.begin() + static_cast<long>(head + kLimit),
                                [](char c) { return c == '\0'; }));
    }

    // Taken after the accepted upload, so the comparison at the end shows that the refused runs
    // did not even open a connection.
    const auto connections = server.connectionCount();
    const std::string over = sparse("over.bin", kLimit + 1);
    r = upload({"s", "--file", over});
    expectReported(r, "file exceeds 32 MiB CLI upload limit", kUsage);
    // Far over the limit is refused just as cheaply: the size is not read.
    const std::string huge = sparse("huge.bin", std::size_t{1024} * 1024 * 1024);
    r = upload({"s", "--file", huge});
    expectReported(r, "file exceeds 32 MiB CLI upload limit", kUsage);
    EXPECT_EQ(server.connectionCount(), connections);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(Upload, FileNameIsTheLastPathElementEscaped) {
    // The first case and the relative path at the end both write into this subdirectory.
    std::filesystem::create_directories(dir.file("a/b"));
    struct Case {
        std::string relative;  // below the scratch directory
        std::string sent;      // as it stands in filename="..."
    };
    // Quotes and backslashes get a backslash, while line feed and carriage return become %0A and
    // %0D, so a name cannot break out of its quotes or its header line. Other bytes, such as UTF-8
    // letters, semicolons and equals signs, go out unchanged.
    const std::vector<Case> cases = {
        {"a/b/notes.txt", "notes.txt"},
        {"say \"hi\".txt", "say \\\"hi\\\".txt"},
        {"line\nbreak.txt", "line%0Abreak.txt"},
        {"cr\rhere.txt", "cr%0Dhere.txt"},
        {"back\\slash.txt", "back\\\\slash.txt"},
        {"caf\xC3\xA9 ; x=1.txt", "caf\xC3\xA9 ; x=1.txt"},
    };
    // One answer is queued per run, so lastRequest() is the upload just made.
    for (const auto& c : cases) {
        const std::string file = dir.write(c.relative, "body of " + c.relative);
        server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, kAnswer));
        const auto r = upload({"s", "--file", file});
        EXPECT_EQ(r.status, 0) << c.relative << r.err;
        const auto req = server.lastRequest();
        EXPECT_EQ(req.body, expectedBody(boundaryOf(req), c.sent, "body of " + c.relative));
    }

    // A relative path is taken from the working directory; only its last
    // element is sent.
    dir.write("a/b/rel.txt", "rel");
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, kAnswer));
    // Calls runTool() directly because upload() has no way to set the working directory.
    const auto r =
        runTool({"docs", "upload", "s", "--file", "a/b/rel.txt"}, baseEnv(), {}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto req = server.lastRequest();
    EXPECT_EQ(req.body, expectedBody(boundaryOf(req), "rel.txt", "rel"));
}

TEST_F(Upload, EmptyDocumentEmptyAnswerAndFreshBoundaries) {
    const std::string file = dir.write("empty.txt", "");
    // Two answers for the same target wait in one queue, one for each run below.
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, ""));
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, ""));
    auto r = upload({"s", "--file", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty answer with status 200 counts as success and prints as a bare line end.
    EXPECT_EQ(r.out, "\n");
    const auto first = server.lastRequest();
    const std::string firstBoundary = boundaryOf(first);
    EXPECT_EQ(first.body, expectedBody(firstBoundary, "empty.txt", ""));

    r = upload({"s", "--file", file});
    EXPECT_EQ(r.out, "\n");
    const auto second = server.lastRequest();
    const std::string secondBoundary = boundaryOf(second);
    // The same file sent twice must not get the same boundary, so it cannot be fixed or derived
    // from the name and content alone.
    EXPECT_NE(firstBoundary, secondBoundary);
    EXPECT_EQ(second.body, expectedBody(secondBoundary, "empty.txt", ""));
}

TEST_F(Upload, ServiceIdIsOneEscapedSegment) {
    const std::string file = dir.write("d.txt", "d");
    // Slashes, question marks and hashes in the ID are percent-coded, so "../x?y#z" stays one path
    // segment and cannot climb the path or start a query. An empty ID is not refused; it leaves
    // two slashes in a row.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "/api/v1/ai_documents/a%2Fb/upload"},
        {"x y", "/api/v1/ai_documents/x%20y/upload"},
        {"../x?y#z", "/api/v1/ai_documents/..%2Fx%3Fy%23z/upload"},
        {"", "/api/v1/ai_documents//upload"},
    };
    for (const auto& [id, target] : cases) {
        server.expect("POST", target, Answer(200, kAnswer));
        const auto r = upload({id, "--file", file});
        EXPECT_EQ(r.status, 0) << id << r.err;
        // The server keeps the target as sent, so this compares the escapes themselves and not a
        // decoded path.
        EXPECT_EQ(server.lastRequest().target, target);
    }
}

TEST_F(Upload, LocalProblemsAreReportedBeforeAnyRequest) {
    const std::string missing = dir.file("missing.pdf");
    std::filesystem::create_directory(dir.file("folder"));
    // Checked before the key is needed.
    const EnvVars noKey = {{"TAVRIN_API_KEY", std::nullopt}};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The two cases with a wrong number of arguments also name a missing file, so they show that
    // the count is checked before the file is opened.
    const std::vector<Case> cases = {
        {{"7"}, "provide --file"},
        {{"7", "--file", ""}, "provide --file"},
        {{"7", "--file", missing}, "open " + missing + ": No such file or directory"},
        {{"7", "--file", dir.file("folder")}, "read " + dir.file("folder") + ": Is a directory"},
        {{"--file", missing}, "accepts 1 arg(s), received 0"},
        {{"7", "8", "--file", missing}, "accepts 1 arg(s), received 2"},
    };
    for (const auto& c : cases) {
        const auto r = upload(c.args, noKey);
        expectReported(r, c.message, kUsage);
    }
    // Counting connections is stricter than counting requests, as it also catches a connection
    // opened and then left unused.
    EXPECT_EQ(server.connectionCount(), 0u);

    // With a good file, the missing key is the request core's to report.
    const auto r = upload({"7", "--file", dir.write("ok.txt", "ok")}, noKey);
    expectReported(r, "set TAVRIN_TOKEN to a customer API key from the console", kUsage);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(Upload, ServiceErrorsComeFromTheRequestCore) {
    const std::string file = dir.write("d.txt", "d");
    // The first run takes the 413, the second the 200. The second shows that a success status is
    // not enough: a body that is not JSON is an error, and expectReported() also requires that
    // nothing of it reaches standard output.
    server.expect("POST", "/api/v1/ai_documents/s/upload",
                  Answer(413, R"({"error":{"code":"document_too_large"}})"));
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, "not json"));
    auto r = upload({"s", "--file", file});
    expectReported(r, "API returned HTTP 413 (document_too_large)", kUsage);
    r = upload({"s", "--file", file});
    expectReported(r, "API returned invalid JSON", kUsage);
}

TEST_F(Upload, ProgressLineOnATerminalOnly) {
    // The name holds a real escape byte that would turn the terminal's text red if printed raw.
    // The size is exactly 4 MiB, which the progress line shows as "4.0 MiB".
    const std::string file = sparse("big \x1b[31mred.bin", 4 * 1024 * 1024);
    // One answer is for the run on a terminal, the other for the redirected run.
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, kAnswer));
    server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, kAnswer));

    auto r = runToolOnTerminal({"docs", "upload", "s", "--file", file}, baseEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kAnswer) + "\n");
    // Drawn at once with the whole size, rewritten in place, erased at the
    // end; the escape sequence in the file name is shown, not obeyed.
    EXPECT_TRUE(r.err.starts_with("\rUploading big \\x1b[31mred.bin: 0 B of 4.0 MiB\x1b[K"))
        << testing::PrintToString(r.err);
    // The carriage return goes back to the start of the line and the sequence after it clears to
    // the line's end, so no progress text is left behind.
    EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << testing::PrintToString(r.err);
    EXPECT_EQ(r.err.find("\x1b[31m"), std::string::npos);
    // Each drawing starts with a carriage return. The first line and the final erase make two
    // however fast the upload is; how many come between depends on timing, so only the minimum is
    // checked.
    const std::size_t lines =
        static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\r'));
    EXPECT_EQ(r.err.find('\n'), std::string::npos);
    EXPECT_GE(lines, 2u);

    // Redirected standard error gets nothing extra.
    r = upload({"s", "--file", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavrin::test
