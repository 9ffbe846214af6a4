// requests wait end to end: polling until a final state, the limit, the
// connection it reuses, and the status line on a terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

// Runs the wait command against the fixture's server and checks the ways it can end: a final
// record, an answer it cannot use, or the time limit. Queued answers play the successive states of
// one managed request. The tests then compare the printed record, the error text and the number of
// polls, and some measure the time taken. The message differs with the moment the limit strikes:
// before an answer, in the middle of one, or between polls.
constexpr const char* kPath = "/api/v1/managed_requests/7";
constexpr const char* kUsage = "tavrin-ctl requests wait ID [flags]";

// The state is pasted in without escaping, so a caller can pass JSON escapes, as the status line
// test does to get control characters into the decoded value.
std::string record(const std::string& state) { return R"({"id":7,"state":")" + state + R"("})"; }

std::string waitingEnded(const std::string& id) {
    return "waiting ended; use requests show " + id + " to inspect the existing operation";
}

class Wait : public ToolTest {};

TEST_F(Wait, FinalRecordOnTheFirstPollIsPrintedOnce) {
    server.expect("GET", kPath, Answer(200, record("succeeded")));
    const auto r = run({"requests", "wait", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, record("succeeded") + "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Wait, FailedAndCanceledPrintTheRecordThenFail) {
    struct Case {
        std::string body;
        std::string message;
    };
    // Field names match in any of these letter cases. A missing or null error leaves the detail
    // empty, so the message ends right after the colon and space.
    const std::vector<Case> cases = {
        {R"({"state":"failed","error":"quota"})", "managed request did not succeed: quota"},
        {R"({"STATE":"canceled"})", "managed request did not succeed: "},
        {R"({"State":"failed","error":null})", "managed request did not succeed: "},
    };
    for (const auto& c : cases) {
        server.expect("GET", kPath, Answer(200, c.body));
        const auto r = run({"requests", "wait", "7"});
        EXPECT_EQ(r.status, 1);
        // The record goes to standard output although the command fails, so a script can still
        // read it.
        EXPECT_EQ(r.out, c.body + "\n");
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n")) << r.err;
        // The message appears twice on standard error: after "Error: " ahead of the usage text,
        // and alone as the last line.
        EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
    }
}

TEST_F(Wait, UnreadableRecordIsTheReadersError) {
    // A state of the wrong type, a record that is not an object and an empty body all fail to
    // decode, and nothing is printed as a result.
    for (const char* body : {R"({"state":3})", "[]", ""}) {
        server.expect("GET", kPath, Answer(200, body));
        const auto r = run({"requests", "wait", "7"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: json: ")) << r.err;
    }
}

TEST_F(Wait, RangeIsCheckedBeforeAnyRequest) {
    // "0" parses without a unit and is refused by the range check; the last value is one
    // nanosecond over 30 minutes.
    for (const char* limit : {"0", "-5s", "31m", "30m0.000000001s"}) {
        expectReported(run({"requests", "wait", "7", "--timeout", limit}),
                       "timeout must be between zero and 30 minutes", kUsage);
    }
    // A nonzero number without a unit fails earlier, in flag parsing, hence the different message.
    const auto r = run({"requests", "wait", "7", "--timeout", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(
        R"(Error: invalid argument "10" for "--timeout" flag: time: missing unit in duration "10")"))
        << r.err;
    EXPECT_EQ(server.requestCount(), 0u);

    server.expect("GET", kPath, Answer(200, record("succeeded")));
    // Exactly 30 minutes is allowed. The first answer is final, so the run does not wait that
    // long.
    EXPECT_EQ(run({"requests", "wait", "7", "--timeout", "30m"}).status, 0);
}

TEST_F(Wait, OneNanosecondEndsInTheRequestCoresError) {
    // A successful answer stands ready, so only the limit can make this run fail. It is a default
    // and not a queued answer, since the limit may strike before the request reaches the server.
    server.setDefault(Answer(200, record("succeeded")));
    expectReported(run({"requests", "wait", "7", "--timeout", "1ns"}), "API connection failed",
                   kUsage);
}

// Within one second only the first poll happens; every state here is one
// that keeps the command waiting.
TEST_F(Wait, OddStatesKeepWaitingAndTheIdIsShownAsTyped) {
    struct Case {
        std::string id;
        std::string target;
        std::string state;
    };
    // State values, unlike field names, are compared with their case, so "Succeeded" is not final,
    // and neither is "cancelled" with two l's. The last ID is percent-encoded in the path, where a
    // bare slash would add a segment, but the message keeps it unencoded.
    const std::vector<Case> cases = {
        {"7", kPath, "Succeeded"},
        {"7", kPath, "cancelled"},
        {"7", kPath, ""},
        {"a b/c", "/api/v1/managed_requests/a%20b%2Fc", "running"},
    };
    for (const auto& c : cases) {
        server.expect("GET", c.target, Answer(200, record(c.state)));
        expectReported(run({"requests", "wait", c.id, "--timeout", "1s"}), waitingEnded(c.id),
                       kUsage);
    }
    EXPECT_EQ(server.requestCount(), cases.size());
}

TEST_F(Wait, DeadlineDuringARequestCutsItOff) {
    server.expect("GET", kPath, Answer(200, record("succeeded")).delayed(std::chrono::seconds(4)));
    const auto started = std::chrono::steady_clock::now();
    expectReported(run({"requests", "wait", "7", "--timeout", "1s"}), "API connection failed",
                   kUsage);
    // The answer is held back for four seconds, so finishing sooner shows that the tool gave up
    // without waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

// A server that floods empty HTTP/2 DATA frames holds libcurl in its receive
// loop; the poll still ends at the deadline, as any poll cut off mid-answer.
TEST_F(Wait, SlowFloodOfEmptyHttp2FramesEndsAtTheTimeout) {
    RawServer flood(RawOptions::floodingEmptyHttp2Frames());
    const auto started = std::chrono::steady_clock::now();
    const auto r =
        run({"requests", "wait", "7", "--timeout", "2s"}, {{"TAVRIN_API_URL", flood.url()}});
    const auto took = std::chrono::steady_clock::now() - started;
    // This is not the connection error of the test above: here the limit strikes while a response
    // is being read.
    expectReported(r, "reading API response failed", kUsage);
    EXPECT_EQ(flood.received().size(), 1u) << "spoken to over HTTP/2";
    // Generous for a loaded machine; without a watchdog the run lasts as long
    // as the flood, here until the server goes.
    EXPECT_LT(took, std::chrono::seconds(2 + 5));
}

TEST_F(Wait, ErrorOnALaterPollEndsAtOnce) {
    server.expect("GET", kPath, Answer(200, record("queued")));
    // The error status is not retried, although the default limit would leave time for more polls.
    server.expect("GET", kPath, Answer(503, R"({"error":{"code":"maintenance"}})"));
    expectReported(run({"requests", "wait", "7"}), "API returned HTTP 503 (maintenance)", kUsage);
}

TEST_F(Wait, SlowPollsEveryTwoSecondsOnOneConnection) {
    server.expect("GET", kPath, Answer(200, record("queued")));
    server.expect("GET", kPath, Answer(200, record("running")));
    server.expect("GET", kPath, Answer(200, record("succeeded")));
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({"requests", "wait", "7"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, record("succeeded") + "\n");
    EXPECT_EQ(r.err, "") << "nothing extra when standard error is not a terminal";
    // Three polls have two pauses between them, so the run cannot take less than four seconds.
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.handshakeCount(), 1u);
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    // The same client port on the first and last poll confirms that the connection was reused.
    EXPECT_EQ(sent[0].remotePort, sent[2].remotePort);
}

TEST_F(Wait, SlowDeadlineBetweenPollsEndsWithTheWaitingMessage) {
    // The number of polls is itself under test here, so one standing answer serves them all. A
    // fourth poll would fall at about six seconds, past the limit of five.
    server.on("GET", kPath, Answer(200, record("running")));
    expectReported(run({"requests", "wait", "7", "--timeout", "5s"}), waitingEnded("7"), kUsage);
    EXPECT_EQ(server.requestCount(), 3u) << "polls at about 0, 2 and 4 seconds";
}

TEST_F(Wait, SlowStatusLineOnATerminalIsErasedBeforeTheResult) {
    server.expect("GET", kPath, Answer(200, record("queued")));
    // The tool decodes this state to an escape sequence that sets the window title on many
    // terminals. It has to appear as the visible text \x1b and \a instead.
    server.expect("GET", kPath, Answer(200, record("running\\u001b]0;x\\u0007")));
    server.expect("GET", kPath, Answer(200, record("succeeded")));
    EnvVars env = baseEnv();
    const auto r = runToolOnTerminal({"requests", "wait", "7"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, record("succeeded") + "\n");
    EXPECT_NE(r.err.find("\rwaiting for 7: queued (0s)\x1b[K"), std::string::npos) << r.err;
    // The expected text stops at the bracket because the seconds shown depend on how fast the run
    // goes.
    EXPECT_NE(r.err.find("\rwaiting for 7: running\\x1b]0;x\\a ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << "server text cannot drive the terminal";
    EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << r.err;

    server.expect("GET", kPath, Answer(200, record("succeeded")));
    // A dumb terminal cannot be relied on to obey the clearing sequence, so no status line is
    // written even though standard error is a terminal.
    env["TERM"] = "dumb";
    const auto dumb = runToolOnTerminal({"requests", "wait", "7"}, env);
    EXPECT_EQ(dumb.status, 0);
    EXPECT_EQ(dumb.err, "");
}

}  // namespace
}  // namespace tavrin::test
