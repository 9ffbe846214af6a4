// What the process does for its own safety, whatever the command: a closed
// standard descriptor stays unusable instead of being taken by a socket or
// file, and once the process holds a key no core dump is written of it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

class ProcessSafety : public ToolTest {
  protected:
    void SetUp() override {
        if (!windowsProgram().empty()) {
            GTEST_SKIP() << "closed descriptors and core dumps are tested on the native program";
        }
    }
};

TEST_F(ProcessSafety, ClosedStandardDescriptorIsNeverTakenForSomethingElse) {
    server.on("GET", "/api/v1/accounts", Answer(200, R"([{"id":"acc-1"}])"));
    const std::string lost = "write standard output: Bad file descriptor";
    const std::string lostReported = "Error: " + lost + "\n" + lost + "\n";
    struct Case {
        std::vector<int> closed;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errEnd;  // how standard error ends
    };
    const std::vector<Case> cases = {
        // The answer must not vanish into a descriptor the request opened.
        {{1}, {"accounts"}, 1, "", lostReported},
        {{1}, {"version"}, 1, "", lostReported},
        {{1, 2}, {"accounts"}, 1, "", ""},
        {{2}, {"accounts"}, 0, "[{\"id\":\"acc-1\"}]\n", ""},
        {{0}, {"accounts"}, 0, "[{\"id\":\"acc-1\"}]\n", ""},
        // Reading a closed input fails as it always did.
        {{0},
         {"auth", "login", "--token-stdin"},
         1,
         "",
         "\n\nread /dev/stdin: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        const auto r = runToolWith(c.args, baseEnv(), {}, {}, StartOptions{c.closed, {}});
        std::string what = c.args[0] + " with closed";
        for (const int fd : c.closed) {
            what += " " + std::to_string(fd);
        }
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_TRUE(r.err.ends_with(c.errEnd)) << what << "\n" << r.err;
        }
    }
}

// The kernel writes no core of a process that is not dumpable; a core
// written on SIGQUIT therefore shows that the key could have gone into it.
TEST_F(ProcessSafety, NoCoreDumpOnceTheKeyIsHeld) {
    TempDir cwd;
    // An ordinary process here must leave a core, or nothing can be told.
    const auto control =
        runProcess("/bin/sh", {"-c", "ulimit -c unlimited && kill -QUIT $$"}, {}, {}, cwd.path());
    if (!control.coreDumped) {
        GTEST_SKIP() << "this system writes no core dump of a process killed by SIGQUIT "
                        "(core size limit, core_pattern), so the absence of one says nothing";
    }

    struct Case {
        std::vector<std::string> args;
        EnvVars env;
        std::string input;
    };
    const std::vector<Case> cases = {
        {{"accounts"}, baseEnv(), ""},
        {{"auth", "login", "--token-stdin"},
         {{"TAVRIN_API_URL", server.url()}},
         std::string(kTestKey) + "\n"},
    };
    for (const auto& c : cases) {
        std::atomic<int> pid{0};
        const auto tellPid = [&pid](int started) {
            pid = started;
            pid.notify_all();
        };
        // While the request waits for its answer, the key has been read.
        server.expect("GET", "/api/v1/accounts", Answer(200, "[]").whenAsked([&pid] {
            pid.wait(0);  // told once the program runs, usually long before
            // As the control had it.
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::prlimit(pid.load(), RLIMIT_CORE, &unlimited, nullptr);
            ::kill(pid.load(), SIGQUIT);
        }));
        const auto r = runToolWith(c.args, c.env, c.input, cwd.path(), StartOptions{{}, tellPid});
        EXPECT_EQ(r.signal, SIGQUIT) << c.args[0] << ": status " << r.status << "\n" << r.err;
        EXPECT_FALSE(r.coreDumped) << c.args[0];
    }
}

}  // namespace
}  // namespace tavrin::test
