#include <gtest/gtest.h>
#include <sys/resource.h>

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
}

}  // namespace
}  // namespace tavrin::platform
