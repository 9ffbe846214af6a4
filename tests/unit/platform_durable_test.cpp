#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/durable.hpp"
#include "platform/platform.hpp"
#include "scratch.hpp"

namespace tavrin::platform {
namespace {

// A file appended to across openings, read back by offset wherever the
// position is, cut to a length, and refused past its end.
TEST(PlatformDurable, AppendedFilesAreReadBackByOffsetAndCut) {
    test::TempDir scratch;
    const std::string dir = scratch.file("run");
    ASSERT_TRUE(makePrivateDirectory(dir));
    ASSERT_TRUE(makePrivateDirectory(dir)) << "one already there is fine";
    const std::string path = dir + "/journal";
    {
        auto file = openFile(path, FileAccess::Append);
        ASSERT_TRUE(file.has_value()) << file.error().message;
        ASSERT_TRUE(writeAll(file->get(), "first\n", path));
        ASSERT_TRUE(syncFile(*file, path));
    }
    ASSERT_TRUE(syncDirectory(dir));
    auto file = openFile(path, FileAccess::Append);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(isRegularFile(*file, path), true);
    char buffer[3];
    auto got = readSome(*file, buffer, path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(buffer, *got), "fir");
    // Appends go to the end whatever was read, and reading by offset
    // minds no position.
    ASSERT_TRUE(writeAll(file->get(), "second\n", path));
    EXPECT_EQ(readAt(*file, 6, 6, path), "second");
    EXPECT_EQ(readAt(*file, 0, 5, path), "first");
    ASSERT_TRUE(writeAll(file->get(), "third\n", path));
    EXPECT_EQ(test::readFile(path), "first\nsecond\nthird\n");

    ASSERT_TRUE(truncateFile(*file, 6, path));
    ASSERT_TRUE(writeAll(file->get(), "fourth\n", path));
    EXPECT_EQ(test::readFile(path), "first\nfourth\n");
    const auto beyond = readAt(*file, 10, 8, path);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_TRUE(beyond.error().message.starts_with("read " + path + ": "))
        << beyond.error().message;
}

TEST(PlatformDurable, FailuresNameTheOperationAndThePath) {
    test::TempDir scratch;
    const std::string missing = scratch.file("missing");
    const auto opened = openFile(missing + "/file", FileAccess::Read);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().message.starts_with("open " + missing + "/file: "))
        << opened.error().message;
    const auto made = makePrivateDirectory(missing + "/deeper");
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().message.starts_with("mkdir " + missing + "/deeper: "))
        << made.error().message;
    // Looking never makes the file.
    EXPECT_FALSE(openFile(scratch.file("absent"), FileAccess::Read).has_value());
    EXPECT_FALSE(std::filesystem::exists(scratch.file("absent")));
}

// The target keeps its old content until commit, then holds exactly what
// was written, and the partial file is gone.
TEST(PlatformDurable, AReplacementIsAllOrNothing) {
    test::TempDir scratch;
    const std::string target = scratch.write("results.jsonl", "old\n");
    {
        auto file = ReplacementFile::create(target);
        ASSERT_TRUE(file.has_value()) << file.error().message;
        ASSERT_TRUE(file->write("a\n"));
        ASSERT_TRUE(file->write("b\n"));
        EXPECT_EQ(test::readFile(target), "old\n");
    }
    // One not committed leaves the target alone; the next empties its remains.
    EXPECT_EQ(test::readFile(target), "old\n");
    auto file = ReplacementFile::create(target);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->write("new\n"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(test::readFile(target), "new\n");
    EXPECT_FALSE(std::filesystem::exists(target + ".partial"));

    const auto refused = ReplacementFile::create(scratch.file("missing/results.jsonl"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(
        "open " + scratch.file("missing/results.jsonl.partial") + ": "))
        << refused.error().message;
}

}  // namespace
}  // namespace tavrin::platform

namespace tavrin::platform {
namespace {

// A run's folder is held open: its files are made in it by name, whole,
// never over an entry already there; a second lock on it is refused and
// names the holder.
TEST(PlatformDurable, ARunFolderMakesNewFilesOnlyAndIsLockedOnce) {
    test::TempDir scratch;
    const std::string dir = scratch.file("run");
    auto folder = RunFolder::open(dir);
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    EXPECT_EQ(folder->writeNew("1.png", "image"), true);
    EXPECT_EQ(folder->writeNew("1.png", "other"), false);
    EXPECT_EQ(test::readFile(dir + "/1.png"), "image");
    EXPECT_EQ(folder->read("1.png", 100), "image");
    test::writeFile(dir + "/.tavrin-ctl-2.png", "torn");
    folder->removeStartingWith(".tavrin-ctl-");
    EXPECT_EQ(folder->names(), std::vector<std::string>{"1.png"});
    {
        auto lock = RunLock::take(*folder);
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        auto again = RunFolder::open(dir);
        ASSERT_TRUE(again.has_value());
        const auto second = RunLock::take(*again);
        ASSERT_FALSE(second.has_value());
        EXPECT_NE(second.error().message.find(dir + " is in use by another run (process "),
                  std::string::npos)
            << second.error().message;
    }
    EXPECT_TRUE(RunLock::take(*folder).has_value()) << "let go with its holder";
}

#ifndef _WIN32
TEST(PlatformDurable, ARunFolderIsNeverTakenThroughALink) {
    test::TempDir scratch;
    std::filesystem::create_directory(scratch.file("elsewhere"));
    std::filesystem::create_directory_symlink(scratch.file("elsewhere"), scratch.file("link"));
    test::writeFile(scratch.file("file"), "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {scratch.file("link"), " is a symbolic link; a run's folders are never followed"},
        {scratch.file("file"), " is not a directory"},
    };
    for (const auto& [path, message] : cases) {
        const auto opened = RunFolder::open(path);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_TRUE(opened.error().message.starts_with(path + message)) << opened.error().message;
        EXPECT_FALSE(makePrivateDirectory(path).has_value());
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.file("elsewhere")));
}
#endif

}  // namespace
}  // namespace tavrin::platform
