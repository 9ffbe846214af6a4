// docs upload and requests transcribe run in the test's process against
// scripted clients: the form that goes out, part by part, and the checks
// that keep a file from going at all.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "command_runner.hpp"

namespace tavrin::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The boundary a form's content type names: 60 lower-case hex digits, or
// empty when the type is not that of such a form.
std::string boundaryOf(const std::string& contentType) {
    // An exact prefix: another order of parameters or a quoted boundary would count as a different
    // type.
    constexpr std::string_view kPrefix = "multipart/form-data; boundary=";
    if (!contentType.starts_with(kPrefix)) {
        return {};
    }
    std::string boundary = contentType.substr(kPrefix.size());
    // Both the length and the alphabet are checked, so a shorter boundary or one with capital
    // letters gives an empty result, which expectForm reports as a failure.
    if (boundary.size() != 60 ||
        boundary.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return {};
    }
    return boundary;
}

// The form the commands send, written out by hand: the fields, then the file
// as the part "file".
std::string expectedForm(const std::string& boundary, const Fields& fields,
                         const std::string& fileName, const std::string& content) {
    // Each field opens with "--" and the boundary, then a header, an empty line and the value. The
    // line ends are CR LF throughout, and the comparison is byte for byte, so the order of the
    // fields counts as well.
    std::string form;
    for (const auto& [name, value] : fields) {
        form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    }
    // The file part differs from a field by its file name and content type. The closing delimiter
    // carries two more dashes after the boundary; without them a reader would go on waiting for
    // another part.
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
            boundary + "--\r\n";
    return form;
}

// Checks what went out against the form with the boundary it named.
void expectForm(const SentCall& sent, const Fields& fields, const std::string& fileName,
                const std::string& content) {
    const std::string boundary = boundaryOf(sent.contentType);
    // The boundary is read from the content type first because the expected form cannot be written
    // without it. A fatal assertion leaves this helper but not the test that called it, and here
    // it also keeps an absent body from being read.
    ASSERT_FALSE(boundary.empty()) << sent.contentType;
    ASSERT_TRUE(sent.body.has_value());
    EXPECT_EQ(*sent.body, expectedForm(boundary, fields, fileName, content));
}

// Content a careless form would mangle: a line end, a delimiter look-alike
// and a NUL byte.
const std::string kContent = std::string("RIFF\r\n--not-a-boundary\0end", 27);

// A file of `size` zero bytes without writing them.
std::string sizedFile(const TempDir& dir, std::string_view name, std::uintmax_t size) {
    const std::string path = dir.write(name, "");
    // Growing an empty file fills it with zero bytes, so limits of many megabytes can be tested
    // without holding such content in memory.
    std::filesystem::resize_file(path, size);
    return path;
}

void expectRefused(const CommandOutcome& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Just the start is compared: the message and the usage heading must be there, while the usage
    // text itself may change without breaking these tests.
    EXPECT_TRUE(r.err.starts_with("Error: " + message + "\nUsage:\n")) << r.err;
}

class UploadCommand : public CommandTest {};

TEST_F(UploadCommand, DocsUploadSendsTheDocumentAsTheFormsOnlyPart) {
    struct Case {
        std::string serviceId;
        std::string path;
        std::string answer;
    };
    // The second id holds a slash and a blank, which must both be escaped to stay within one path
    // segment: a%2Fb%20c.
    const Case cases[] = {
        {"svc-1", "ai_documents/svc-1/upload", R"({"id":"doc-9"})"},
        {"a/b c", "ai_documents/a%2Fb%20c/upload", ""},
    };
    const std::string file = home.write("notes.txt", kContent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serviceId);
        SentCall sent;
        // The empty idempotency key states that an upload carries none. The form cannot be given
        // as an expectation here because its boundary is known only once the command has run, so
        // the call is kept in sent and checked afterwards.
        api.expect("POST", c.path)
            .withKey(kKey)
            .withIdempotencyKey("")
            .keepingWhatIsSent(sent)
            .answers(c.answer);
        const auto r = run({"docs", "upload", c.serviceId, "--file", file});
        EXPECT_EQ(r.status, 0) << r.err;
        // With an empty answer the output is a lone line break, unlike gpu show, which prints
        // nothing in that case.
        EXPECT_EQ(r.out, c.answer + "\n") << "an empty answer gets its line too";
        expectForm(sent, {}, "notes.txt", kContent);
    }
}

TEST_F(UploadCommand, DocsUploadRefusesWhatItCannotSend) {
    const std::string missing = home.file("missing.pdf");
    struct Case {
        std::vector<std::string> file;  // the --file words
        std::string message;
    };
    // An empty --file is treated like a missing one. The last file is 32 MiB and one byte, the
    // smallest size that is over the limit.
    const Case cases[] = {
        {{}, "provide --file"},
        {{"--file", ""}, "provide --file"},
        {{"--file", missing}, "open " + missing + ": No such file or directory"},
        {{"--file", sizedFile(home, "big.pdf", 32 * 1024 * 1024 + 1)},
         "file exceeds 32 MiB CLI upload limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> line = {"docs", "upload", "svc-1"};
        line.insert(line.end(), c.file.begin(), c.file.end());
        expectRefused(run(line), c.message);
    }
    // A refused file must stop the command before the service is contacted.
    EXPECT_EQ(api.made(), 0u);
}

TEST_F(UploadCommand, DocsUploadPassesAFailedCallUp) {
    const std::string file = home.write("notes.txt", "x");
    // Here the file passes the local checks and the refusal comes from the service, so its message
    // must reach the user unchanged.
    api.expect("POST", "ai_documents/svc-1/upload").fails("API error 413: too large");
    expectRefused(run({"docs", "upload", "svc-1", "--file", file}), "API error 413: too large");
}

TEST_F(UploadCommand, TranscribeSendsTheModelAndProjectBeforeTheAudio) {
    struct Case {
        std::vector<std::string> extra;
        Fields fields;
    };
    // Without --model the form names whisper-tiny-en. An empty --project-id leaves the field out
    // altogether instead of sending it blank. With both options the model comes first, an order
    // that expectForm holds the command to.
    const Case cases[] = {
        {{}, {{"model_id", "whisper-tiny-en"}}},
        {{"--model", "m-2", "--project-id", "p-7"}, {{"model_id", "m-2"}, {"project_id", "p-7"}}},
        {{"--project-id", ""}, {{"model_id", "whisper-tiny-en"}}},
    };
    const std::string file = home.write("clip.wav", kContent);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.extra));
        SentCall sent;
        // Unlike docs upload, this call must carry the idempotency key given on the line.
        api.expect("POST", "managed_requests")
            .withKey(kKey)
            .withIdempotencyKey("audio-0001")
            .keepingWhatIsSent(sent)
            .answers(R"({"id":31,"state":"queued"})");
        std::vector<std::string> line = {"requests", "transcribe",        "--file",
                                         file,       "--idempotency-key", "audio-0001"};
        line.insert(line.end(), c.extra.begin(), c.extra.end());
        const auto r = run(line);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, R"({"id":31,"state":"queued"})"
                         "\n");
        expectForm(sent, c.fields, "clip.wav", kContent);
    }
}

TEST_F(UploadCommand, TranscribeChecksTheAudioBeforeADryRun) {
    const std::string missing = home.file("missing.wav");
    // 25 MiB to the byte, which has to be accepted; the row with one byte more has to be refused.
    const std::string atLimit = sizedFile(home, "full.wav", 25 * 1024 * 1024);
    struct Case {
        std::string key;
        std::vector<std::string> file;  // the --file words
        std::string message;            // empty: the dry run's report
    };
    // The "short" row has a good file, so the key alone is its fault. A missing file gets the same
    // message as no file at all, where docs upload shows the system's reason. The sizes tried are
    // 0, the limit and the limit plus one.
    const Case cases[] = {
        {"audio-0001", {"--file", atLimit}, ""},
        {"short", {"--file", atLimit}, "provide a valid --idempotency-key"},
        {"audio-0001", {}, "provide a readable --file"},
        {"audio-0001", {"--file", missing}, "provide a readable --file"},
        {"audio-0001", {"--file", home.write("empty.wav", "")}, "audio must be 1 byte to 25 MiB"},
        {"audio-0001",
         {"--file", sizedFile(home, "long.wav", 25 * 1024 * 1024 + 1)},
         "audio must be 1 byte to 25 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> line = {"requests", "transcribe", "--dry-run", "--idempotency-key",
                                         c.key};
        line.insert(line.end(), c.file.begin(), c.file.end());
        const auto r = run(line);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The report names the multipart type but no boundary, and says nothing of the file.
            EXPECT_EQ(
                r.out,
                R"({"dry_run":true,"method":"POST","path":"/api/v1/managed_requests","content_type":"multipart/form-data"})"
                "\n");
        } else {
            expectRefused(r, c.message);
        }
    }
    // Covers the accepted dry run as well as the refusals: none of these lines may reach the
    // service.
    EXPECT_EQ(api.made(), 0u);
}

}  // namespace
}  // namespace tavrin::test
