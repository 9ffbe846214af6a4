#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/platform.hpp"
#include "scratch.hpp"

namespace tavrin::platform {
namespace {

using test::TempDir;

TEST(NewFile, CreatesPrivateFileOnlyWhereNothingIs) {
    TempDir dir;
    const std::string path = dir.file("a.png");
    EXPECT_EQ(writeNewFile(path, "data"), NewFile::Written);
    EXPECT_EQ(dir.read("a.png"), "data");
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(writeNewFile(path, "other"), NewFile::NotCreated);
    EXPECT_EQ(dir.read("a.png"), "data");
    EXPECT_EQ(writeNewFile(dir.file("missing/a.png"), "x"), NewFile::NotCreated);
}

// A file-size limit makes the write fail half way; the file must not stay.
TEST(NewFile, FailedWriteRemovesTheFile) {
    TempDir dir;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const NewFile result = writeNewFile(dir.file("big.png"), "more than four bytes");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, NewFile::WriteFailed);
    EXPECT_FALSE(std::filesystem::exists(dir.file("big.png")));
    EXPECT_TRUE(test::entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
}

// Exactly 0600 whatever the umask would allow, and a link is an entry like
// any other, never followed.
TEST(NewFile, PrivateWhateverTheUmaskAndNeverThroughALink) {
    TempDir dir;
    const mode_t previous = ::umask(0277);
    const NewFile written = writeNewFile(dir.file("a.png"), "data");
    ::umask(previous);
    EXPECT_EQ(written, NewFile::Written);
    EXPECT_EQ(test::modeOf(dir.file("a.png")), 0600u);

    const std::string link = dir.file("link.png");
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(writeNewFile(link, "data"), NewFile::NotCreated);
    const std::string temp = dir.write(".tavrin-ctl-1", "data");
    EXPECT_EQ(publishNewFile(temp, link), Published::Exists);
    EXPECT_FALSE(std::filesystem::exists(dir.file("nowhere")));
    EXPECT_TRUE(test::entriesStartingWith(dir.path(), ".tavrin-ctl-").empty());
}

}  // namespace
}  // namespace tavrin::platform
