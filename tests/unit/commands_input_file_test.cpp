// The kit's input file: what a read through the cap takes and tells, and
// how opening fails.

#include <gtest/gtest.h>

#include <string>

#include "commands/kit/input_file.hpp"
#include "scratch.hpp"

namespace tavrin::cmd {
namespace {

using test::TempDir;

constexpr std::size_t kLimit = 4;

TEST(KitInputFile, AReadStopsOneByteAboveTheLimitAndSaysWhetherItWasPassed) {
    struct Case {
        std::string content;
        std::string taken;
        bool overLimit;
    };
    // With a limit of 4, "abcd" fits exactly and comes back whole with overLimit false. "abcde"
    // and the ten-byte text both give five bytes and true: the one extra byte is what tells a full
    // file from one that is too long.
    const Case cases[] = {
        {"", "", false},          {"abc", "abc", false},         {"abcd", "abcd", false},
        {"abcde", "abcde", true}, {"abcdefghij", "abcde", true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = dir.write("in", c.content);

        // The second argument is the message for an empty path, which cannot occur here.
        auto whole = InputFile::open(path, "unused");
        ASSERT_TRUE(whole) << whole.error().message;
        auto read = whole->read(kLimit);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->bytes, c.taken);
        EXPECT_EQ(read->overLimit, c.overLimit);

        // Onto the end of what is already there, telling only what it added.
        auto appended = InputFile::open(path, "unused");
        ASSERT_TRUE(appended) << appended.error().message;
        std::string out = "head:";
        auto added = appended->appendTo(out, kLimit);
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_EQ(out, "head:" + c.taken);
        // The count covers the bytes added, not the five of "head:", so for "abcde" it is 5 while
        // out holds 10.
        EXPECT_EQ(added->bytes, c.taken.size());
        EXPECT_EQ(added->overLimit, c.overLimit);
    }
}

TEST(KitInputFile, SizeIsWhatTheFileHoldsBeforeAnyRead) {
    TempDir dir;
    auto file = InputFile::open(dir.write("in", "0123456789"), "unused");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->path(), dir.file("in"));
    // Asked for before any read, so a caller can turn down a large file without taking in its
    // content.
    auto size = file->size();
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, 10u);
}

TEST(KitInputFile, OpeningFailsWithTheCallersWordsOrTheSystems) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    struct Case {
        std::string path;
        std::string message;
    };
    // An empty path gives the caller's text as it stands; a path that does not open gives the path
    // and the system's reason, and the caller's text is not used.
    const Case cases[] = {
        {"", "provide --input"},
        {missing, "open " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto file = InputFile::open(c.path, "provide --input");
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().message, c.message);
    }
}

}  // namespace
}  // namespace tavrin::cmd
