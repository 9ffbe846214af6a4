#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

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

// Exit status of a child that could not set up what the test needs.
constexpr int kNoSetup = 100;

// The status with which `body` ends in a child process (for what the child
// may change in itself and never undo), or -1 when it did not exit.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// From here on, every open that asks for a file without a name fails with
// `error`, as it would on a kernel or file system that has no such files.
bool refuseFilesWithoutAName(int error) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr unsigned kArch = 0;  // a filter for it is not written here
#endif
    if (kArch == 0) {
        return false;
    }
    // Little-endian: the flags' low half is the argument's first word.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where files without a name are not offered the named temporary file is
// used; where the directory refuses a new file, the answer is that at once.
TEST(NewFile, WithoutFilesWithoutANameANamedTemporaryIsUsed) {
    struct Case {
        int error;
        NewFile result;
    };
    const std::vector<Case> cases = {
        {EOPNOTSUPP, NewFile::Written},                             // the file system has none
        {EISDIR, NewFile::Written},                                 // a kernel from before them
        {EINVAL, NewFile::Written},     {EPERM, NewFile::Written},  // a filter that says no
        {EACCES, NewFile::NotCreated},  {ENOSPC, NewFile::NotCreated}, {EROFS, NewFile::NotCreated},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("a.png");
        const int status = inChild([&path, &c] {
            if (!refuseFilesWithoutAName(c.error)) {
                return kNoSetup;
            }
            return static_cast<int>(writeNewFile(path, "data"));
        });
        if (status == kNoSetup) {
            GTEST_SKIP() << "no seccomp filter here to stand in for a file system without "
                            "O_TMPFILE";
        }
        EXPECT_EQ(status, static_cast<int>(c.result)) << "errno " << c.error;
        if (c.result == NewFile::Written) {
            EXPECT_EQ(dir.read("a.png"), "data") << "errno " << c.error;
            EXPECT_EQ(test::modeOf(path), 0600u) << "errno " << c.error;
            EXPECT_EQ(test::entriesStartingWith(dir.path(), "").size(), 1u);
        } else {
            EXPECT_TRUE(test::entriesStartingWith(dir.path(), "").empty()) << "errno " << c.error;
        }
    }
}

// Without /proc the file without a name cannot be linked in: the download
// goes the named way instead of failing.
TEST(NewFile, WithoutProcANamedTemporaryIsUsed) {
    TempDir dir;
    const std::string path = dir.file("a.png");
    const int status = inChild([&path] {
        // A mount namespace of our own, with an empty file system over /proc.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            return kNoSetup;
        }
        return static_cast<int>(writeNewFile(path, "data"));
    });
    if (status == kNoSetup) {
        GTEST_SKIP() << "no user and mount namespace here to hide /proc in";
    }
    EXPECT_EQ(status, static_cast<int>(NewFile::Written));
    EXPECT_EQ(dir.read("a.png"), "data");
    EXPECT_EQ(test::modeOf(path), 0600u);
    EXPECT_EQ(test::entriesStartingWith(dir.path(), "").size(), 1u);
}

}  // namespace
}  // namespace tavrin::platform
