// What only a person at a terminal meets, through a pseudo-terminal that is
// the program's controlling terminal: the hidden key prompt of auth login,
// Ctrl-C during requests wait, the upload line's share, time left and wait
// for the service, and the line of a request the service is slow to answer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness_base.hpp"
#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrompt = "Customer API key (input is hidden): ";
constexpr const char* kSaved = "API key verified and saved in a private configuration file.\n";
constexpr const char* kKey = "typed-secret-key-5678";

class Terminal : public ToolTest {
  protected:
    void SetUp() override {
        if (!windowsProgram().empty()) {
            GTEST_SKIP() << "a pseudo-terminal is no Windows console; the native build only";
        }
    }

    // No key in the environment, the home given, this test's server.
    EnvVars loginEnv(const TempDir& home) const {
        return {{"TAVRIN_API_URL", server.url()},
                {"TAVRIN_API_KEY", std::nullopt},
                {"HOME", home.path()}};
    }
};

TEST_F(Terminal, LoginPromptsHidesTheKeyAndRestoresTheTerminal) {
    struct Case {
        std::string name;
        std::string keys;           // typed after the prompt
        std::optional<int> answer;  // the service's status for the check, if it is asked
        int status;
        std::string shownAfter;  // on the terminal after the prompt
        std::string out;
    };
    const std::vector<Case> cases = {
        {"accepted", std::string(kKey) + "\r", 200, 0, "", kSaved},
        {"refused by the service", std::string(kKey) + "\r", 401, 1,
         "Error: API returned HTTP 401 (invalid_key)", ""},
        {"end of input at once", "\x04", std::nullopt, 1, "Error: invalid API key", ""},
        {"blank line", "   \r", std::nullopt, 1, "Error: invalid API key", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answer) {
            server.expect("GET", "/api/v1/accounts",
                          *c.answer == 200
                              ? Answer(200, "[]")
                              : Answer(*c.answer, R"({"error":{"code":"invalid_key"}})"));
        }
        const TempDir home;
        TerminalSession session({"auth", "login", "--token-stdin"}, loginEnv(home));
        ASSERT_TRUE(session.waitFor(kPrompt)) << session.shown();
        EXPECT_FALSE(session.echoes()) << "the key would be shown as it is typed";
        session.type(c.keys);
        const ToolResult r = session.finish();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(session.echoes()) << "the terminal is left without echo";
        EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
        // The prompt first, then a new line for the Enter that was not shown.
        EXPECT_TRUE(r.err.starts_with(std::string(kPrompt) + "\r\n")) << r.err;
        EXPECT_NE(r.err.find(c.shownAfter), std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer " + std::string(kKey));
            EXPECT_NE(home.read(".tavrin-ctl.yaml").find(kKey), std::string::npos);
        } else {
            EXPECT_EQ(home.read(".tavrin-ctl.yaml"), "") << "nothing saved";
        }
    }
}

TEST_F(Terminal, CtrlCAtTheKeyPromptRestoresTheTerminalAndEndsBySigint) {
    const TempDir home;
    TerminalSession session({"auth", "login", "--token-stdin"}, loginEnv(home));
    ASSERT_TRUE(session.waitFor(kPrompt)) << session.shown();
    ASSERT_FALSE(session.echoes());
    session.type("half-typed-key\x03");
    const ToolResult r = session.finish();
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << ": " << r.err;
    EXPECT_FALSE(r.coreDumped);
    EXPECT_TRUE(session.echoes()) << "the terminal is left without echo";
    EXPECT_EQ(r.err.find("half-typed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(home.read(".tavrin-ctl.yaml"), "");
}

// Waits, bounded, until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Ctrl-Z halfway through the key, in a shell with job control: while the
// program is stopped the terminal echoes for the shell; back in the
// foreground echo is off again, and the key is what was typed before the
// stop and after it.
TEST_F(Terminal, CtrlZAtTheKeyPromptEchoesWhileStoppedAndKeepsWhatWasTyped) {
    server.expect("GET", "/api/v1/accounts", Answer(200, "[]"));
    const TempDir home;
    TerminalSession session({"auth", "login", "--token-stdin"}, loginEnv(home), {}, 0, true);
    ASSERT_TRUE(session.waitFor(kPrompt)) << session.shown();
    ASSERT_FALSE(session.echoes());
    session.type("typed-secret\x1a");
    ASSERT_TRUE(eventually([&] { return session.stopped(); })) << session.shown();
    EXPECT_TRUE(session.echoes()) << "the shell would get a terminal without echo";
    session.resume();
    ASSERT_TRUE(eventually([&] { return !session.stopped() && !session.echoes(); }))
        << "the rest of the key would be shown";
    session.type("-key-5678\r");
    const ToolResult r = session.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSaved);
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_NE(home.read(".tavrin-ctl.yaml").find(kKey), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("5678"), std::string::npos) << r.err;
    EXPECT_TRUE(session.echoes()) << "the terminal is left without echo";
}

constexpr const char* kOperation = "/api/v1/managed_requests/7";
constexpr const char* kGoesOn =
    "Stopped waiting; the operation goes on. Follow it with: tavrin-ctl requests show 7\r\n";

TEST_F(Terminal, CtrlCWhileWaitingErasesTheLineSaysHowToFollowAndEndsBySigint) {
    server.on("GET", kOperation, Answer(200, R"({"id":7,"state":"running"})"));
    TerminalSession session({"requests", "wait", "7"}, baseEnv());
    ASSERT_TRUE(session.waitFor("\rwaiting for 7: running (")) << session.shown();
    session.type("\x03");
    const ToolResult r = session.finish();
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << ": " << r.err;
    EXPECT_EQ(r.out, "");
    // The line is erased, then the message stands on a line of its own.
    EXPECT_TRUE(r.err.ends_with(std::string("\r\x1b[K") + kGoesOn))
        << testing::PrintToString(r.err);
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

TEST_F(Terminal, CtrlCCutsAPollInFlightShort) {
    // The answer would come only when the server stops; the request is
    // abandoned instead, and the operation named all the same.
    server.on("GET", kOperation, Answer(200, R"({"state":"running"})").delayed(10min));
    TerminalSession session({"requests", "wait", "7"}, baseEnv());
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (server.requestCount() == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(server.requestCount(), 1u);
    session.type("\x03");
    const ToolResult r = session.finish(30s);
    EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string("\r\x1b[K") + kGoesOn))
        << testing::PrintToString(r.err);
}

TEST_F(Terminal, CtrlCWithoutATerminalEndsTheWaitAsEver) {
    // Standard error redirected: no watch, no message; SIGINT ends the run.
    server.on("GET", kOperation, Answer(200, R"({"state":"running"})"));
    StartOptions start;
    start.started = [&](int pid) {
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (server.requestCount() == 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGINT);
    };
    const ToolResult r = runToolWith({"requests", "wait", "7"}, baseEnv(), {}, {}, start);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// Columns of plain text on the terminal: one per character (the texts here
// are ASCII and escapes, so bytes that continue a character count none).
std::size_t visibleColumns(std::string_view text) {
    std::size_t columns = 0;
    for (const char c : text) {
        columns += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
    }
    return columns;
}

// The status line of requests wait, longer than either width, shown in a
// terminal of one width, then of the other: every redraw stays below the
// width the terminal had when it was drawn. The one drawn just after the
// resize may have been measured before it, so it may fit the old width.
TEST_F(Terminal, SlowStatusLineFitsTheTerminalAcrossAResize) {
    const std::string id = "op-" + std::string(60, '7');
    const std::string state = "running-" + std::string(60, 's');
    server.on("GET", "/api/v1/managed_requests/" + id,
              Answer(200, "{\"id\":\"" + id + "\",\"state\":\"" + state + "\"}"));
    for (const auto& [before, after] : {std::pair{80, 40}, std::pair{40, 80}}) {
        SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after) + " columns");
        TerminalSession session({"requests", "wait", id}, baseEnv(), {}, before);
        const auto redraws = [&session] { return redrawsIn(session.shown()).size(); };
        ASSERT_TRUE(session.waitUntil([&](const std::string&) { return redraws() >= 2; }))
            << testing::PrintToString(session.shown());
        const std::size_t resizedAt = session.shown().size();
        session.resize(after);
        const std::size_t drawnBefore = redraws();
        ASSERT_TRUE(session.waitUntil([&](const std::string&) {
            return redraws() >= drawnBefore + 2;
        })) << testing::PrintToString(session.shown());
        session.type("\x03");
        const ToolResult r = session.finish();
        EXPECT_EQ(r.signal, SIGINT) << r.err;

        bool firstAfter = true;
        std::size_t cut = 0;
        for (const Redraw& redraw : redrawsIn(r.err)) {
            if (redraw.text.empty()) {
                continue;  // the line erased
            }
            const std::size_t columns = visibleColumns(redraw.text);
            cut += redraw.text.ends_with("...") ? 1 : 0;
            if (redraw.at < resizedAt) {
                EXPECT_LT(columns, static_cast<std::size_t>(before)) << redraw.text;
            } else if (std::exchange(firstAfter, false) &&
                       columns < static_cast<std::size_t>(before)) {
                continue;
            } else {
                EXPECT_LT(columns, static_cast<std::size_t>(after)) << redraw.text;
                // The line uses the room it has: the width was read again.
                EXPECT_GE(columns, static_cast<std::size_t>(after) - 4) << redraw.text;
            }
        }
        EXPECT_GE(cut, 4u) << "the line is longer than both widths";
    }
}

// A plain TCP relay on 127.0.0.1 to a server's port: the server's bytes
// pass at once, the client's slowly (a small receive window, 16 KiB every
// 10 ms), so that an upload through it lasts long enough to be watched.
// TLS passes through untouched.
class SlowRelay {
  public:
    explicit SlowRelay(int targetPort) : target_(targetPort) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int small = 16 * 1024;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            detail::die("relay: " + std::string(std::strerror(errno)));
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~SlowRelay() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& pump : pumps_) {
            pump.join();
        }
    }
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    int port() const { return port_; }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    void accept() {
        while (!stop_) {
            pollfd ready{listener_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            auto client = std::make_shared<detail::Fd>(
                ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            auto server =
                std::make_shared<detail::Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(target_);
            if (client->get() < 0 ||
                ::connect(server->get(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) != 0) {
                continue;
            }
            pumps_.emplace_back([this, client, server] { pump(*client, *server, true); });
            pumps_.emplace_back([this, client, server] { pump(*server, *client, false); });
        }
    }

    void pump(const detail::Fd& from, const detail::Fd& to, bool slowly) {
        char buffer[16 * 1024];
        while (!stop_) {
            pollfd ready{from.get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
            if (n <= 0) {
                ::shutdown(to.get(), SHUT_WR);
                return;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t sent = ::send(to.get(), buffer + done,
                                            static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                if (sent <= 0) {
                    return;
                }
                done += sent;
            }
            if (slowly) {
                std::this_thread::sleep_for(10ms);
            }
        }
    }

    detail::Fd listener_;
    int port_ = 0;
    int target_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // only the acceptor adds, joined after it
};

// A single request whose answer the server holds for 3.5 s: from about 2 s
// the terminal says how long the service has been waited for, cut to the
// width, and the line is erased before the answer or the error. requests
// wait keeps its own line as the only one.
struct HeldAnswerCase {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    int status;
    const char* body;
    int columns;
    const char* line;  // the first redraw expected; null: no waiting line
};

TEST_F(Terminal, SlowWaitingLineWhileTheServiceHoldsItsAnswer) {
    const HeldAnswerCase cases[] = {
        {"answer", {"gpu", "show", "7001"}, "/api/v1/gpu/instances/7001", 200,
         R"({"id":7001,"status":"running"})", 80, "waiting for the service: 2s"},
        {"error", {"gpu", "show", "7001"}, "/api/v1/gpu/instances/7001", 404,
         R"({"error":{"code":"not_found","message":"no such rental"}})", 80,
         "waiting for the service: 2s"},
        {"narrow", {"gpu", "show", "7001"}, "/api/v1/gpu/instances/7001", 200,
         R"({"id":7001,"status":"running"})", 16, "waiting for ..."},
        {"wait's own line", {"requests", "wait", "7"}, kOperation, 200,
         R"({"id":7,"state":"succeeded"})", 80, nullptr},
    };
    for (const HeldAnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", c.path, Answer(c.status, c.body).delayed(3500ms));
        TerminalSession session(c.args, baseEnv(), {}, c.columns);
        const ToolResult r = session.finish(30s);
        EXPECT_EQ(r.status, c.status == 200 ? 0 : 1) << r.err;
        if (c.status == 200) {
            EXPECT_EQ(r.out, std::string(c.body) + "\n");
        }
        if (c.line == nullptr) {
            EXPECT_EQ(r.err.find("waiting for the service"), std::string::npos)
                << testing::PrintToString(r.err);
            continue;
        }
        const auto redraws = redrawsIn(r.err);
        ASSERT_GE(redraws.size(), 2u) << testing::PrintToString(r.err);
        EXPECT_EQ(redraws.front().text, c.line) << testing::PrintToString(r.err);
        EXPECT_EQ(redraws.front().at, 0u) << "shown before anything else on the terminal";
        for (const Redraw& redraw : redraws) {
            EXPECT_LT(visibleColumns(redraw.text), static_cast<std::size_t>(c.columns))
                << redraw.text;
        }
        if (c.columns == 80) {
            // Counted up while the answer is held.
            EXPECT_NE(r.err.find("\rwaiting for the service: 3s\x1b[K"), std::string::npos)
                << testing::PrintToString(r.err);
        }
        // Erased before the result, or before the error's report.
        EXPECT_EQ(redraws.back().text, "") << testing::PrintToString(r.err);
        if (c.status == 200) {
            EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << testing::PrintToString(r.err);
        } else {
            EXPECT_EQ(r.err.find("Error:"), redraws.back().at + 4) << testing::PrintToString(r.err);
        }
    }
}

// Standard error redirected: the same held answers leave it as it was.
TEST_F(ToolTest, SlowWaitingLineAbsentWithoutATerminal) {
    server.on("GET", "/api/v1/gpu/instances/7001",
              Answer(200, R"({"id":7001,"status":"running"})").delayed(3500ms));
    const ToolResult shown = runTool({"gpu", "show", "7001"}, baseEnv());
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "{\"id\":7001,\"status\":\"running\"}\n");
    EXPECT_EQ(shown.err, "");
    server.on("GET", "/api/v1/gpu/instances/7002",
              Answer(404, R"({"error":{"code":"not_found","message":"no such rental"}})")
                  .delayed(3500ms));
    const ToolResult failed = runTool({"gpu", "show", "7002"}, baseEnv());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.find("waiting for the service"), std::string::npos) << failed.err;
    EXPECT_TRUE(failed.err.starts_with("Error: ")) << testing::PrintToString(failed.err);
}

TEST_F(Terminal, SlowUploadLineShowsShareTimeLeftThenWaitsForTheService) {
    TempDir dir;
    const std::string file = dir.write("notes.txt", std::string(4 * 1024 * 1024, 'n'));
    server.expect("POST", "/api/v1/ai_documents/s/upload",
                  Answer(200, R"({"document_id":"d-1"})").delayed(1500ms));
    SlowRelay relay(server.port());
    EnvVars env = baseEnv();
    env["TAVRIN_API_URL"] = "https://" + loopbackName() + ":" + std::to_string(relay.port());

    const ToolResult r = runToolOnTerminal({"docs", "upload", "s", "--file", file}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"document_id\":\"d-1\"}\n");
    // Redrawn while the body goes out: amounts, rate, share, time left.
    const std::size_t redraw = r.err.find("\rUploading notes.txt: ", 1);
    ASSERT_NE(redraw, std::string::npos) << testing::PrintToString(r.err);
    const std::string line = r.err.substr(redraw + 1, r.err.find('\x1b', redraw) - redraw - 1);
    EXPECT_NE(line.find(" of 4.0 MiB, "), std::string::npos) << line;
    EXPECT_NE(line.find("/s, "), std::string::npos) << line;
    EXPECT_NE(line.find("%, "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("s left")) << line;
    // Then, until the answer, what the wait is for; erased before the answer.
    EXPECT_NE(r.err.find("\rUploading notes.txt: 4.0 MiB sent, waiting for the service\x1b[K"),
              std::string::npos)
        << testing::PrintToString(r.err);
    EXPECT_TRUE(r.err.ends_with("waiting for the service\x1b[K\r\x1b[K"))
        << testing::PrintToString(r.err);
}

}  // namespace
}  // namespace tavrin::test
