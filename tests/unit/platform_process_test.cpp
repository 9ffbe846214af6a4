#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "scratch.hpp"

namespace tavrin::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A program named `tool` alone on PATH, written as a shell script.
class RunProgram : public ::testing::Test {
  protected:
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
    tool("for a in \"$@\"; do printf '[%s]' \"$a\"; done\nprintf '|%s' \"$0\" >&2\n");
    std::ostringstream out, err;
    auto end = runProgram({}, "tool", {"-p", "a b", "$HOME", "*", "", "--", "x;y"}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 0u);
    EXPECT_EQ(out.str(), "[-p][a b][$HOME][*][][--][x;y]");
    EXPECT_EQ(err.str(), "|" + dir.file("tool"));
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
    EXPECT_TRUE(out.str() == std::string(300000, 'o')) << out.str().size() << " bytes";
    EXPECT_TRUE(err.str() == std::string(300000, 'e')) << err.str().substr(0, 200);
}

TEST_F(RunProgram, SignalEndAndContextEnd) {
    tool("kill -TERM $$\n");
    std::ostringstream out, err;
    auto end = runProgram({}, "tool", {}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(end->exited);
    EXPECT_EQ(end->code, static_cast<std::uint64_t>(SIGTERM));

    // A child that would run on is killed when the context ends.
    tool("exec sleep 60\n");
    Context context;
    context.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    end = runProgram(context, "tool", {}, {&out, &err});
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_FALSE(end->exited);
    EXPECT_EQ(end->code, static_cast<std::uint64_t>(SIGKILL));
}

TEST_F(RunProgram, NotFoundAndNotStartableNameTheProgram) {
    env.set("PATH", dir.path());
    auto end = runProgram({}, "tool", {}, {});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "exec: \"tool\": executable file not found in $PATH");

    dir.write("tool", "no interpreter line\n");
    ::chmod(dir.file("tool").c_str(), 0755);
    end = runProgram({}, "tool", {}, {});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "exec " + dir.file("tool") + ": Exec format error");
}

}  // namespace
}  // namespace tavrin::platform
