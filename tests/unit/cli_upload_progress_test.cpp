#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/upload_progress.hpp"

namespace tavrin::cli {
namespace {

using std::chrono::milliseconds;

// The status line never fills its row: a row filled to the last column
// leaves the cursor on the next, and the next redraw a stale row behind.
TEST(StatusLineWidth, CutBelowTheColumnsWithTheSignDisplayTextUses) {
    const std::string line = "1000/1000 submitted, 16 running, 984 succeeded, 0 failed, 9.8/s";
    struct Case {
        std::string text;
        std::size_t columns;
        std::string fitted;
    };
    const Case cases[] = {
        {line, 0, line},  // width unknown: as given
        {line, 80, line},
        {line, line.size() + 1, line},
        {line, line.size(), line.substr(0, line.size() - 4) + "..."},
        {line, 40, "1000/1000 submitted, 16 running, 984..."},
        {"abcdef", 5, "a..."},
        {"abcdef", 4, "abc"},  // no room for the sign
        {"abcdef", 1, ""},
        {"", 1, ""},
        // Two columns each; a wide character that would cross the limit goes whole.
        {"\u6f22\u5b57\u6f22\u5b57\u6f22", 8, "\u6f22\u5b57..."},
        {"\u6f22\u5b57\u6f22", 7, "\u6f22\u5b57\u6f22"},
        {"\u00e9t\u00e9 sans fin", 7, "\u00e9t\u00e9..."},
    };
    for (const Case& c : cases) {
        const std::string fitted = fitColumns(c.text, c.columns);
        EXPECT_EQ(fitted, c.fitted) << c.text << " in " << c.columns;
        if (c.columns > 0) {
            EXPECT_LT(columnsOf(fitted), c.columns) << c.text << " in " << c.columns;
        }
    }
    EXPECT_EQ(columnsOf("\u6f22a\u00e9"), 4u);
}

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

TEST(UploadProgressText, ShareAndTimeLeftOnceSomethingIsMeasured) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t sent;
        std::uint64_t total;
        long long elapsedMs;
        std::string percent;
        std::string left;
        std::string line;
    };
    const Case cases[] = {
        // Nothing sent: the line as it is first drawn, no share, no estimate.
        {0, 4 * MiB, 900, "0%", "", "Uploading a.pdf: 0 B of 4.0 MiB"},
        // Sent but no time measured: the share alone.
        {MiB, 4 * MiB, 0, "25%", "", "Uploading a.pdf: 1.0 MiB of 4.0 MiB, 25%"},
        // A quarter in a second: three more seconds.
        {MiB, 4 * MiB, 1000, "25%", "3s left",
         "Uploading a.pdf: 1.0 MiB of 4.0 MiB, 1.0 MiB/s, 25%, 3s left"},
        // Rounded up: 0.1 s left still reads as a second.
        {999, 1000, 100, "99%", "1s left",
         "Uploading a.pdf: 999 B of 1000 B, 9.8 KiB/s, 99%, 1s left"},
        // Rounded down: one byte short of the total is not yet 100%.
        {MiB - 1, MiB, 500, "99%", "1s left",
         "Uploading a.pdf: 1024.0 KiB of 1.0 MiB, 2.0 MiB/s, 99%, 1s left"},
        // Minutes, in the form the wait's clock uses.
        {MiB, 66 * MiB, 1000, "1%", "1m05s left",
         "Uploading a.pdf: 1.0 MiB of 66.0 MiB, 1.0 MiB/s, 1%, 1m05s left"},
        // Sizes whose product with 100 would overflow 64 bits.
        {std::uint64_t{1} << 62, std::uint64_t{1} << 63, 1000, "50%", "1s left",
         "Uploading a.pdf: 4194304.0 TiB of 8388608.0 TiB, 4194304.0 TiB/s, 50%, 1s left"},
        // All out: whole, with nothing left to estimate.
        {4 * MiB, 4 * MiB, 1000, "100%", "",
         "Uploading a.pdf: 4.0 MiB of 4.0 MiB, 4.0 MiB/s, 100%"},
        {0, 0, 0, "100%", "", "Uploading a.pdf: 0 B of 0 B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " of " + std::to_string(c.total) + " in " +
                     std::to_string(c.elapsedMs) + " ms");
        EXPECT_EQ(percentText(c.sent, c.total), c.percent);
        EXPECT_EQ(timeLeftText(c.sent, c.total, milliseconds(c.elapsedMs)), c.left);
        EXPECT_EQ(uploadLineText("a.pdf", c.sent, c.total, milliseconds(c.elapsedMs)), c.line);
    }
}

TEST(UploadProgressText, WaitingForTheServiceOnceTheBodyIsOut) {
    EXPECT_EQ(uploadWaitingText("a.pdf", 4 * 1024 * 1024),
              "Uploading a.pdf: 4.0 MiB sent, waiting for the service");
    EXPECT_EQ(uploadWaitingText("x", 0), "Uploading x: 0 B sent, waiting for the service");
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
