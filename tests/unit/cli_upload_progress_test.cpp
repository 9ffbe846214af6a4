#include <gtest/gtest.h>

#include <sstream>

#include "cli/upload_progress.hpp"

namespace tavrin::cli {
namespace {

using std::chrono::milliseconds;

TEST(UploadProgressText, SentOfTotalAndTheRateOnceMeasured) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    EXPECT_EQ(uploadProgressText("a.pdf", 0, 4 * MiB, milliseconds(0)),
              "Uploading a.pdf: 0 B of 4.0 MiB");
    EXPECT_EQ(uploadProgressText("a.pdf", 0, 4 * MiB, milliseconds(900)),
              "Uploading a.pdf: 0 B of 4.0 MiB");
    EXPECT_EQ(uploadProgressText("a.pdf", 3 * MiB / 2, 32 * MiB, milliseconds(0)),
              "Uploading a.pdf: 1.5 MiB of 32.0 MiB");
    EXPECT_EQ(uploadProgressText("a.pdf", 3 * MiB / 2, 32 * MiB, milliseconds(500)),
              "Uploading a.pdf: 1.5 MiB of 32.0 MiB, 3.0 MiB/s");
    EXPECT_EQ(uploadProgressText("x", 512, 1000, milliseconds(2000)),
              "Uploading x: 512 B of 1000 B, 256 B/s");
}

TEST(UploadProgressLine, SilentOnAnyStreamButTheProcesssOwnTerminal) {
    std::ostringstream err;
    {
        UploadProgressLine line(err, "a.pdf", 100);
        ASSERT_NE(line.hook(), nullptr);
        (*line.hook())(50, 100);
        (*line.hook())(100, 100);
    }
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tavrin::cli
