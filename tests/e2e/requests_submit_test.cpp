// requests submit and transcribe end to end: the local checks, the request
// the server receives byte for byte, and what the user sees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

// Runs the tool's submit and transcribe commands against the fixture's server and compares exit
// status, output and received requests with exact expectations. A test of accepted input queues an
// answer with server.expect, writes an input file, runs the tool and then reads
// server.lastRequest. Tests of refused input check that requestCount is still zero. For uploads,
// boundaryOf takes the boundary from the received header, and field and filePart rebuild the form
// around it, so that the whole body can be compared.
constexpr const char* kKey = "retry-key_0001";
constexpr const char* kPath = "/api/v1/managed_requests";

// The dash in the message is written as its UTF-8 bytes. The literal is split after them because a
// hex escape takes in every hex digit that follows, so "\x93128" would be read as one oversized
// escape.
const std::string kBadKey =
    "provide --idempotency-key with 8\xE2\x80\x93"
    "128 letters, digits, underscores or hyphens";
constexpr const char* kBadBody = "body-file must be valid JSON of at most 64 KiB";
constexpr const char* kBadAudio = "audio must be 1 byte to 25 MiB";

class Submit : public ToolTest {
  protected:
    // GoogleTest builds a new fixture object for each test, so file names such as req.json can be
    // reused between tests without clashing.
    TempDir dir;
};

TEST_F(Submit, SendsTheFileAsItIsWithTheKeyAndPrintsTheAnswer) {
    // An object, an array and a bare number: the body need not be an object. The space and newline
    // around the 7 must reach the server too, which would fail if the tool parsed the JSON and
    // wrote it out again.
    for (const char* body : {R"({"model_id":"m","input":"hi"})", "[]", " 7\n"}) {
        server.expect("POST", kPath, Answer(202, R"({"id":"41","state":"queued"})"));
        const auto r = run({"requests", "submit", "--body-file", dir.write("req.json", body),
                            "--idempotency-key", kKey});
        EXPECT_EQ(r.status, 0) << r.err;
        // The queued answer has no line end; the newline is the tool's own.
        EXPECT_EQ(r.out, "{\"id\":\"41\",\"state\":\"queued\"}\n");
        EXPECT_EQ(r.err, "");
        const RecordedRequest sent = server.lastRequest();
        EXPECT_EQ(sent.body, body);
        EXPECT_EQ(sent.header("Idempotency-Key"), kKey);
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
    }
}

TEST_F(Submit, EmptyAnswerPrintsOneEmptyLine) {
    server.expect("POST", kPath, Answer(200, ""));
    const auto r = run({"requests", "submit", "--body-file", dir.write("req.json", "{}"),
                        "--idempotency-key", kKey});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n");
}

TEST_F(Submit, ServiceErrorsComeThroughUnchanged) {
    server.expect("POST", kPath,
                  Answer(409, R"({"error":{"code":"idempotency_conflict","message":"no"}})"));
    const auto r = run({"requests", "submit", "--body-file", dir.write("req.json", "{}"),
                        "--idempotency-key", kKey});
    expectReported(r, "API returned HTTP 409 (idempotency_conflict)",
                   "tavrin-ctl requests submit [flags]");
}

TEST_F(Submit, LocalChecksInOrderAndWithoutAnyRequest) {
    // Two quotes and 65534 letters make 65536 bytes, a valid JSON string of exactly 64 KiB. The
    // case with one space appended is still valid JSON at 65537 bytes, so only its size can be the
    // reason for refusal.
    const std::string atLimit = "\"" + std::string(65534, 'a') + "\"";
    ASSERT_EQ(atLimit.size(), 65536u);
    const std::string good = dir.write("good.json", "{}");
    struct Case {
        std::vector<std::string> flags;
        std::string message;
    };
    // The fifth case has a bad key and an empty body path, and the key's message must win.
    // "short7c" is one character under the minimum, and "abcdefgh\n" has eight good letters before
    // a newline, which a pattern with a loose end anchor would let through. A directory gets the
    // bad-body message, not the unreadable one. The last case shows that a dry run still validates
    // the body.
    const std::vector<Case> cases = {
        {{"--body-file", good}, kBadKey},
        {{"--body-file", good, "--idempotency-key", "short7c"}, kBadKey},
        {{"--body-file", good, "--idempotency-key", "has.a.dot"}, kBadKey},
        {{"--body-file", good, "--idempotency-key", "abcdefgh\n"}, kBadKey},
        {{"--body-file", "", "--idempotency-key", "bad key!"}, kBadKey},
        {{"--idempotency-key", kKey}, "provide a readable --body-file"},
        {{"--body-file", dir.file("missing.json"), "--idempotency-key", kKey},
         "provide a readable --body-file"},
        {{"--body-file", dir.write("empty.json", ""), "--idempotency-key", kKey}, kBadBody},
        {{"--body-file", dir.write("blank.json", " \n\t"), "--idempotency-key", kKey}, kBadBody},
        {{"--body-file", dir.path(), "--idempotency-key", kKey}, kBadBody},
        {{"--body-file", dir.write("bad.json", "{]"), "--idempotency-key", kKey}, kBadBody},
        {{"--body-file", dir.write("big.json", atLimit + " "), "--idempotency-key", kKey},
         kBadBody},
        {{"--body-file", dir.write("bad2.json", "{]"), "--idempotency-key", kKey, "--dry-run"},
         kBadBody},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"requests", "submit"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // The cases share one helper, so the trace tells which message was expected when a check
        // inside it fails.
        SCOPED_TRACE(c.message);
        const auto r = run(args);
        expectReported(r, c.message, "tavrin-ctl requests submit [flags]");
    }
    // This has to come before the accepted run below, which sends a request of its own.
    EXPECT_EQ(server.requestCount(), 0u);

    server.expect("POST", kPath, Answer(200, "{}"));
    // Both upper bounds are accepted in the same run: a body of 65536 bytes and a key of 128
    // characters.
    const auto r = run({"requests", "submit", "--body-file", dir.write("max.json", atLimit),
                        "--idempotency-key", std::string(128, 'k')});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().body, atLimit);
}

TEST_F(Submit, DryRunsNeedNoKeyAndSendNothing) {
    // Neither variable has a value here, so a dry run that insisted on credentials would fail.
    const EnvVars noKey{{"TAVRIN_API_KEY", std::nullopt}, {"TAVRIN_TOKEN", std::nullopt}};
    auto r = run({"requests", "submit", "--body-file", dir.write("req.json", "[1]"),
                  "--idempotency-key", kKey, "--dry-run"},
                 noKey);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"dry_run\":true,\"method\":\"POST\",\"path\":\"/api/v1/managed_requests\"}\n");

    r = run({"requests", "transcribe", "--file", dir.write("a.wav", "RIFF"), "--idempotency-key",
             kKey, "--dry-run"},
            noKey);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"dry_run\":true,\"method\":\"POST\",\"path\":\"/api/v1/managed_requests\","
              "\"content_type\":\"multipart/form-data\"}\n");
    EXPECT_EQ(server.requestCount(), 0u);
}

// The boundary from the request's Content-Type, checked for its form.
std::string boundaryOf(const RecordedRequest& sent) {
    // A missing header becomes an empty string and fails the prefix check below with a readable
    // message.
    const std::string type = sent.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(type.starts_with(prefix)) << type;
    // substr throws when the start lies beyond the end of the string. Capping it at the size turns
    // a header that is too short into an empty boundary, which then fails the length check.
    const std::string boundary = type.substr(std::min(type.size(), prefix.size()));
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    return boundary;
}

std::string field(const std::string& boundary, const std::string& name, const std::string& value,
                  bool first) {
    // The line break before a delimiter belongs to the delimiter and not to the value above it, so
    // only the first part goes without one.
    return (first ? "" : "\r\n") + std::string("--") + boundary +
           "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

std::string filePart(const std::string& boundary, const std::string& escapedName,
                     const std::string& content) {
    // The closing delimiter, marked by the two hyphens after the boundary, is included, so this
    // part has to be appended last. It also begins with a line break, so at least one field must
    // come before it.
    return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           escapedName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
           "\r\n--" + boundary + "--\r\n";
}

TEST_F(Submit, TranscribeSendsTheFormByteForByte) {
    TempDir sub;
    // The length is given because the zero byte after RIFF would otherwise end the string. The 11
    // bytes include the literal's own terminating zero. The line break and hyphens inside resemble
    // the start of a delimiter, which must pass through as plain content.
    const std::string audio = std::string("RIFF\0\r\n--x", 11);
    const std::string path = sub.write("clip \"one\".wav", audio);
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Without --model the default model is sent, but an explicitly empty one stays empty. The
    // project_id field appears only when its flag is given.
    const std::vector<Case> cases = {
        {{}, {{"model_id", "whisper-tiny-en"}}},
        {{"--model", ""}, {{"model_id", ""}}},
        {{"--model", "m-2", "--project-id", "p 9"}, {{"model_id", "m-2"}, {"project_id", "p 9"}}},
    };
    for (const auto& c : cases) {
        server.expect("POST", kPath, Answer(202, R"({"id":"5"})"));
        std::vector<std::string> args = {"requests", "transcribe",        "--file",
                                         path,       "--idempotency-key", kKey};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\"id\":\"5\"}\n");

        const RecordedRequest sent = server.lastRequest();
        EXPECT_EQ(sent.header("Idempotency-Key"), kKey);
        const std::string boundary = boundaryOf(sent);
        std::string expected;
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            expected += field(boundary, c.fields[i].first, c.fields[i].second, i == 0);
        }
        // Only the last part of the path is sent, with its quotes escaped by backslashes.
        expected += filePart(boundary, "clip \\\"one\\\".wav", audio);
        EXPECT_EQ(sent.body, expected);
    }
    const auto all = server.requests();
    ASSERT_EQ(all.size(), 3u);
    // The expected bodies are built from the received boundary, so a constant one would pass every
    // check above. Comparing two runs shows that it changes.
    EXPECT_NE(boundaryOf(all[0]), boundaryOf(all[1]));
}

TEST_F(Submit, TranscribeChecksKeyFileAndSize) {
    struct Case {
        std::vector<std::string> flags;
        std::string message;
    };
    const std::string wav = dir.write("a.wav", "x");
    // The key "1234567" is one character short, and here it gets a shorter message than submit
    // gives. A missing file counts as unreadable, while an empty file or a directory gets the size
    // message, in a dry run as well.
    const std::vector<Case> cases = {
        {{"--file", wav, "--idempotency-key", "1234567"}, "provide a valid --idempotency-key"},
        {{"--idempotency-key", kKey}, "provide a readable --file"},
        {{"--file", dir.file("none.wav"), "--idempotency-key", kKey}, "provide a readable --file"},
        {{"--file", dir.write("empty.wav", ""), "--idempotency-key", kKey}, kBadAudio},
        {{"--file", dir.path(), "--idempotency-key", kKey}, kBadAudio},
        {{"--file", dir.write("empty2.wav", ""), "--idempotency-key", kKey, "--dry-run"},
         kBadAudio},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"requests", "transcribe"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        expectReported(run(args), c.message, "tavrin-ctl requests transcribe [flags]");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// Sparse files: the sizes cost no disk.
std::string sizedFile(const TempDir& dir, const std::string& name, off_t size) {
    const std::string path = dir.write(name, "");
    // truncate also lengthens a file, and the added bytes read as zeros. The 25 MiB test relies on
    // this when it expects a body full of zero bytes.
    if (::truncate(path.c_str(), size) != 0) {
        throw std::runtime_error("truncate " + path);
    }
    return path;
}

TEST_F(Submit, TranscribeTakesExactly25MiB) {
    // The limit is 26214400 bytes; the first run is one byte over it and must send nothing, the
    // second is exactly on it.
    constexpr off_t kLimit = 25 * 1024 * 1024;
    auto r = run({"requests", "transcribe", "--file", sizedFile(dir, "over.wav", kLimit + 1),
                  "--idempotency-key", kKey});
    expectReported(r, kBadAudio, "tavrin-ctl requests transcribe [flags]");
    EXPECT_EQ(server.requestCount(), 0u);

    server.expect("POST", kPath, Answer(202, "{}"));
    r = run({"requests", "transcribe", "--file", sizedFile(dir, "max.wav", kLimit),
             "--idempotency-key", kKey});
    EXPECT_EQ(r.status, 0) << r.err;
    const RecordedRequest sent = server.lastRequest();
    const std::string boundary = boundaryOf(sent);
    EXPECT_EQ(sent.body, field(boundary, "model_id", "whisper-tiny-en", true) +
                             filePart(boundary, "max.wav", std::string(kLimit, '\0')));
}

TEST_F(Submit, TranscribeShowsUploadProgressOnATerminalOnly) {
    const std::string audio = sizedFile(dir, "talk.wav", 2 * 1024 * 1024);
    // One answer is for the run on a terminal, the other for the plain run at the end.
    server.expect("POST", kPath, Answer(202, "{}"));
    server.expect("POST", kPath, Answer(202, "{}"));
    auto r = runToolOnTerminal(
        {"requests", "transcribe", "--file", audio, "--idempotency-key", kKey}, baseEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n");
    // Each status text starts with a carriage return and ends with the sequence that clears the
    // rest of the line. The output must end with a bare clear, so no progress text stays on the
    // screen.
    EXPECT_TRUE(r.err.starts_with("\rUploading talk.wav: 0 B of 2.0 MiB\x1b[K")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << r.err;

    r = run({"requests", "transcribe", "--file", audio, "--idempotency-key", kKey});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tavrin::test
