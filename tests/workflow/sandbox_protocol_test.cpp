// The sandbox as a server: requests the tool never sends (no key, broken
// bodies, missing headers) and how the process starts and stops.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

// Hands out a client without a key, so each request states its own Authorization header and a test
// can leave it out or send a wrong one.
class SandboxProtocol : public SandboxTest {
  protected:
    std::unique_ptr<httplib::SSLClient> client() const { return box->client(false); }

    std::string bearer() const { return "Bearer " + box->apiKey(); }
};

// One request and the failure expected for it. The name labels the row in messages, and the exact
// name "noauth" also switches the key off.
struct ErrorCase {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;  // Authorization is added unless "noauth"
    std::string body;
    std::string contentType;
    int status;
    std::string code;
};

TEST_F(SandboxProtocol, EveryFailureCarriesAnErrorRecord) {
    // Some rows show which check comes first. /api/v1/nowhere gives 401 without a key but 404 with
    // one, so the key is judged before the path. The text/plain body is not JSON either, yet it
    // gives 415 and not 400, so the type is judged before the content.
    const std::vector<ErrorCase> cases = {
        {"noauth", "GET", "/api/v1/accounts", {}, "", "", 401, "unauthorized"},
        {"noauth", "GET", "/api/v1/nowhere", {}, "", "", 401, "unauthorized"},
        {"wrong scheme",
         "GET",
         "/api/v1/accounts",
         {{"Authorization", "Basic abc"}},
         "",
         "",
         401,
         "unauthorized"},
        {"foreign account",
         "GET",
         "/api/v1/accounts",
         {{"X-Account-ID", "1"}},
         "",
         "",
         403,
         "account_not_accessible"},
        {"unknown path", "GET", "/api/v1/nowhere", {}, "", "", 404, "not_found"},
        {"outside the API", "GET", "/index.html", {}, "", "", 404, "not_found"},
        {"unknown id", "GET", "/api/v1/projects/424242", {}, "", "", 404, "not_found"},
        {"id not a number", "GET", "/api/v1/managed_requests/abc", {}, "", "", 404, "not_found"},
        {"no artifact yet",
         "GET",
         "/api/v1/managed_requests/1001/artifact",
         {},
         "",
         "",
         404,
         "not_found"},
        {"wrong method",
         "PATCH",
         "/api/v1/accounts",
         {},
         "{}",
         "application/json",
         405,
         "method_not_allowed"},
        {"not JSON typed",
         "POST",
         "/api/v1/projects",
         {},
         "name=x",
         "text/plain",
         415,
         "unsupported_media_type"},
        {"broken JSON",
         "POST",
         "/api/v1/projects",
         {},
         "{\"name\":",
         "application/json",
         400,
         "invalid_json"},
        {"misspelt member",
         "POST",
         "/api/v1/projects",
         {},
         R"({"nmae":"x"})",
         "application/json",
         422,
         "validation_failed"},
        {"missing member",
         "POST",
         "/api/v1/projects",
         {},
         "{}",
         "application/json",
         422,
         "validation_failed"},
        {"no idempotency key",
         "POST",
         "/api/v1/managed_requests",
         {},
         R"({"model_id":"text-small","input":"hi"})",
         "application/json",
         400,
         "idempotency_key_required"},
        {"short idempotency key",
         "POST",
         "/api/v1/managed_requests",
         {{"Idempotency-Key", "short"}},
         R"({"model_id":"text-small","input":"hi"})",
         "application/json",
         422,
         "validation_failed"},
        {"unknown model",
         "POST",
         "/api/v1/managed_requests",
         {{"Idempotency-Key", "key-000001"}},
         R"({"model_id":"no-such-model","input":"hi"})",
         "application/json",
         422,
         "validation_failed"},
        {"audio model as JSON",
         "POST",
         "/api/v1/managed_requests",
         {{"Idempotency-Key", "key-000002"}},
         R"({"model_id":"whisper-tiny-en","input":"hi"})",
         "application/json",
         422,
         "validation_failed"},
        {"poor account",
         "POST",
         "/api/v1/gpu/instances",
         {{"X-Account-ID", "4102"}},
         R"({"offering_id":"s80-8x","template_id":"minimal"})",
         "application/json",
         402,
         "insufficient_funds"},
        {"not a document service",
         "GET",
         "/api/v1/ai_documents/302/documents",
         {},
         "",
         "",
         409,
         "not_a_document_service"},
        {"nothing to ask about",
         "POST",
         "/api/v1/ai_documents/301/ask",
         {},
         R"({"question":"anything?"})",
         "application/json",
         409,
         "no_documents"},
        {"upload without a form",
         "POST",
         "/api/v1/ai_documents/301/upload",
         {},
         "{}",
         "application/json",
         415,
         "unsupported_media_type"},
        {"broken form",
         "POST",
         "/api/v1/ai_documents/301/upload",
         {},
         "--x\r\nnot a part",
         "multipart/form-data; boundary=x",
         400,
         "bad_request"},
    };
    // The rows run in order against one sandbox, so a row that succeeded in changing something
    // could upset a later one. The no_documents row, for instance, needs service 301 to be still
    // empty when it runs.
    auto c = client();
    ASSERT_TRUE(c->is_valid());
    for (const ErrorCase& tc : cases) {
        httplib::Headers headers = tc.headers;
        // A row that brings its own Authorization header keeps it; otherwise the Basic row would
        // also carry the valid bearer.
        if (tc.name != "noauth" && !headers.contains("Authorization")) {
            headers.emplace("Authorization", bearer());
        }
        // The request is assembled by hand so that one path serves every method, and a body goes
        // out exactly as the row has it, broken or not.
        httplib::Request req;
        req.method = tc.method;
        req.path = tc.path;
        req.headers = headers;
        req.body = tc.body;
        // With an empty type the header is not set here at all, which differs from sending an
        // empty one.
        if (!tc.contentType.empty()) req.set_header("Content-Type", tc.contentType);
        auto res = c->send(req);
        // A false result means that no HTTP answer arrived; a 4xx answer still counts as a result
        // and is judged below.
        ASSERT_TRUE(res) << tc.name << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, tc.status) << tc.name << ": " << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << tc.name;
        auto record = sandbox::json::parse(res->body);
        ASSERT_TRUE(record.has_value()) << tc.name << ": " << res->body;
        const Value* error = record->find("error");
        ASSERT_NE(error, nullptr) << tc.name;
        // find returns null for an absent member, so this has to stop the test before the code is
        // read through the pointer.
        ASSERT_NE(error->find("code"), nullptr) << tc.name;
        EXPECT_EQ(error->find("code")->string().value_or(""), tc.code) << tc.name;
        EXPECT_FALSE(error->find("message")->string().value_or("").empty()) << tc.name;
    }
}

// Follows an image from submission to download, then compares the bytes across prompts: the same
// prompt must give an identical file and another prompt a different one.
TEST_F(SandboxProtocol, ImageResultIsAVerifiablePngThatTheSameInputRepeats) {
    auto c = client();
    ASSERT_TRUE(c->is_valid());
    const httplib::Headers auth{{"Authorization", bearer()}};
    // Submits one prompt, polls its record and returns the record's result together with the
    // artifact's bytes. The prompt is pasted into the JSON text unescaped, so it must not contain
    // quotes or backslashes.
    auto submitAndFinish = [&](const std::string& key, const std::string& prompt) {
        httplib::Headers h = auth;
        h.emplace("Idempotency-Key", key);
        auto res = c->Post("/api/v1/managed_requests", h,
                           R"({"model_id":"image-square","input":")" + prompt +
                               R"(","image":{"width":64,"height":48}})",
                           "application/json");
        EXPECT_EQ(res ? res->status : 0, 202);
        const std::string opId =
            std::to_string(*sandbox::json::parse(res->body)->find("id")->integer());
        Value record;
        // There is no pause between the reads, so the request has to be finished by the third one;
        // the last record read is the one judged.
        for (int poll = 0; poll < 3; ++poll) {
            record = *sandbox::json::parse(c->Get("/api/v1/managed_requests/" + opId, auth)->body);
        }
        EXPECT_EQ(record.find("state")->string().value_or(""), "succeeded");
        auto art = c->Get("/api/v1/managed_requests/" + opId + "/artifact", auth);
        EXPECT_EQ(art->get_header_value("Content-Type"), "image/png");
        return std::pair{*record.find("result"), art->body};
    };
    const auto [result, png] = submitAndFinish("image-key-01", "red sky");
    // These eight bytes are the PNG signature. The first chunk's four-byte length follows, which
    // puts its type at offset 12 and the width at 16.
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    // Width and height as asked, in the header chunk.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Both sizes are four bytes, high byte first: 0x40 is 64 and 0x30 is 48. The explicit length 8
    // is needed because the text begins with a zero byte, where a plain C string would end.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x30", 8));
    // Hash and size are worked out again from the downloaded bytes, which ties the record to the
    // file actually served.
    EXPECT_EQ(result.find("sha256")->string().value_or(""), sha256Of(png));
    EXPECT_EQ(*result.find("bytes")->integer(), static_cast<std::int64_t>(png.size()));
    EXPECT_FALSE(result.find("expires_at")->string().value_or("").empty());

    // A fresh idempotency key makes this a new submission, so equal bytes come from the equal
    // prompt and not from a replay under the old key.
    EXPECT_EQ(submitAndFinish("image-key-02", "red sky").second, png);
    EXPECT_NE(submitAndFinish("image-key-03", "green sea").second, png);
}

TEST_F(SandboxProtocol, UploadedFileNamesAreReadAsTheClientEscapedThem) {
    struct Case {
        std::string written;  // inside the quotes of filename="..."
        std::string content;
        int status;
        std::string filename;  // as the record shows it
    };
    // Backslash escapes are undone, so we\"ird\\name.txt is recorded as we"ird\name.txt, but %0A
    // stays as its three characters and does not become a line break. An empty file is refused
    // with 422, and its expected name is then never compared.
    const std::vector<Case> cases = {
        {"notes.txt", "hello", 201, "notes.txt"},
        {R"(we\"ird\\name.txt)", "hello", 201, R"(we"ird\name.txt)"},
        {"line%0Abreak.txt", "hello", 201, "line%0Abreak.txt"},
        {"empty.txt", "", 422, ""},
    };
    auto c = client();
    for (const Case& tc : cases) {
        // Writing the form by hand keeps the client library from escaping the name a second time.
        // The line break before the closing --BB belongs to the boundary, so the hash expected
        // below covers only the content.
        const std::string body =
            "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + tc.written +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + tc.content + "\r\n--BB--\r\n";
        auto res = c->Post("/api/v1/ai_documents/301/upload", {{"Authorization", bearer()}}, body,
                           "multipart/form-data; boundary=BB");
        ASSERT_TRUE(res) << tc.written;
        EXPECT_EQ(res->status, tc.status) << tc.written << ": " << res->body;
        auto record = sandbox::json::parse(res->body);
        ASSERT_TRUE(record.has_value());
        // A refusal carries an error record, without the filename and hash of an upload, so only a
        // 201 is looked into further.
        if (tc.status == 201) {
            EXPECT_EQ(text(*record, "filename"), tc.filename);
            EXPECT_EQ(text(*record, "sha256"), sha256Of(tc.content));
        }
    }
}

// Uses no fixture, because stopping the process and looking at what remains is the point of the
// test.
TEST(SandboxProcessTest, PrintsItsLinesServesAndCleansUpOnSignal) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    auto started = SandboxProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto& box = *started;
    EXPECT_TRUE(box->url().starts_with("https://127.0.0.1:"));
    EXPECT_GT(box->port(), 0);
    EXPECT_TRUE(std::filesystem::exists(box->caFile()));
    EXPECT_TRUE(box->apiKey().starts_with("sk_sandbox_"));
    const std::string dir = std::filesystem::path(box->caFile()).parent_path();

    // stop() gives 0 only when the process exits by itself with status 0; death by the signal
    // would give -1. So this shows that SIGTERM is handled, and the next line that the directory
    // is removed on the way out.
    EXPECT_EQ(box->stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

TEST(SandboxProcessTest, GivenDirectoryKeyAndPortAreUsedAndKept) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    // Declared before the sandbox that uses it, so it is destroyed after that sandbox has been
    // stopped.
    TempDir dir;
    auto first = SandboxProcess::start({"--dir", dir.path(), "--api-key", "my-fixed-key-123"});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)->caFile(), dir.file("ca.pem"));
    EXPECT_EQ((*first)->apiKey(), "my-fixed-key-123");

    // A port in use is refused with an exit status, not taken over.
    const ToolResult busy =
        runProcess(TAVRIN_SANDBOX, {"--port", std::to_string((*first)->port())}, {});
    // Status 1 stands for a failure to start with well-formed arguments; the wrong arguments
    // further down give 2.
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("cannot listen"), std::string::npos) << busy.err;
    // Nothing may reach standard output on failure, since that is where start() looks for the url,
    // ca and api key lines.
    EXPECT_EQ(busy.out, "");

    EXPECT_EQ((*first)->stop(), 0);
    // Unlike the directory in the test above, one given with --dir outlives the sandbox.
    EXPECT_TRUE(std::filesystem::exists(dir.file("ca.pem")));

    // What is wrong first, then the usage.
    const std::vector<std::pair<std::vector<std::string>, std::string>> wrongs = {
        {{"--port", "70000"}, "--port must be 0 to 65535"},
        {{"--port"}, "--port needs a value"},
        {{"--dir", ""}, "--dir needs a value"},
        {{"extra"}, "unexpected argument extra"},
    };
    for (const auto& [wrong, what] : wrongs) {
        const ToolResult usage = runProcess(TAVRIN_SANDBOX, wrong, {});
        EXPECT_EQ(usage.status, 2) << wrong[0];
        // For --port 70000 the error text must begin with "tavrin-sandbox: --port must be 0 to
        // 65535", a line break and then the usage.
        EXPECT_TRUE(usage.err.starts_with("tavrin-sandbox: " + what + "\nusage: tavrin-sandbox"))
            << usage.err;
        EXPECT_EQ(usage.out, "");
    }
    // Help that was asked for is a success and goes to standard output, whereas the usage after a
    // mistake goes to standard error.
    const ToolResult help = runProcess(TAVRIN_SANDBOX, {"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tavrin-sandbox")) << help.out;
}

}  // namespace
}  // namespace tavrin::test
