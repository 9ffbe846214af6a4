/*
 * Exercises file replacement, creation and publishing, environment lookups, path cleaning, hashing
 * and random bytes through one interface, with the same expectations on both platforms. The file
 * tests work in a temporary directory and look at three things: the result returned, the content
 * left at the target, and whether an entry starting with ".tavrin-ctl-" remains. That prefix marks
 * the temporaries, so a change to it has to be made here as well, or the checks for leftovers
 * would pass without looking at anything. Expected paths are joined with the platform's own
 * separator, because the messages and cleaned paths are compared as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "scratch.hpp"

// The file and system services as both platforms provide them, with the
// same expectations; each platform's own details are tested beside it.
namespace tavrin::platform {
namespace {

using test::entriesStartingWith;
using test::ScopedEnv;
using test::TempDir;

// A string rather than a char, so that it can also stand first in a concatenation with a literal.
const std::string kSeparator(1, kPathSeparator);

TEST(ReplaceFilePrivately, WritesTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string target = dir.file("conf.yaml");
    ASSERT_TRUE(replaceFilePrivately(target, "first\n"));
    EXPECT_EQ(dir.read("conf.yaml"), "first\n") << "bytes as given, no line ends added";
    // Large enough that a write which stops partway, and is not continued, would show up as
    // missing bytes.
    const std::string large(300000, 'x');
    auto replaced = replaceFilePrivately(target, large);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(dir.read("conf.yaml"), large);
    // Empty data is a valid replacement: the file stays and its 300000 old bytes are gone.
    ASSERT_TRUE(replaceFilePrivately(target, ""));
    EXPECT_EQ(dir.read("conf.yaml"), "");
    EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
    EXPECT_FALSE(isSymbolicLink(target));
    // A path with nothing at it counts as no link, not as a failure.
    EXPECT_FALSE(isSymbolicLink(dir.file("nothing")));
}

TEST(ReplaceFilePrivately, FailuresNameTheStepAndLeaveNothingBehind) {
    TempDir dir;
    // A directory with something in it cannot be replaced by a file, so the failure comes at the
    // rename, after the temporary was made. The message therefore names both the temporary and the
    // target, and the temporary must be cleaned up.
    std::filesystem::create_directory(dir.file("taken"));
    test::writeFile(dir.file("taken/inside"), "kept");
    auto onDirectory = replaceFilePrivately(dir.file("taken"), "data");
    ASSERT_FALSE(onDirectory);
    const std::string& message = onDirectory.error().message;
    EXPECT_TRUE(message.starts_with("rename " + dir.path() + kSeparator + ".tavrin-ctl-"))
        << message;
    EXPECT_NE(message.find(" " + dir.file("taken") + ": "), std::string::npos) << message;
    EXPECT_EQ(dir.read("taken/inside"), "kept");

    const std::string missing = dir.file("missing");
    // Here the temporary itself cannot be opened, so the message carries the pattern with a star
    // in place of a finished name. The missing folder is not created on the way.
    auto inMissing = replaceFilePrivately(missing + "/conf.yaml", "data");
    ASSERT_FALSE(inMissing);
    EXPECT_TRUE(
        inMissing.error().message.starts_with("open " + missing + kSeparator + ".tavrin-ctl-*: "))
        << inMissing.error().message;
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
}

TEST(NewFileEverywhere, CreatedOnlyWhereNothingIs) {
    TempDir dir;
    const std::string path = dir.file("a.png");
    EXPECT_EQ(writeNewFile(path, "data"), NewFile::Written);
    EXPECT_EQ(writeNewFile(path, "other"), NewFile::NotCreated);
    EXPECT_EQ(dir.read("a.png"), "data");
    // A missing folder gives the same result as a name already taken, so callers cannot tell the
    // two apart from this value.
    EXPECT_EQ(writeNewFile(dir.file("missing/a.png"), "x"), NewFile::NotCreated);
    EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
}

TEST(PublishNewFile, TakesTheNameOnlyWhereNothingIsAndNeverKeepsTheTemporary) {
    TempDir dir;
    const std::string done = dir.write(".tavrin-ctl-1", "image");
    EXPECT_EQ(publishNewFile(done, dir.file("out.png")), Published::Done);
    EXPECT_EQ(dir.read("out.png"), "image");

    dir.write("taken.png", "keep me");
    std::filesystem::create_directory(dir.file("folder"));
    dir.write("folder" + kSeparator + "inside", "kept");
    struct Case {
        std::string target;
        Published result;
    };
    // A directory counts as taken just as a file does, and out.png is taken because the first
    // publish put it there. Only the missing folder gives Failed, so Exists can be relied on to
    // mean that the name is in use.
    const std::vector<Case> cases = {
        {dir.file("taken.png"), Published::Exists},
        {dir.file("out.png"), Published::Exists},
        {dir.file("folder"), Published::Exists},
        {dir.file("missing") + kSeparator + "out.png", Published::Failed},
    };
    for (const auto& c : cases) {
        // Written anew for each case, because publishing removes the temporary even when it does
        // not succeed; without this, the later cases would have no source file.
        const std::string temp = dir.write(".tavrin-ctl-2", "new");
        EXPECT_EQ(publishNewFile(temp, c.target), c.result) << c.target;
        EXPECT_FALSE(std::filesystem::exists(temp)) << c.target;
    }
    EXPECT_EQ(dir.read("taken.png"), "keep me");
    EXPECT_EQ(dir.read("out.png"), "image");
    EXPECT_EQ(dir.read("folder" + kSeparator + "inside"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    // Also covers ".tavrin-ctl-1" from the successful publish, whose removal is not checked above.
    EXPECT_TRUE(entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
}

TEST(HomeDirectory, FromTheSystemsVariable) {
    ScopedEnv env;
    const char* name = kWindowsPaths ? "USERPROFILE" : "HOME";
    env.set(name, "/some/where");
    auto home = homeDirectory();
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(*home, "/some/where");
    // A variable that is set but empty is treated as not defined, so no empty path is returned as
    // a home.
    env.set(name, "");
    home = homeDirectory();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message,
              kWindowsPaths ? "%userprofile% is not defined" : "$HOME is not defined");
}

TEST(EnvironmentVariable, ValueOrEmpty) {
    ScopedEnv env;
    env.set("TAVRIN_PLATFORM_TEST", "value=1;x");
    EXPECT_EQ(environmentVariable("TAVRIN_PLATFORM_TEST"), "value=1;x");
    // Lookup gives an empty string here and no error, so callers cannot tell an unset variable
    // from an empty one.
    env.set("TAVRIN_PLATFORM_TEST", std::nullopt);
    EXPECT_EQ(environmentVariable("TAVRIN_PLATFORM_TEST"), "");
}

TEST(AbsolutePath, AgainstTheWorkingDirectoryWithoutDotsOrTrailingSeparators) {
    TempDir dir;
    // The working directory belongs to the whole process, so it is put back right after the two
    // calls and before anything is compared.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // The ".." cancels "a", the "." and the last slash are dropped, and "b/c" is left below the
    // working directory.
    const std::string relative = absolutePath("a/../b/./c/");
    const std::string trailing = absolutePath(dir.path() + "/");
    std::filesystem::current_path(saved);
    EXPECT_EQ(relative, dir.path() + kSeparator + "b" + kSeparator + "c");
    EXPECT_EQ(trailing, dir.path());
#ifndef _WIN32
    // A ".." at the root stays at the root: in "/a/b/../../.." the first two remove b and a, and
    // the third has nothing left to remove. In "/../x//y/./z/.." the doubled slash collapses and
    // the last ".." removes z, giving "/x/y". Three dots are an ordinary name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"/..", "/"},
        {"/../x//y/./z/..", "/x/y"},
        {"/home/user/", "/home/user"},
        {"/a/b/../../..", "/"},
        {"/a/.../b", "/a/.../b"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(absolutePath(given), expected) << given;
    }
#endif
}

TEST(Sha256Hex, KnownDigests) {
    struct Case {
        std::string data;
        std::string digest;
    };
    // One million bytes are exactly 15625 blocks of 64, so the data runs through many blocks and
    // the padding needs a block of its own, while the two short inputs fit in one block with their
    // padding.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The size is printed instead of the data, which would put a million characters into a
        // failure message.
        EXPECT_EQ(sha256Hex(c.data), c.digest) << c.data.size() << " bytes";
    }
}

TEST(RandomBytes, FillsTheWholeBuffer) {
    // Two draws of 256 bits are equal, or a byte stays untouched across
    // several draws, only when the source is broken.
    unsigned char first[32] = {};
    unsigned char second[32] = {};
    ASSERT_TRUE(randomBytes(first));
    ASSERT_TRUE(randomBytes(second));
    EXPECT_NE(std::string(first, first + 32), std::string(second, second + 32));
    // Collects the bits of eight draws. A single draw of 1000 bytes holds about four zeros by
    // chance (1000 / 256), so one buffer proves nothing; a byte that is zero eight times in a row
    // has a chance of 1 in 2^64.
    std::vector<unsigned char> touched(1000, 0);
    for (int draw = 0; draw < 8; ++draw) {
        // Zeroed for each draw, so that a byte the call does not fill adds nothing to the
        // collected bits and is still zero at the final count.
        std::vector<unsigned char> buffer(1000, 0);
        ASSERT_TRUE(randomBytes(buffer));
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            touched[i] |= buffer[i];
        }
    }
    EXPECT_EQ(std::count(touched.begin(), touched.end(), 0), 0);
}

}  // namespace
}  // namespace tavrin::platform
