// tavrin-batch's status line on a terminal, against the real sandbox: a run
// held back by a rate limit for a few seconds, whose operations then take
// real seconds, so that the line is redrawn while the window is resized.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_runner.hpp"
#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

class BatchTerminal : public SandboxWorkflow {
  protected:
    void SetUp() override {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
    }
};

std::size_t drawnIn(const std::string& shown) {
    std::size_t n = 0;
    for (const Redraw& r : redrawsIn(shown)) {
        n += r.text.empty() ? 0 : 1;
    }
    return n;
}

// The line is ASCII: one column a byte.
constexpr std::string_view kCut = "...";

// While submissions are refused the line names the wait ("...; service rate
// limit: next submission in 7s"), longer than 80 columns, so it is cut at
// both widths; afterwards the counts alone. Every redraw stays below the
// width the terminal had when it was drawn (the one straddling the resize
// may fit the old one), a cut one fills all but the last column, and the
// run ends with the row erased.
TEST_F(BatchTerminal, SlowStatusLineFitsAcrossAResizeAndIsErased) {
    const int lines = 12;
    std::string jobs;
    for (int i = 1; i <= lines; ++i) {
        jobs += R"({"model_id":"text-small","input":"line )" + std::to_string(i) + "\"}\n";
    }
    work.write("jobs.jsonl", jobs);
    work.write("refuse.yaml",
               "rules:\n"
               "  - route: POST /api/v1/managed_requests\n"
               "    for: 8\n"
               "    rate_limit: {per_second: 0, burst: 0}\n");

    for (const auto& [before, after] : {std::pair{80, 40}, std::pair{40, 80}}) {
        SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after) + " columns");
        // The refusals' window starts with the sandbox: one each.
        auto started = SandboxProcess::start(
            {"--scenario", work.file("refuse.yaml"), "--operation-seconds", "2..3"});
        ASSERT_TRUE(started.has_value()) << started.error();
        box = std::move(*started);
        const std::string dir = work.file("out-" + std::to_string(before));

        TerminalSession session({"run", work.file("jobs.jsonl"), "--dir", dir},
                                {{"SSL_CERT_FILE", box->caFile()},
                                 {"HOME", home.path()},
                                 {"TAVRIN_API_URL", box->url()},
                                 {"TAVRIN_API_KEY", box->apiKey()}},
                                TAVRIN_BATCH, before);
        ASSERT_TRUE(session.waitUntil([](const std::string& shown) { return drawnIn(shown) >= 2; }))
            << testing::PrintToString(session.shown());
        const std::size_t resizedAt = session.shown().size();
        session.resize(after);
        const std::size_t drawnBefore = drawnIn(session.shown());
        ASSERT_TRUE(session.waitUntil([&](const std::string& shown) {
            return drawnIn(shown) >= drawnBefore + 2;
        })) << testing::PrintToString(session.shown());
        const ToolResult r = session.finish(60s);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(r.err);

        const std::vector<Redraw> redraws = redrawsIn(r.err);
        ASSERT_FALSE(redraws.empty());
        bool firstAfter = true;
        std::size_t cutBefore = 0;
        std::size_t cutAfter = 0;
        for (const Redraw& redraw : redraws) {
            if (redraw.text.empty()) {
                continue;  // the row erased
            }
            const std::size_t columns = redraw.text.size();
            const bool cut = redraw.text.ends_with(kCut);
            int width = after;
            if (redraw.at < resizedAt) {
                width = before;
                cutBefore += cut ? 1 : 0;
            } else if (std::exchange(firstAfter, false) && columns < std::size_t(before) &&
                       columns != std::size_t(after) - 1) {
                continue;  // measured before the resize reached it
            } else {
                cutAfter += cut ? 1 : 0;
            }
            EXPECT_LT(columns, std::size_t(width)) << redraw.text;
            if (cut) {
                // Cut to the width as it was then, not to a remembered one.
                EXPECT_EQ(columns, std::size_t(width) - 1) << redraw.text;
            }
        }
        EXPECT_GE(cutBefore, 1u) << "the line is longer than the first width";
        EXPECT_GE(cutAfter, 1u) << "the line is longer than the second width";
        // Erased at the end: the last thing shown is an empty row.
        EXPECT_TRUE(redraws.back().text.empty()) << testing::PrintToString(r.err);
        EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << testing::PrintToString(r.err);

        const auto listed = box->client()->Get("/_sandbox/operations");
        ASSERT_TRUE(listed && listed->status == 200);
        EXPECT_EQ(member(parse(listed->body), "operations").items().size(),
                  static_cast<std::size_t>(lines));
        box.reset();
    }
}

}  // namespace
}  // namespace tavrin::test
