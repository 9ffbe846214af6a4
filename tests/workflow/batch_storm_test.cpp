// tavrin-batch against the real sandbox playing the shipped storm of rate
// limits: 30 s of refusals, then two submissions a second with bursts of
// five. One run must see it through, as one pace for every line.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

class BatchStorm : public SandboxWorkflow {
  protected:
    void SetUp() override {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
    }
};

TEST_F(BatchStorm, SlowTheShippedStormEndsInOneRunWithFewRefusals) {
    // The storm's clock starts with the sandbox, so the jobs are written first.
    std::string jobs;
    const int lines = 50;
    for (int i = 1; i <= lines; ++i) {
        jobs += R"({"model_id":"text-small","input":"storm )" + std::to_string(i) + "\"}\n";
    }
    work.write("jobs.jsonl", jobs);
    auto started = SandboxProcess::start(
        {"--scenario", TAVRIN_SOURCE_DIR "/sandbox/scenarios/rate-limit-storm.yaml", "--log",
         work.file("sandbox.log")});
    ASSERT_TRUE(started.has_value()) << started.error();
    box = std::move(*started);

    const auto before = std::chrono::steady_clock::now();
    const ToolResult r =
        runProcess(TAVRIN_BATCH, {"run", "jobs.jsonl", "--dir", "out"},
                   {"SSL_CERT_FILE=" + box->caFile(), "HOME=" + home.path(),
                    "TAVRIN_API_URL=" + box->url(), "TAVRIN_API_KEY=" + box->apiKey()},
                   {}, work.path());
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Exactly one operation a line, as the sandbox counts them.
    const auto c = box->client();
    const auto listed = c->Get("/_sandbox/operations");
    ASSERT_TRUE(listed && listed->status == 200);
    const Value operations = member(parse(listed->body), "operations");
    EXPECT_EQ(operations.items().size(), static_cast<std::size_t>(lines));

    std::size_t refusals = 0;
    std::size_t requests = 0;
    std::ifstream log(work.file("sandbox.log"));
    for (std::string line; std::getline(log, line);) {
        ++requests;
        refusals += number(parse(line), "status") == 429 ? 1 : 0;
    }
    // The report's figures, in the test's output.
    std::printf("storm: %.1f s, %zu answers of 429, %zu requests\n", took.count(), refusals,
                requests);
    EXPECT_LE(refusals, 40u);
    // The limit's own floor is about 52 s.
    EXPECT_LE(took, 75s);
}

}  // namespace
}  // namespace tavrin::test
