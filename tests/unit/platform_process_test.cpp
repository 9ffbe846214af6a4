/*
 * Runs small shell scripts through runProgram and checks what reaches the child and what comes
 * back: arguments, environment, both output streams and the way it ended. The fixture writes the
 * script as tool in a scratch directory and puts that directory on PATH, so each run also goes
 * through the program search. A result without a value means the program never started; a child
 * that fails or is killed still gives a value. The last test checks forbidCoreDumps in a forked
 * child.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "scratch.hpp"

namespace tavrin::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A program named `tool` alone on PATH, written as a shell script.
class RunProgram : public ::testing::Test {
  protected:
    // Puts the scratch directory first, so this tool wins over any other of that name, and keeps
    // the old PATH because the scripts need env, head, tr and sleep. A second call in one test
    // replaces the script and merely repeats the directory in PATH.
    void tool(const std::string& script) {
        dir.write("tool", "#!/bin/sh\n" + script);
        ::chmod(dir.file("tool").c_str(), 0755);
        const char* path = std::getenv("PATH");
        env.set("PATH", dir.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }

    TempDir dir;
    ScopedEnv env;
};

TEST_F(RunProgram, ArgumentsArriveUnchangedWithoutAShell) {
    // The brackets make an empty argument visible as [] and show where each one ends. The script's
    // $0 goes to the other stream and is the full path the search found, not the bare name.
    tool("for a in \"$@\"; do printf '[%s]' \"$a\"; done\nprintf '|%s' \"$0\" >&2\n");
    std::ostringstream out, err;
    auto end = runProgram({}, "tool", {"-p", "a b", "$HOME", "*", "", "--", "x;y"}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 0u);
    EXPECT_EQ(out.str(), "[-p][a b][$HOME][*][][--][x;y]");
    EXPECT_EQ(err.str(), "|" + dir.file("tool"));
}

TEST_F(RunProgram, WithheldVariablesAloneAreMissingInTheChild) {
    tool("env\n");
    env.set("TAVRIN_RUN_SECRET", "s1");
    env.set("TAVRIN_RUN_SECRET_2", "kept");
    env.set("tavrin_run_secret", "kept too");
    env.set("TAVRIN_RUN_OTHER", "a=b");
    std::ostringstream out, err;
    // The second name is not set anywhere here: withholding a missing variable must not be an
    // error.
    auto end = runProgram({}, "tool", {}, {&out, &err}, {"TAVRIN_RUN_SECRET", "NOT_SET_AT_ALL"});
    ASSERT_TRUE(end) << end.error().message;
    // The added newline lets the first line of the output match a "\nNAME=" pattern too. The "="
    // matters as well, since the withheld name is also the start of TAVRIN_RUN_SECRET_2.
    const std::string seen = "\n" + out.str();
    EXPECT_EQ(seen.find("\nTAVRIN_RUN_SECRET="), std::string::npos) << seen;
    for (const char* kept : {"\nTAVRIN_RUN_SECRET_2=kept\n", "\ntavrin_run_secret=kept too\n",
                             "\nTAVRIN_RUN_OTHER=a=b\n", "\nPATH="}) {
        EXPECT_NE(seen.find(kept), std::string::npos) << kept << " not in" << seen;
    }
    EXPECT_EQ(environmentVariable("TAVRIN_RUN_SECRET"), "s1") << "our own stays as it was";
}

TEST_F(RunProgram, OutputIsCopiedIntoStreamsAndTheExitCodeReturned) {
    // More than a pipe holds, on both streams, so neither may block the other.
    tool(
        "head -c 300000 /dev/zero | tr '\\0' o\nhead -c 300000 /dev/zero | tr '\\0' e >&2\n"
        "exit 42\n");
    std::ostringstream out, err;
    auto end = runProgram({}, "tool", {}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 42u);
    // Compared as a bool so that a mismatch prints a size or a short piece instead of 300000
    // characters.
    EXPECT_TRUE(out.str() == std::string(300000, 'o')) << out.str().size() << " bytes";
    EXPECT_TRUE(err.str() == std::string(300000, 'e')) << err.str().substr(0, 200);
}

TEST_F(RunProgram, SignalEndAndContextEnd) {
    tool("kill -TERM $$\n");
    std::ostringstream out, err;
    auto end = runProgram({}, "tool", {}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(end->exited);
    // When exited is false, code holds the signal number instead of an exit status.
    EXPECT_EQ(end->code, static_cast<std::uint64_t>(SIGTERM));

    // A child that would run on is killed when the context ends.
    tool("exec sleep 60\n");
    // The deadline is taken after the script is written, so the 200 ms are spent on the run. The
    // script's exec turns the shell itself into sleep, so the kill hits the sleeper and leaves no
    // grandchild holding the pipes open.
    Context context;
    context.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    end = runProgram(context, "tool", {}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(end->exited);
    EXPECT_EQ(end->code, static_cast<std::uint64_t>(SIGKILL));
}

TEST_F(RunProgram, NotFoundAndNotStartableNameTheProgram) {
    // Only the scratch directory, still empty at this point, so no tool from the system can be
    // found.
    env.set("PATH", dir.path());
    auto end = runProgram({}, "tool", {}, {});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "exec: \"tool\": executable file not found in $PATH");

    // Written directly because tool() would add the interpreter line. The file is found and has
    // the execute bit, but the kernel cannot run it, so the error names the full path instead of
    // the PATH search.
    dir.write("tool", "no interpreter line\n");
    ::chmod(dir.file("tool").c_str(), 0755);
    end = runProgram({}, "tool", {}, {});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "exec " + dir.file("tool") + ": Exec format error");
}

// In a child of its own, since it cannot be undone.
TEST(ForbidCoreDumps, TheProcessIsNoLongerDumpable) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Has to be 1 beforehand, or the 0 afterwards would not show that the call did anything.
        // The child leaves by _exit, so it never runs the parent's exit handlers or the remaining
        // tests.
        const int before = ::prctl(PR_GET_DUMPABLE);
        forbidCoreDumps();
        ::_exit(before == 1 && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tavrin::platform
