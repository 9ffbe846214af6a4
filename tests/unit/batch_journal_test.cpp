#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch/journal.hpp"
#include "json/valid.hpp"
#include "scratch.hpp"

namespace tavrin::batch {
namespace {

const std::string kHeader = headerRecord({"00112233445566778899aabbccddeeff", "abc", 3});

struct ReplayCase {
    std::string name;
    std::string text;
    std::size_t wholeBytes;              // what survives
    std::vector<std::size_t> announced;  // lines
    std::vector<std::pair<std::size_t, std::string>> finals;
    std::string error;  // start of the message when the journal is refused
};

TEST(BatchJournal, ReplayKeepsWholeRecordsAndIgnoresOnlyATornLastOne) {
    const std::string announce1 = announceRecord(1, "tb-1");
    const std::string announce2 = announceRecord(2, "tb-2");
    const std::string final1 = finalRecord(1, "succeeded", "1001", "", "", R"({"id":1001})");
    const std::string base = kHeader + announce1;
    const std::vector<ReplayCase> cases = {
        {"nothing yet", "", 0, {}, {}, ""},
        {"whole records",
         base + operationRecord(1, "1001") + final1 + announce2,
         base.size() + operationRecord(1, "1001").size() + final1.size() + announce2.size(),
         {1, 2},
         {{1, "succeeded"}},
         ""},
        {"torn without its line break", base + announce2.substr(0, 9), base.size(), {1}, {}, ""},
        {"torn header", kHeader.substr(0, 20), 0, {}, {}, ""},
        {"last record garbled but ended",
         base + std::string("{\"line\":2,\0\0\n", 13),
         base.size(),
         {1},
         {},
         ""},
        {"garbled record before the last",
         base + "{\"li\n" + announce2,
         0,
         {},
         {},
         "the journal is damaged at record 3"},
        {"no run record first",
         announce1 + announce2,
         0,
         {},
         {},
         "the journal is damaged at record 1"},
        {"a record naming no line",
         base + "{\"key\":\"x\"}\n" + announce2,
         0,
         {},
         {},
         "the journal is damaged at record 3"},
    };
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replayed = replay(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(replayed.has_value());
            EXPECT_TRUE(replayed.error().message.starts_with(c.error)) << replayed.error().message;
            continue;
        }
        ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
        EXPECT_EQ(replayed->wholeBytes, c.wholeBytes);
        EXPECT_EQ(replayed->header.has_value(), c.wholeBytes > 0);
        std::vector<std::size_t> announced;
        std::vector<std::pair<std::size_t, std::string>> finals;
        for (const auto& [line, record] : replayed->lines) {
            if (record.announced) announced.push_back(line);
            if (!record.state().empty()) finals.emplace_back(line, std::string(record.state()));
        }
        EXPECT_EQ(announced, c.announced);
        EXPECT_EQ(finals, c.finals);
    }
}

// Read as it streams from the file, in reads that cut records anywhere, the
// journal says what it says read at once; a record cut by a read is not a
// torn one.
TEST(BatchJournal, ReplayInSlicesMatchesReplayAtOnce) {
    std::string text = kHeader;
    for (std::size_t line = 1; line <= 40; ++line) {
        text += announceRecord(line, "tb-" + std::to_string(line));
        if (line % 3 != 0) text += operationRecord(line, std::to_string(1000 + line));
        if (line % 4 == 0) text += finalRecord(line, "succeeded", "", "", "", R"({"x":[1,2]})");
    }
    const std::string damaged = text + "{\"li\n" + announceRecord(41, "k");
    const std::vector<std::string> texts = {text, text + "{\"line\":41,", text + "{\"li\n"};
    const auto whole = replay(text);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    for (std::size_t slice : {1, 7, 64, 4096}) {
        for (const std::string& t : texts) {
            SCOPED_TRACE("slices of " + std::to_string(slice) + ", " + std::to_string(t.size()));
            Replayer replayer;
            Status fed;
            for (std::size_t at = 0; at < t.size() && fed; at += slice) {
                fed = replayer.feed(std::string_view(t).substr(at, slice));
            }
            ASSERT_TRUE(fed.has_value()) << fed.error().message;
            const auto sliced = replayer.finish();
            ASSERT_TRUE(sliced.has_value()) << sliced.error().message;
            EXPECT_EQ(sliced->wholeBytes, text.size());
            EXPECT_EQ(countsJson(countsOf(*sliced)), countsJson(countsOf(*whole)));
            for (const auto& [line, record] : whole->lines) {
                ASSERT_TRUE(sliced->lines.contains(line)) << line;
                const LineRecord& other = sliced->lines.at(line);
                EXPECT_EQ(other.id, record.id);
                EXPECT_EQ(other.announced, record.announced);
                EXPECT_EQ(other.state(), record.state());
                EXPECT_EQ(other.finalAt, record.finalAt);
                EXPECT_EQ(other.finalSize, record.finalSize);
            }
        }
        Replayer replayer;
        Status fed;
        for (std::size_t at = 0; at < damaged.size() && fed; at += slice) {
            fed = replayer.feed(std::string_view(damaged).substr(at, slice));
        }
        std::string refusal = fed ? "" : fed.error().message;
        if (fed) {
            const auto ended = replayer.finish();
            ASSERT_FALSE(ended.has_value());
            refusal = ended.error().message;
        }
        EXPECT_TRUE(refusal.starts_with("the journal is damaged at record")) << refusal;
    }
    EXPECT_FALSE(replay(kHeader + announceRecord(1, "k") + "{\"line\":1,\"state\":\"lost\"}\n" +
                        announceRecord(2, "k2"))
                     .has_value());
}

TEST(BatchJournal, FinalRecordsAreJsonWithTheServiceRecordInside) {
    const std::string record =
        finalRecord(7, "failed", "12", "model \"x\" failed\n", "images/7.png", R"({"id":12})");
    ASSERT_TRUE(record.ends_with("}\n"));
    EXPECT_TRUE(json::isValid(record));
    EXPECT_EQ(record,
              "{\"line\":7,\"state\":\"failed\",\"id\":\"12\",\"error\":\"model \\\"x\\\" "
              "failed\\n\",\"image\":\"images/7.png\",\"operation\":{\"id\":12}}\n");
    EXPECT_EQ(finalRecord(2, "rejected", "", "", "", ""),
              "{\"line\":2,\"state\":\"rejected\",\"error\":null}\n");
    const std::string text = kHeader + record;
    const auto replayed = replay(text);
    ASSERT_TRUE(replayed.has_value());
    const LineRecord& line = replayed->lines.at(7);
    EXPECT_EQ(text.substr(line.finalAt, line.finalSize), record.substr(0, record.size() - 1));
    EXPECT_EQ(replayed->lines.at(7).id, "12");
}

TEST(BatchJournal, CountsComeFromTheJournalAlone) {
    const std::string text = headerRecord({"r", "d", 5}) + announceRecord(1, "k1") +
                             finalRecord(1, "succeeded", "1", "", "", "") +
                             announceRecord(2, "k2") + finalRecord(2, "canceled", "2", "", "", "") +
                             announceRecord(3, "k3") + operationRecord(3, "3");
    const auto replayed = replay(text);
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(countsJson(countsOf(*replayed)),
              R"({"lines":5,"pending":2,"running":1,"succeeded":1,"failed":1,"complete":false})");
    // Announced, but no answer named an operation: the service may hold it
    // under the line's key, or not at all. Either way it is sent again, so
    // it is still to do, not running.
    const auto unanswered = replay(headerRecord({"r", "d", 3}) + announceRecord(1, "k1") +
                                   announceRecord(2, "k2") + operationRecord(2, "2"));
    ASSERT_TRUE(unanswered.has_value());
    EXPECT_EQ(countsJson(countsOf(*unanswered)),
              R"({"lines":3,"pending":2,"running":1,"succeeded":0,"failed":0,"complete":false})");
    const auto done =
        replay(headerRecord({"r", "d", 1}) + finalRecord(1, "failed", "", "", "", ""));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(countsJson(countsOf(*done)),
              R"({"lines":1,"pending":0,"running":0,"succeeded":0,"failed":1,"complete":true})");
}

TEST(BatchJournal, ARunDirectoryKeepsItsIdentityAndRefusesAnotherJobsFile) {
    test::TempDir scratch;
    const std::string dir = scratch.file("run");
    std::string runId;
    {
        auto journal = Journal::open(dir);
        ASSERT_TRUE(journal.has_value()) << journal.error().message;
        auto header = establishRun(*journal, dir, "digest-a", 4);
        ASSERT_TRUE(header.has_value()) << header.error().message;
        runId = header->runId;
        EXPECT_EQ(runId.size(), 32u);
        ASSERT_TRUE(journal->append(announceRecord(1, "k1")));
        ASSERT_TRUE(journal->sync());
    }
#ifndef _WIN32  // Windows files have no permission bits to look at
    EXPECT_EQ(test::modeOf(dir) & 0777, 0700u);
    EXPECT_EQ(test::modeOf(dir + "/journal.jsonl") & 0777, 0600u);
#endif
    // A crash in the middle of a record leaves its start behind.
    {
        std::ofstream torn(dir + "/journal.jsonl", std::ios::app | std::ios::binary);
        torn << "{\"line\":2,\"ke";
    }
    {
        auto journal = Journal::open(dir);
        ASSERT_TRUE(journal.has_value()) << journal.error().message;
        auto header = establishRun(*journal, dir, "digest-a", 4);
        ASSERT_TRUE(header.has_value()) << header.error().message;
        EXPECT_EQ(header->runId, runId);
        EXPECT_TRUE(journal->replayed().lines.at(1).announced);
        EXPECT_FALSE(journal->replayed().lines.contains(2));
        const std::string record = announceRecord(2, "k2");
        const auto at = journal->append(record);
        ASSERT_TRUE(at.has_value());
        ASSERT_TRUE(journal->sync());
        // Where it went is where it is read back, the torn bytes gone.
        const auto back = journal->readAt(*at, record.size());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, record);
        const auto again = replay(test::readFile(dir + "/journal.jsonl"));
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_TRUE(again->lines.at(2).announced);
    }
    for (const auto& [digest, lines] :
         std::vector<std::pair<std::string, std::size_t>>{{"digest-b", 4}, {"digest-a", 5}}) {
        auto journal = Journal::open(dir);
        ASSERT_TRUE(journal.has_value());
        const auto refused = establishRun(*journal, dir, digest, lines);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message.find("another jobs file"), std::string::npos);
    }
    // Another run gets another identity, so other keys.
    const std::string other = scratch.file("other");
    auto journal = Journal::open(other);
    ASSERT_TRUE(journal.has_value());
    const auto header = establishRun(*journal, other, "digest-a", 4);
    ASSERT_TRUE(header.has_value());
    EXPECT_NE(header->runId, runId);
    // Looking never makes a directory.
    EXPECT_FALSE(Journal::open(scratch.file("absent"), true).has_value());
    EXPECT_FALSE(std::filesystem::exists(scratch.file("absent")));
}

}  // namespace
}  // namespace tavrin::batch
