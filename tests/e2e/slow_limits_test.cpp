// The client's own 60-second limit, waited out for real. Slow: each case
// takes a minute; ctest runs them beside the rest.

#include <gtest/gtest.h>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

TEST(SlowLimits, NoAnswerWithinTheLimitIsAConnectionFailure) {
    RawServer silent(RawOptions::silent());
    const auto r =
        runTool({"accounts"}, {{"TAVRIN_API_URL", silent.url()}, {"TAVRIN_API_KEY", "k"}});
    expectReported(r, "API connection failed", "tavrin-ctl accounts [flags]");
    EXPECT_EQ(silent.connectionCount(), 1u);
}

TEST(SlowLimits, BodyStalledPastTheLimitIsAReadFailure) {
    TestServer server;
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":1}])").stalled(3));
    const auto r =
        runTool({"accounts"}, {{"TAVRIN_API_URL", server.url()}, {"TAVRIN_API_KEY", "k"}});
    expectReported(r, "reading API response failed", "tavrin-ctl accounts [flags]");
}

}  // namespace
}  // namespace tavrin::test
