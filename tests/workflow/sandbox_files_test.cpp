// What the sandbox opens, prints and leaves behind: no link followed and no
// FIFO waited on in --dir or for --log and --scenario, a log it cannot write
// stops it, a scenario's text is shown escaped and read through a cap, and
// no core dump holds its keys.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_ports.hpp"
#include "process_runner.hpp"
#include "sandbox_process.hpp"
#include "scratch.hpp"

namespace tavrin::test {
namespace {

class SandboxFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
    }
    // Waits (within a bound, for a broken start) until `path` exists.
    static bool appears(const std::string& path) {
        for (int i = 0; i < 2000; ++i) {
            if (std::filesystem::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    TempDir dir;
};

// Each refused at start with a message naming the path, at once (a FIFO
// opened to wait for its other end would hang until killed), and what a
// link points to is left as it was.
TEST_F(SandboxFiles, LinksFifosAndDevicesAreRefusedWithoutWaiting) {
    const std::string target = dir.write("target", "keep me\n");
    std::filesystem::create_directory(dir.file("elsewhere"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const auto certsWith = [this](const std::string& name, const std::string& what) {
        const std::string certs = dir.file("certs-" + name + "-" + what);
        std::filesystem::create_directory(certs);
        const std::string planted = certs + "/" + name;
        if (what == "link") {
            std::filesystem::create_symlink(dir.file("target"), planted);
        } else if (what == "hardlink") {
            std::filesystem::create_hard_link(dir.file("target"), planted);
        } else {
            EXPECT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        }
        return certs;
    };
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), dir.file("linked-dir"));
    std::filesystem::create_symlink(dir.file("target"), dir.file("linked.log"));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string error;  // in the one line on standard error
    };
    const std::string certs = dir.file("certs");
    const std::vector<Case> cases = {
        {"log on a FIFO",
         {"--dir", certs, "--log", dir.file("fifo")},
         dir.file("fifo") + ": not a regular file"},
        {"log on a device",
         {"--dir", certs, "--log", "/dev/full"},
         "/dev/full: not a regular file"},
        {"log through a link",
         {"--dir", certs, "--log", dir.file("linked.log")},
         dir.file("linked.log") + ": a symbolic link, not followed"},
        {"scenario on a FIFO",
         {"--scenario", dir.file("fifo")},
         dir.file("fifo") + ": cannot read the file (not a regular file)"},
        {"ca.pem a link",
         {"--dir", certsWith("ca.pem", "link")},
         "/ca.pem: a symbolic link, not followed"},
        {"server.pem a link",
         {"--dir", certsWith("server.pem", "link")},
         "/server.pem: a symbolic link, not followed"},
        {"ca.pem a hard link",
         {"--dir", certsWith("ca.pem", "hardlink")},
         "/ca.pem: has other names (hard links), not replaced"},
        {"ca.pem a FIFO", {"--dir", certsWith("ca.pem", "fifo")}, "/ca.pem: not a regular file"},
        {"--dir a link",
         {"--dir", dir.file("linked-dir")},
         dir.file("linked-dir") + ": a symbolic link, not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = runProcess(TAVRIN_SANDBOX, args, {});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("tavrin-sandbox: ")) << r.err;
        EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(dir.read("target"), "keep me\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("elsewhere")));
}

// A log write that fails while serving (here the file size limit, with one
// block left for the certificates) is said on standard error and ends the
// sandbox with status 1, so a test counting requests by the log never
// counts too few without knowing.
TEST_F(SandboxFiles, ALogWriteThatFailsStopsTheSandbox) {
    const std::string log = dir.write("run.log", std::string(8191, 'x') + "\n");
    const std::string certs = dir.file("certs");
    const int port = freePort();
    std::thread client;
    std::atomic<bool> ended = false;
    const auto ask = [&] {
        if (!appears(certs + "/server.pem")) return;
        httplib::SSLClient c("127.0.0.1", port);
        c.set_ca_cert_path((certs + "/ca.pem").c_str());
        c.enable_server_certificate_verification(true);
        // Until it listens: the certificates come before the socket.
        for (int i = 0; i < 500 && !ended && !c.Get("/api/v1/accounts"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    StartOptions start;
    start.started = [&](int) { client = std::thread(ask); };
    // 8 blocks (of 512 bytes, or of 1024 in some shells): the certificates fit,
    // the log is full either way.
    const ToolResult r =
        runProcess("/bin/sh",
                   {"-c", "ulimit -f 8 && exec \"$0\" \"$@\"", TAVRIN_SANDBOX, "--port",
                    std::to_string(port), "--quiet", "--dir", certs, "--log", log},
                   {}, {}, {}, false, start);
    ended = true;
    if (client.joinable()) client.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("url: https://127.0.0.1:" + std::to_string(port)), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "tavrin-sandbox: cannot write the log " + log + ": " + std::strerror(EFBIG) +
                         "; stopping\n");
}

// Text from the scenario file (a key, a fault kind, the YAML library's own
// words) reaches the terminal with its control bytes escaped.
TEST_F(SandboxFiles, ScenarioTextIsShownEscaped) {
    struct Case {
        std::string name;
        std::string content;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"key", "rules:\n  - \"lat\\e]0;owned\\aency\": 1\n",
         ":2: unknown key \"lat\\x1b]0;owned\\x07ency\" in a rule"},
        {"kind", "rules:\n  - faults: [{kind: \"\\e[2J\\x9b\", share: 1}]\n",
         ":2: unknown fault kind \"\\x1b[2J\\xc2\\x9b\""},
        {"raw byte", std::string("rules:\n  - route: [GET\x1b[2J\n"), ""},
        {"backslash", "rules:\n  - \"a\\\\x1b\": 1\n", ":2: unknown key \"a\\\\x1b\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.write(c.name + ".yaml", c.content);
        const ToolResult r = runProcess(TAVRIN_SANDBOX, {"--port", "0", "--scenario", file}, {});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("tavrin-sandbox: " + file + c.shown)) << r.err;
        for (std::size_t i = 0; i + 1 < r.err.size(); ++i) {
            const auto byte = static_cast<unsigned char>(r.err[i]);
            EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "raw byte " << int(byte) << ": " << r.err;
        }
        EXPECT_TRUE(r.err.ends_with("\n"));
    }
}

// A scenario over 1 MiB is refused before the YAML library reads it (an
// 8.9 MB one took 601 MB); one at the cap is read.
TEST_F(SandboxFiles, AScenarioOverTheCapIsRefusedUnread) {
    const std::string rules = "rules: []\n";
    const std::string atCap = rules + "#" + std::string(1024 * 1024 - rules.size() - 2, 'x') + "\n";
    ASSERT_EQ(atCap.size(), 1024u * 1024u);
    const std::string big = dir.write("big.yaml", atCap + "#\n");
    const ToolResult r = runProcess(TAVRIN_SANDBOX, {"--port", "0", "--scenario", big}, {});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "tavrin-sandbox: " + big +
                         ": larger than the 1 MiB a scenario may be; nothing was read\n");
    auto started = SandboxProcess::start({"--scenario", dir.write("cap.yaml", atCap)});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
}

// Not dumpable, with no core size: SIGQUIT leaves no core even once the
// limit is raised again from outside. (Running as root, the owner of
// /proc/PID/mem tells nothing, and PR_GET_DUMPABLE is asked only of
// oneself; whether a core is written is what matters and what the kernel
// says in the wait status.)
TEST_F(SandboxFiles, NoCoreDumpHoldsTheKeys) {
    const auto control =
        runProcess("/bin/sh", {"-c", "ulimit -c unlimited && kill -QUIT $$"}, {}, {}, dir.path());
    if (!control.coreDumped) {
        GTEST_SKIP() << "this system writes no core dump of a process killed by SIGQUIT "
                        "(core size limit, core_pattern), so the absence of one says nothing";
    }
    const std::string certs = dir.file("certs");
    std::thread killer;
    std::string limits;
    StartOptions start;
    start.started = [&](int pid) {
        killer = std::thread([&, pid] {
            // The keys are made once it runs past its first lines.
            if (!appears(certs + "/ca.pem")) return;
            std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
            std::stringstream text;
            text << in.rdbuf();
            limits = text.str();
            const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            ::prlimit(pid, RLIMIT_CORE, &unlimited, nullptr);
            ::kill(pid, SIGQUIT);
        });
    };
    const ToolResult r = runProcess(TAVRIN_SANDBOX, {"--port", "0", "--dir", certs}, {}, {},
                                    dir.path(), false, start);
    if (killer.joinable()) killer.join();
    EXPECT_EQ(r.signal, SIGQUIT) << r.status << " " << r.err;
    EXPECT_FALSE(r.coreDumped);
    // "Max core file size  SOFT  HARD  bytes"
    const std::size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream line(limits.substr(at + 18, limits.find('\n', at) - at - 18));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0") << limits;
    EXPECT_EQ(hard, "0") << limits;
}

}  // namespace
}  // namespace tavrin::test
