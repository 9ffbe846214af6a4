// Installing like a native tool: the installed tree, the manual pages as
// man renders them, and the Debian package with working completion.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Paths are relative to the install prefix. The install test looks for each one under a temporary
// prefix and the package test under ./usr/ in the archive listing, so an entry added here must be
// delivered by both routes.
const char* const kInstalled[] = {
    "bin/tavrin-ctl",
    "share/man/man1/tavrin-ctl.1",
    "share/man/man1/tavrin-ctl-gpu-show.1",
    "share/man/man1/tavrin-ctl-requests-wait.1",
    "share/man/man1/tavrin-ctl-completion-bash.1",
    "share/bash-completion/completions/tavrin-ctl",
    "share/zsh/vendor-completions/_tavrin-ctl",
    "share/fish/vendor_completions.d/tavrin-ctl.fish",
    // Every program installed has its page.
    "bin/tavrin-batch",
    "bin/tavrin-sandbox",
    "share/man/man1/tavrin-batch.1",
    "share/man/man1/tavrin-sandbox.1",
    "share/man/man1/tavrin-ctl-completion.1",
};

// PATH has to stay the first entry, because the package test overwrites element 0 to put its
// unpacked program in front. PATH must also be set in the test run. The fixed locale keeps the
// text that the tests compare from varying between machines.
std::vector<std::string> baseEnvironment() {
    return {"PATH=" + std::string(std::getenv("PATH")), "HOME=/nonexistent", "LC_ALL=C.UTF-8"};
}

TEST(Install, PutsProgramPagesAndScriptsWhereTheSystemLooks) {
    TempDir prefix;
    const auto r =
        runProcess(CMAKE_PROGRAM, {"--install", TAVRIN_BUILD_DIR, "--prefix", prefix.path()},
                   baseEnvironment());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* file : kInstalled) {
        EXPECT_TRUE(fs::is_regular_file(prefix.file(file))) << file;
    }
    // The loop above proves only presence, so a page that must stay out of the tree needs a check
    // of its own.
    EXPECT_FALSE(fs::exists(prefix.file("share/man/man1/tavrin-ctl-__complete.1")));
    const auto version = runProcess(prefix.file("bin/tavrin-ctl"), {"version"}, baseEnvironment());
    EXPECT_EQ(version.status, 0) << version.err;
}

TEST(ManualPage, RendersWithoutWarningsFromTheTree) {
    const std::string page =
        std::string(TAVRIN_BUILD_DIR) + "/share/man/man1/tavrin-ctl-requests-wait.1";
    std::vector<std::string> env = baseEnvironment();
    // The longest piece searched for below has 79 characters and must stay on one output line; at
    // 80 columns the page's indentation would wrap it and the search would fail.
    env.push_back("MANWIDTH=100");
    const auto r = runProcess("/usr/bin/man", {"--warnings=all", "-l", page}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Formatter warnings arrive on standard error and need not change the exit status, so this is
    // the check that catches them.
    EXPECT_EQ(r.err, "");
    for (const char* piece :
         {"tavrin-ctl-requests-wait - Wait for an operation without resubmitting it",
          "tavrin-ctl requests wait ID [flags]", "--timeout duration",
          "Maximum wait; timeout does not cancel or resubmit the operation (default 10m0s)",
          "--api-url string", "tavrin-ctl-requests(1)"}) {
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
    }
}

TEST(Package, SlowDebianPackageInstallsTheSameFilesAndCompletes) {
    if (!fs::exists("/usr/bin/dpkg-deb")) {
        GTEST_SKIP() << "dpkg-deb is not installed; the package cannot be checked";
    }
    TempDir out;
    const auto made =
        runProcess(CPACK_PROGRAM,
                   {"-G", "DEB", "--config", std::string(TAVRIN_BUILD_DIR) + "/CPackConfig.cmake",
                    "-B", out.path()},
                   baseEnvironment());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // Stays empty when no package was produced, which the assertion after the loop turns into a
    // failure showing the packager's output.
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path().string();
        }
    }
    ASSERT_FALSE(deb.empty()) << made.out;

    const auto listing = runProcess("/usr/bin/dpkg-deb", {"-c", deb}, baseEnvironment());
    ASSERT_EQ(listing.status, 0) << listing.err;
    for (const char* file : kInstalled) {
        // The newline anchors the match at the end of the name: a page packed as tavrin-ctl.1.gz
        // does not pass for tavrin-ctl.1.
        EXPECT_NE(listing.out.find("./usr/" + std::string(file) + "\n"), std::string::npos)
            << file << "\n"
            << listing.out;
    }

    // Unpacked, the package's bash script is found by bash's own loader the
    // way a fresh interactive shell finds it after installation.
    TempDir root;
    // Extraction with -x only unpacks the files, so the system's package database stays untouched.
    ASSERT_EQ(runProcess("/usr/bin/dpkg-deb", {"-x", deb, root.path()}, baseEnvironment()).status,
              0);
    // Skipping this late still leaves the package's contents checked where bash-completion is
    // absent.
    if (!fs::exists("/usr/share/bash-completion/bash_completion")) {
        GTEST_SKIP() << "bash-completion is not installed; scripts/install-deps.sh installs it";
    }
    std::vector<std::string> env = baseEnvironment();
    env[0] = "PATH=" + root.file("usr/bin") + ":" + std::string(std::getenv("PATH"));
    // The loader searches bash-completion/completions below each directory named here, which leads
    // it to the unpacked script.
    env.push_back("XDG_DATA_DIRS=" + root.file("usr/share"));
    // Status 3 marks a script that the loader did not find. COMP_CWORD counts from 0, so 2 selects
    // "w", and the only candidate expected after "requests" is "wait"; the line before it in the
    // output is the registration printed by complete -p.
    const auto shell = runProcess("/bin/bash",
                                  {"--norc", "-c",
                                   "source /usr/share/bash-completion/bash_completion\n"
                                   "__load_completion tavrin-ctl || exit 3\n"
                                   "complete -p tavrin-ctl\n"
                                   "COMP_WORDS=(tavrin-ctl requests w); COMP_CWORD=2\n"
                                   "_tavrin_ctl; printf '%s\\n' \"${COMPREPLY[@]}\""},
                                  env);
    EXPECT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(shell.out, "complete -F _tavrin_ctl tavrin-ctl\nwait\n");
}

}  // namespace
}  // namespace tavrin::test
