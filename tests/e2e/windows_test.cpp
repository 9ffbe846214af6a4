// What only the Windows program does, run under wine when the suite is
// pointed at it (TAVRIN_TEST_WINDOWS_EXE, with the launcher and the exit-code
// stand-in from the Windows build's tests in TAVRIN_TEST_WINDOWS_TOOLS):
// the desktop-shell check, the home directory from USERPROFILE, base names
// with backslashes and drive prefixes, ssh.exe on PATH and exit codes that
// only Windows has.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// A path as Windows programs under wine see it: the root is drive Z:.
std::string windowsPath(const std::string& path) {
    std::string out = "Z:" + path;
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

class Windows : public ToolTest {
  protected:
    void SetUp() override {
        if (windowsProgram().empty()) {
            GTEST_SKIP() << "runs only against the Windows program (TAVRIN_TEST_WINDOWS_EXE)";
        }
        const char* tools = std::getenv("TAVRIN_TEST_WINDOWS_TOOLS");
        if (tools == nullptr || *tools == '\0') {
            GTEST_SKIP() << "TAVRIN_TEST_WINDOWS_TOOLS names no folder with the test launcher";
        }
        tools_ = tools;
    }

    std::string tool(const std::string& name) const { return tools_ + "/" + name; }

    // The Windows program started by `parent` (the launcher under some name)
    // with the environment changes given as launcher options.
    ToolResult launch(const std::string& parent, const std::vector<std::string>& options,
                      const std::vector<std::string>& args, std::string_view input = {}) {
        std::vector<std::string> environment{"SSL_CERT_FILE=" + testPki().caFile,
                                             "TAVRIN_API_URL=" + server.url(),
                                             std::string("TAVRIN_API_KEY=") + kTestKey};
        return runProcess(wineProgram(), launcherArguments(parent, options, args),
                          windowsEnvironment(environment), input);
    }

    TempDir dir;
    std::string tools_;
};

TEST_F(Windows, StartedFromTheDesktopShellItSaysSoAndEnds) {
    const std::string explorer = dir.file("explorer.exe");
    fs::copy_file(tool("test_launcher.exe"), explorer);
    const auto r = launch(explorer, {}, {"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");

    // Any other parent is a console's.
    const auto other = launch(tool("test_launcher.exe"), {}, {"version"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(other.out.starts_with("tavrin-ctl version ")) << other.out;
}

TEST_F(Windows, HomeIsTheUserProfile) {
    auto r = launch(tool("test_launcher.exe"), {"--unset", "USERPROFILE"}, {"gpu", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: %userprofile% is not defined\n");

    // A login saves into the profile, with no carriage return added, and a
    // later run reads it from there.
    server.setDefault(Answer(200, R"([{"id":7}])"));
    const std::vector<std::string> profile{"--set", "USERPROFILE=" + windowsPath(dir.path()),
                                           "--unset", "TAVRIN_API_KEY"};
    r = launch(tool("test_launcher.exe"), profile, {"auth", "login", "--token-stdin"},
               "profile-key\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string saved = dir.read(".tavrin-ctl.yaml");
    EXPECT_NE(saved.find("\"api_key\": \"profile-key\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
    r = launch(tool("test_launcher.exe"), profile, {"auth", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer profile-key");
}

TEST_F(Windows, BaseNamesEndAtEitherSeparatorAndSkipTheDrive) {
    dir.write("report.pdf", "pdf bytes");
    fs::create_directory(dir.file("caf\xC3\xA9"));
    dir.write("caf\xC3\xA9/\xE6\x96\x87\xE6\xA1\xA3.txt", "utf-8 bytes");
    const std::string back = windowsPath(dir.path());
    struct Case {
        std::string path;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {back + "\\report.pdf", "report.pdf"},
        {back + "/report.pdf", "report.pdf"},
        {back + "\\\\report.pdf", "report.pdf"},
        {"Z:" + dir.path() + "\\report.pdf", "report.pdf"},
        {back + "\\caf\xC3\xA9\\\xE6\x96\x87\xE6\xA1\xA3.txt", "\xE6\x96\x87\xE6\xA1\xA3.txt"},
    };
    for (const auto& c : cases) {
        server.expect("POST", "/api/v1/ai_documents/s/upload", Answer(200, R"({"ok":true})"));
        const auto r = run({"docs", "upload", "s", "--file", c.path});
        EXPECT_EQ(r.status, 0) << c.path << "\n" << r.err;
        EXPECT_EQ(r.out, "{\"ok\":true}\n");
        const std::string body = server.lastRequest().body;
        EXPECT_NE(body.find("; filename=\"" + c.sent + "\"\r\n"), std::string::npos)
            << c.path << "\n"
            << body;
    }
}

TEST_F(Windows, SshExeOnPathAndExitCodesPastSixteenBitsInHex) {
    const std::string kReady =
        R"({"id":42,"status":"running","ip":"203.0.113.7","ssh_port":2222,"ssh_user":"ubuntu"})";
    const std::string bin = dir.file("bin");
    fs::create_directory(bin);
    fs::copy_file(tool("test_exit_code.exe"), bin + "/ssh.exe");
    const std::vector<std::string> path{"--set", "PATH=" + windowsPath(bin)};
    const std::string usage = "Usage:\n  tavrin-ctl gpu connect ID [flags]\n";
    struct Case {
        std::string code;  // empty: the stand-in's own 70000
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "exit status 0x11170"},
        {"255", "exit status 255"},
        {"65535", "exit status 65535"},
        {"65536", "exit status 0x10000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = path;
        if (!c.code.empty()) {
            options.insert(options.end(), {"--set", "TAVRIN_TEST_EXIT_CODE=" + c.code});
        }
        server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
        const auto r = launch(tool("test_launcher.exe"), options, {"gpu", "connect", "42"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n" + usage)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
    }

    // Without ssh.exe in an absolute PATH entry, nothing is started.
    server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
    const auto r =
        launch(tool("test_launcher.exe"), {"--set", "PATH=bin;" + windowsPath(dir.path())},
               {"gpu", "connect", "42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: exec: \"ssh\": executable file not found in %PATH%\n"))
        << r.err;
}

// Windows' variable names know no case: the key's variables are kept from
// ssh.exe however they are written, and the rest reaches it.
TEST_F(Windows, SshExeGetsNoKeyVariableInAnyCase) {
    const std::string bin = dir.file("bin");
    fs::create_directory(bin);
    fs::copy_file(tool("test_exit_code.exe"), bin + "/ssh.exe");
    server.expect(
        "GET", "/api/v1/gpu/instances/42",
        Answer(200, R"({"status":"running","ip":"203.0.113.7","ssh_port":22,"ssh_user":"u"})"));
    const auto r =
        launch(tool("test_launcher.exe"),
               {"--set", "PATH=" + windowsPath(bin), "--set", "TAVRIN_TEST_EXIT_CODE=keys",
                "--unset", "TAVRIN_API_KEY", "--set", std::string("tavrin_api_key=") + kTestKey,
                "--set", "Tavrin_Token=other-token", "--set", "TAVRIN_TEST_KEPT=1"},
               {"gpu", "connect", "42"});
    // 100: neither key variable, and the other one kept.
    EXPECT_TRUE(r.err.starts_with("Error: exit status 100\n")) << r.err;
    EXPECT_EQ(server.lastRequest().header("Authorization"), std::string("Bearer ") + kTestKey);
}

}  // namespace
}  // namespace tavrin::test
