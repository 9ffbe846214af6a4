/*
 * Searches PATH for a program named "tool" and checks which entries may yield it. Scratch
 * directories hold a usable candidate next to ones that must be passed over, and a table pairs
 * PATH values with the path or failure expected. searchTable puts each value into the environment,
 * calls findExecutable and compares the result. The process stands in a directory with its own
 * runnable tool during the search, so an entry wrongly read as the working directory shows up as a
 * find.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "scratch.hpp"

namespace tavrin::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Runs in the given directory and goes back where it was.
class ScopedCwd {
  public:
    // The initializer reads the current directory before the body changes it; the destructor
    // depends on that order.
    explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(saved_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path saved_;
};

// A PATH value and what a search for "tool" finds with it.
struct SearchCase {
    std::string path;
    std::string found;  // empty: not found, with the given message
};

// A fatal failure in here ends only this helper at the failing row; the calling test goes on after
// it.
void searchTable(ScopedEnv& env, const std::vector<SearchCase>& cases,
                 const std::string& notFound) {
    for (const auto& c : cases) {
        env.set("PATH", c.path);
        auto found = findExecutable("tool");
        if (c.found.empty()) {
            // The streamed *found is evaluated only when the assertion fails, which is when there
            // is a value to read.
            ASSERT_FALSE(found) << c.path << " gave " << *found;
            EXPECT_EQ(found.error().message, notFound) << c.path;
        } else {
            ASSERT_TRUE(found) << c.path << ": " << found.error().message;
            EXPECT_EQ(*found, c.found) << c.path;
        }
    }
}

#ifndef _WIN32
class FindExecutable : public ::testing::Test {
  protected:
    // Each directory fails or passes for one reason: dir/tool is itself a directory, plain/tool
    // lacks the execute bit, good/tool is runnable, and link/tool is a symlink to it. A link is
    // reported under its own path, not its target's.
    void SetUp() override {
        for (const char* sub : {"dir", "plain", "good", "link", "cwd"}) {
            std::filesystem::create_directory(root.file(sub));
        }
        std::filesystem::create_directory(root.file("dir/tool"));
        root.write("plain/tool", "#!/bin/sh\n");
        ::chmod(root.file("plain/tool").c_str(), 0644);
        root.write("good/tool", "#!/bin/sh\n");
        ::chmod(root.file("good/tool").c_str(), 0755);
        std::filesystem::create_symlink(root.file("good/tool"), root.file("link/tool"));
        root.write("cwd/tool", "#!/bin/sh\n");
        ::chmod(root.file("cwd/tool").c_str(), 0755);
    }

    TempDir root;
    ScopedEnv env;
};

TEST_F(FindExecutable, OnlyRegularExecutableFilesInAbsoluteEntriesCount) {
    const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
    // Comes out as "../good", which from inside cwd does lead to a runnable file. The row can
    // therefore fail only because the entry is relative.
    const std::string cwdRelative =
        std::filesystem::relative(root.file("good"), root.file("cwd")).string();
    const std::vector<SearchCase> cases = {
        {root.file("good"), root.file("good/tool")},
        {root.file("dir") + ":" + root.file("good"), root.file("good/tool")},
        {root.file("plain") + ":" + root.file("good"), root.file("good/tool")},
        {root.file("link"), root.file("link/tool")},
        {root.file("dir"), ""},
        {root.file("plain"), ""},
        // Empty and relative entries would mean the working directory.
        {"", ""},
        {":", ""},
        {".", ""},
        {"./", ""},
        {cwdRelative, ""},
        {":" + root.file("dir"), ""},
        {"." + std::string(":") + root.file("good"), root.file("good/tool")},
    };
    // Without this, "" and "." would find nothing even if they were searched, and those rows would
    // prove nothing.
    ScopedCwd inCwd(root.file("cwd"));
    searchTable(env, cases, notFound);
    env.set("PATH", std::nullopt);
    EXPECT_FALSE(findExecutable("tool"));
}
#else
// Windows: entries split at ';', only absolute ones, only a regular file
// named with ".exe"; the working directory never counts.
TEST(FindExecutable, OnlyExeFilesInAbsoluteEntriesCount) {
    TempDir root;
    ScopedEnv env;
    for (const char* sub : {"dir", "plain", "good", "cwd"}) {
        std::filesystem::create_directory(root.file(sub));
    }
    std::filesystem::create_directory(root.file("dir/tool.exe"));
    // Has no ".exe" in its name, so it is the Windows counterpart of the file without the execute
    // bit.
    root.write("plain/tool", "MZ");
    root.write("good/tool.exe", "MZ");
    root.write("cwd/tool.exe", "MZ");
    const std::string good = root.file("good") + "\\tool.exe";
    const std::string notFound = "exec: \"tool\": executable file not found in %PATH%";
    const std::vector<SearchCase> cases = {
        {root.file("good"), good},
        {root.file("dir") + ";" + root.file("good"), good},
        {root.file("plain") + ";" + root.file("good"), good},
        {"\"" + root.file("good") + "\"", good},
        {root.file("dir"), ""},
        {root.file("plain"), ""},
        {"", ""},
        {";", ""},
        {".", ""},
        {".\\", ""},
        {"..\\cwd", ""},
        {".;" + root.file("good"), good},
    };
    // Declared after root, so it is destroyed first and the process has left the directory before
    // root goes.
    ScopedCwd inCwd(root.file("cwd"));
    searchTable(env, cases, notFound);
    // A name that carries a path is not looked up in PATH: it gets ".exe" added and keeps its
    // slashes as given.
    auto byPath = findExecutable(root.file("good/tool"));
    ASSERT_TRUE(byPath) << byPath.error().message;
    EXPECT_EQ(*byPath, root.file("good/tool.exe"));
}
#endif

}  // namespace
}  // namespace tavrin::platform
