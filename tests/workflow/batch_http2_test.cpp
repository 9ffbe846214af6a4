// tavrin-batch through nginx in front of the sandbox, as the real service is
// reached: over HTTP/2 every request of a run rides one connection; over
// HTTP/1.1 a few connections are kept and reused. nginx's access log is the
// witness of the connections, the sandbox's list of operations that every
// line was submitted exactly once.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nginx_front.hpp"
#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

class BatchThroughNginx : public SandboxWorkflow {
  protected:
    void SetUp() override {
        if (!NginxFront::available()) {
            GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx); "
                            "scripts/install-deps.sh installs nginx-light";
        }
        SandboxWorkflow::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto started = NginxFront::start(box->port(), box->caFile());
        ASSERT_TRUE(started.has_value()) << started.error();
        front = std::move(*started);
    }

    ToolResult batch(const std::vector<std::string>& args, const std::string& url) {
        const std::vector<std::string> env = {"SSL_CERT_FILE=" + NginxFront::caFile(),
                                              "HOME=" + home.path(), "TAVRIN_API_URL=" + url,
                                              "TAVRIN_API_KEY=" + box->apiKey()};
        return runProcess(TAVRIN_BATCH, args, env, {}, work.path());
    }

    // n text prompts, every `imageEvery`-th an image prompt.
    void writeJobs(int n, int imageEvery) {
        std::string text;
        for (int i = 1; i <= n; ++i) {
            const bool image = imageEvery > 0 && i % imageEvery == 0;
            text += std::string("{\"model_id\":\"") + (image ? "image-square" : "text-small") +
                    "\",\"input\":\"prompt " + std::to_string(i) + "\"}\n";
        }
        work.write("jobs.jsonl", text);
    }

    // The idempotency keys of the operations the sandbox made, asked of it
    // directly.
    std::vector<std::string> operationKeys() {
        auto res = box->client()->Get("/_sandbox/operations");
        EXPECT_TRUE(res && res->status == 200);
        std::vector<std::string> keys;
        if (!res) return keys;
        const Value listed = parse(res->body);
        for (const Value& op : member(listed, "operations").items()) {
            keys.push_back(text(op, "idempotency_key"));
        }
        return keys;
    }

    std::unique_ptr<NginxFront> front;
};

TEST_F(BatchThroughNginx, HttpTwoCarriesTheWholeRunOnOneConnectionAndHttpOneReusesAFew) {
    struct Case {
        std::string name;
        bool http2;
        int lines;
        int parallel;
        int imageEvery;  // images fetched with --download, 0 for none
    };
    const std::vector<Case> cases = {
        {"HTTP/2, the default window", true, 30, 8, 0},
        {"HTTP/2, a wide window, images downloaded", true, 40, 32, 5},
        {"HTTP/1.1", false, 30, 8, 0},
    };
    std::size_t operationsBefore = 0;
    std::size_t loggedBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeJobs(c.lines, c.imageEvery);
        const std::string dir = "run-" + std::to_string(c.parallel) + (c.http2 ? "-h2" : "-h1");
        std::vector<std::string> args = {"run", "jobs.jsonl", "--dir",
                                         dir,   "--parallel", std::to_string(c.parallel)};
        if (c.imageEvery > 0) args.push_back("--download");
        const ToolResult r = batch(args, c.http2 ? front->url() : front->http1Url());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, R"({"lines":)" + std::to_string(c.lines) +
                             R"(,"pending":0,"running":0,"succeeded":)" + std::to_string(c.lines) +
                             R"(,"failed":0,"rejected":0,"complete":true})" + "\n");

        // Every line once, in order, succeeded; an image where one was asked.
        std::ifstream in(work.file(dir + "/results.jsonl"));
        std::int64_t expectedLine = 0;
        int images = 0;
        for (std::string line; std::getline(in, line);) {
            const Value result = parse(line);
            EXPECT_EQ(number(result, "line"), ++expectedLine);
            EXPECT_EQ(text(result, "state"), "succeeded");
            images += text(result, "image").empty() ? 0 : 1;
        }
        EXPECT_EQ(expectedLine, c.lines);
        EXPECT_EQ(images, c.imageEvery > 0 ? c.lines / c.imageEvery : 0);
        const std::vector<std::string> keys = operationKeys();
        ASSERT_EQ(keys.size(), operationsBefore + c.lines);
        EXPECT_EQ(
            std::set<std::string>(keys.begin() + static_cast<long>(operationsBefore), keys.end())
                .size(),
            static_cast<std::size_t>(c.lines));
        operationsBefore = keys.size();

        // What nginx saw of this run.
        const std::vector<NginxFront::Logged> all = front->log();
        ASSERT_GT(all.size(), loggedBefore);
        const std::vector<NginxFront::Logged> logged(all.begin() + static_cast<long>(loggedBefore),
                                                     all.end());
        loggedBefore = all.size();
        std::map<std::string, int> byMethod;
        std::map<std::int64_t, int> byConnection;
        for (const NginxFront::Logged& e : logged) {
            EXPECT_EQ(e.port, c.http2 ? front->port() : front->http1Port()) << e.uri;
            EXPECT_EQ(e.protocol, c.http2 ? "HTTP/2.0" : "HTTP/1.1") << e.uri;
            EXPECT_GE(e.status, 200) << e.uri;
            EXPECT_LT(e.status, 300) << e.uri;
            ++byMethod[e.method];
            ++byConnection[e.connection];
        }
        // Each line submitted once, then polled, and its image fetched.
        EXPECT_EQ(byMethod["POST"], c.lines);
        EXPECT_GE(byMethod["GET"], c.lines + (c.imageEvery > 0 ? c.lines / c.imageEvery : 0));
        if (c.http2) {
            EXPECT_EQ(byConnection.size(), 1u) << "requests went out on several connections";
        } else {
            // Kept alive: no more connections than requests in flight, each
            // of them carrying many requests.
            EXPECT_LE(byConnection.size(), static_cast<std::size_t>(c.parallel));
            EXPECT_GE(logged.size(), 3 * byConnection.size());
        }
    }
}

}  // namespace
}  // namespace tavrin::test
