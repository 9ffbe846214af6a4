// The Windows batch runner (TAVRIN_TEST_WINDOWS_BATCH, set by
// scripts/test-windows.sh) under wine against the real sandbox: the run goes
// to its end, its results complete and in order, and a second run sends
// nothing. The sandbox is reached as localhost, since wine's TLS does not
// match an IP address against the certificate.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sandbox_fixture.hpp"
#include "windows_glue.hpp"

namespace tavrin::test {
namespace {

class BatchUnderWine : public SandboxWorkflow {
  protected:
    void SetUp() override {
        const char* exe = std::getenv("TAVRIN_TEST_WINDOWS_BATCH");
        if (exe == nullptr || *exe == '\0') {
            GTEST_SKIP() << "TAVRIN_TEST_WINDOWS_BATCH names no tavrin-batch.exe (scripts/"
                            "test-windows.sh sets it)";
        }
        program = exe;
        if (!std::filesystem::exists(wineProgram())) {
            GTEST_SKIP() << "wine is missing at " << wineProgram();
        }
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
        auto started = SandboxProcess::start({"--log", work.file("sandbox.log")});
        ASSERT_TRUE(started.has_value()) << started.error();
        box = std::move(*started);
    }

    ToolResult batch(const std::vector<std::string>& args) {
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        const std::vector<std::string> env = {
            "SSL_CERT_FILE=" + box->caFile(), "HOME=" + home.path(),
            "TAVRIN_API_URL=https://localhost:" + std::to_string(box->port()),
            "TAVRIN_API_KEY=" + box->apiKey()};
        return runProcess(wineProgram(), all, windowsEnvironment(env), {}, work.path());
    }

    // What the sandbox holds, asked natively.
    Value sandboxOperations() {
        auto res = box->client()->Get("/_sandbox/operations");
        EXPECT_TRUE(res && res->status == 200);
        return res ? parse(res->body) : Value();
    }

    std::size_t logLines() {
        std::ifstream in(work.file("sandbox.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    std::string program;
};

TEST_F(BatchUnderWine, RunsToTheEndInOrderAndASecondRunSendsNothing) {
    // Six requests on lines 1 and 3 to 7 (a blank line and CR LF endings on
    // the way), an image on line 4 and a failure bound to happen on line 6.
    const std::string jobs =
        "{\"model_id\":\"text-small\",\"input\":\"one\"}\r\n"
        "\r\n"
        "{\"model_id\":\"text-small\",\"input\":\"two\"}\r\n"
        "{\"model_id\":\"image-square\",\"input\":\"three\"}\r\n"
        "{\"model_id\":\"text-small\",\"input\":\"four\"}\r\n"
        "{\"model_id\":\"text-small\",\"input\":\"sandbox:fail five\"}\r\n"
        "{\"model_id\":\"text-small\",\"input\":\"six\"}\r\n";
    work.write("jobs.jsonl", jobs);
    const std::vector<std::int64_t> lines = {1, 3, 4, 5, 6, 7};
    const std::string counts =
        R"({"lines":6,"pending":0,"running":0,"succeeded":5,"failed":1,"rejected":0,"complete":true})";

    const ToolResult r = batch({"run", "jobs.jsonl", "--dir", "out", "--download"});
    ASSERT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "line 6: failed: model_error\n");
    EXPECT_EQ(r.out, counts + "\n");

    // The sandbox holds one operation per line, each under its own key.
    const Value ops = member(sandboxOperations(), "operations");
    ASSERT_EQ(ops.items().size(), lines.size());
    std::set<std::string> keys;
    for (const Value& op : ops.items()) {
        keys.insert(text(op, "idempotency_key"));
    }
    EXPECT_EQ(keys.size(), lines.size());
    const std::string results = readFile(work.file("out/results.jsonl"));
    std::vector<Value> records;
    std::size_t start = 0;
    for (std::size_t end; (end = results.find('\n', start)) != std::string::npos; start = end + 1) {
        records.push_back(parse(results.substr(start, end - start)));
    }
    EXPECT_EQ(start, results.size()) << "results.jsonl ends inside a record";
    ASSERT_EQ(records.size(), lines.size()) << results;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(number(records[i], "line"), lines[i]);
        const std::string state = text(records[i], "state");
        EXPECT_EQ(state, lines[i] == 6 ? "failed" : "succeeded");
        EXPECT_EQ(text(member(records[i], "operation"), "state"), state);
        ids.insert(id(records[i]));
    }
    EXPECT_EQ(ids.size(), lines.size());
    // The image, written by the Windows program and checked against the
    // service's digest.
    const std::string image = readFile(work.file("out/images/4.png"));
    EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(sha256Of(image), text(member(member(records[2], "operation"), "result"), "sha256"));

    const ToolResult shown = batch({"status", "out"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, counts + "\n");

    // Run again: the journal says every line ended, so nothing goes out.
    const std::size_t before = logLines();
    EXPECT_GT(before, 0u);
    const ToolResult again = batch({"run", "jobs.jsonl", "--dir", "out", "--download"});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_EQ(again.out, counts + "\n");
    EXPECT_EQ(logLines(), before);
    EXPECT_EQ(readFile(work.file("out/results.jsonl")), results);
}

}  // namespace
}  // namespace tavrin::test
