/*
 * Builds journals as text from the record writers, replays them and compares what comes back: the
 * lines announced, their IDs and final states, the counts, and how many bytes were whole. A
 * journal is one JSON record per line, with the run record first and then records that each name a
 * line of the jobs file. The same text is replayed at once, in slices through Replayer, and with
 * or without the jobs file at hand. The last test works on a real directory, where Journal::open
 * comes first, establishRun next, and append and sync after that.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch/journal.hpp"
#include "json/valid.hpp"
#include "scratch.hpp"

namespace tavrin::batch {
namespace {

// The digest "abc" and the count 3 matter beyond this line: the tests that replay with a jobs file
// at hand use the same digest and three jobs, so the journal counts as that file's own.
const std::string kHeader = headerRecord({"00112233445566778899aabbccddeeff", "abc", 3});

// The record of `line`, which the test expects the journal to speak of.
const LineRecord& recordOf(const LineTable& lines, std::size_t line) {
    // Static because the function returns a reference, which must still be valid when no record
    // was found.
    static const LineRecord none;
    const LineRecord* found = lines.find(line);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
    // function that returns one. The test goes on with the blank record, and its later checks may
    // then fail as well.
    EXPECT_NE(found, nullptr) << "line " << line;
    return found != nullptr ? *found : none;
}

// One journal text and what replaying it must give. When error is set the test stops there, so the
// other expectations in such a row are not looked at.
struct ReplayCase {
    std::string name;
    std::string text;
    // Counted from the start of the text to the end of the last good record, its line break
    // included.
    std::size_t wholeBytes;              // what survives
    // In ascending order, as the replayed table is visited that way and the lists are compared
    // element by element.
    std::vector<std::size_t> announced;  // lines
    std::vector<std::pair<std::size_t, std::string>> finals;
    std::string error;  // start of the message when the journal is refused
};

TEST(BatchJournal, ReplayKeepsWholeRecordsAndIgnoresOnlyATornLastOne) {
    const std::string announce1 = announceRecord(1, "tb-1");
    const std::string announce2 = announceRecord(2, "tb-2");
    const std::string final1 =
        finalRecord(1, "succeeded", OperationId{"1001", true}, std::nullopt, "", R"({"id":1001})");
    // The run record is record 1 and the announcement record 2, so whatever a case adds after this
    // base is record 3 in the error messages.
    const std::string base = kHeader + announce1;
    // Damage is forgiven only at the end. Nine bytes of announce2 after the base leave wholeBytes
    // at base.size(), and so does a last record that has its line break but is not JSON. The same
    // kind of garbage with a good record after it refuses the whole journal. The garbled row gives
    // its length, 13, because the two NUL bytes would otherwise end the string early.
    const std::vector<ReplayCase> cases = {
        {"nothing yet", "", 0, {}, {}, ""},
        {"whole records",
         base + operationRecord(1, OperationId{"1001", true}) + final1 + announce2,
         base.size() + operationRecord(1, OperationId{"1001", true}).size() + final1.size() +
             announce2.size(),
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
        // The run record comes first, so a header is there exactly when at least one whole record
        // survived. A torn header leaves 0 bytes and no header.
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
    std::string text = headerRecord({"00112233445566778899aabbccddeeff", "abc", 41});
    for (std::size_t line = 1; line <= 40; ++line) {
        text += announceRecord(line, "tb-" + std::to_string(line));
        if (line % 3 != 0) text += operationRecord(line, {std::to_string(1000 + line), true});
        if (line % 4 == 0) {
            text += finalRecord(line, "succeeded", {}, std::nullopt, "", R"({"x":[1,2]})");
        }
    }
    // The garbled record has a good one after it, so it cannot pass for a torn end.
    const std::string damaged = text + "{\"li\n" + announceRecord(41, "k");
    // Three endings that must replay alike: clean, cut off without a line break, and garbled but
    // ended. Each has to report text.size() whole bytes, however long its tail is.
    const std::vector<std::string> texts = {text, text + "{\"line\":41,", text + "{\"li\n"};
    const auto whole = replay(text);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    // With slices of one byte every record is cut at each possible place, its line break included.
    for (std::size_t slice : {1, 7, 64, 4096}) {
        for (const std::string& t : texts) {
            SCOPED_TRACE("slices of " + std::to_string(slice) + ", " + std::to_string(t.size()));
            Replayer replayer;
            // A default Status is a success, which the loop condition relies on to start. After a
            // failed feed the loop stops and nothing more is fed.
            Status fed;
            for (std::size_t at = 0; at < t.size() && fed; at += slice) {
                // substr shortens the last slice to what is left, so the text need not be a
                // multiple of the slice size.
                fed = replayer.feed(std::string_view(t).substr(at, slice));
            }
            ASSERT_TRUE(fed.has_value()) << fed.error().message;
            const auto sliced = replayer.finish();
            ASSERT_TRUE(sliced.has_value()) << sliced.error().message;
            EXPECT_EQ(sliced->wholeBytes, text.size());
            // The counts cover the run as a whole; the loop below then compares line by line, so
            // two mistakes that cancel out in the totals still show.
            EXPECT_EQ(countsJson(countsOf(*sliced)), countsJson(countsOf(*whole)));
            for (const auto& [line, record] : whole->lines) {
                ASSERT_TRUE(sliced->lines.contains(line)) << line;
                const LineRecord& other = recordOf(sliced->lines, line);
                EXPECT_EQ(other.id, record.id);
                EXPECT_EQ(other.announced, record.announced);
                EXPECT_EQ(other.state(), record.state());
                // finalAt is a place in the whole journal, not in the slice that held the record,
                // so it must not depend on how the text was cut.
                EXPECT_EQ(other.finalAt, record.finalAt);
                EXPECT_EQ(other.finalSize, record.finalSize);
            }
        }
        Replayer replayer;
        Status fed;
        for (std::size_t at = 0; at < damaged.size() && fed; at += slice) {
            fed = replayer.feed(std::string_view(damaged).substr(at, slice));
        }
        // The damage may be reported by feed or only by finish, depending on where the slices
        // fall. Either is accepted, but one of them must refuse, and with the same message.
        std::string refusal = fed ? "" : fed.error().message;
        if (fed) {
            const auto ended = replayer.finish();
            ASSERT_FALSE(ended.has_value());
            refusal = ended.error().message;
        }
        EXPECT_TRUE(refusal.starts_with("the journal is damaged at record")) << refusal;
    }
    // This record is valid JSON and names a line the run has, but "lost" is not a state the
    // journal knows. With another record after it, the journal is refused.
    EXPECT_FALSE(replay(kHeader + announceRecord(1, "k") + "{\"line\":1,\"state\":\"lost\"}\n" +
                        announceRecord(2, "k2"))
                     .has_value());
}

// A line's number is checked against the lines the run has: a run against
// its jobs file, `status` against the run's count of requests (the numbers
// count blank lines too, so only how many lines there are is bounded). A
// whole record naming another is damage even as the last one, and the table
// grows by the lines admitted, never by a number a record names.
TEST(BatchJournal, ARecordNamingALineTheRunLacksIsDamageAndTakesNoMemory) {
    // Lines 1 and 4 of the jobs file are blank.
    const std::vector<Job> jobs = {{0, 2, 2}, {4, 3, 2}, {10, 5, 2}};
    // The middle number of each job is its line: 2, 3 and 5. The digest equals the one in kHeader,
    // so replay checks each record against these lines.
    const JobsAtHand atHand{"abc", jobs};
    const std::string ok = kHeader + announceRecord(2, "k2") + announceRecord(5, "k5") +
                           finalRecord(5, "succeeded", {"9", true}, std::nullopt, "", "");
    struct Case {
        std::string name;
        std::string text;
        std::string runError;     // with the jobs file at hand; empty: replays
        std::string statusError;  // without it
    };
    const std::vector<Case> cases = {
        {"lines the jobs file has, above the count", ok, "", ""},
        {"a blank line of the jobs file", ok + announceRecord(4, "k4"),
         "the journal is damaged at record 5: line 4 is not a line of the jobs file", ""},
        {"far beyond, as the last record", ok + announceRecord(100000000, "k"),
         "the journal is damaged at record 5: line 100000000 is not a line of the jobs file", ""},
        {"a fourth line",
         ok + announceRecord(3, "k3") + announceRecord(100000000, "k") + announceRecord(1, "k"),
         "the journal is damaged at record 6: line 100000000 is not a line of the jobs file",
         "the journal is damaged at record 6: it names more lines than the run's 3"},
        {"a final record beyond",
         ok + finalRecord(4000000000, "failed", {}, operationError("failed", ""), "", ""),
         "the journal is damaged at record 5: line 4000000000 is not a line of the jobs file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool run : {true, false}) {
            // The same text is read both ways: as a run does, with its jobs, and as a status
            // request does, with the journal alone.
            const auto replayed = run ? replay(c.text, atHand) : replay(c.text);
            const std::string& error = run ? c.runError : c.statusError;
            if (!error.empty()) {
                ASSERT_FALSE(replayed.has_value());
                EXPECT_EQ(replayed.error().message, error);
                continue;
            }
            ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
            // The odd records that are let through are kept as whole ones, not dropped like a torn
            // end.
            EXPECT_EQ(replayed->wholeBytes, c.text.size());
            EXPECT_LE(replayed->lines.size(), 3u);
            EXPECT_TRUE(recordOf(replayed->lines, 2).announced);
            EXPECT_EQ(recordOf(replayed->lines, 5).state(), "succeeded");
        }
    }
    // A run record claiming a billion lines admits them only as records name
    // them: one line named, one line held.
    const std::string huge =
        headerRecord({"r", "d", 1000000000}) +
        finalRecord(1000000000, "succeeded", {"1", true}, std::nullopt, "", "") +
        announceRecord(999999999, "k");
    // Both records name lines within the claimed billion, the higher one first, and the table
    // holds two lines.
    const auto counted = replay(huge);
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    EXPECT_EQ(counted->lines.size(), 2u);
    // Pending is what remains of the run's count: 1000000000 less the one succeeded is 999999999.
    // That includes the line announced without an operation and all those the table does not hold.
    EXPECT_EQ(countsJson(countsOf(*counted)),
              R"({"lines":1000000000,"pending":999999999,"running":0,"succeeded":1,"failed":0,)"
              R"("rejected":0,"complete":false})");
    // Lines visited in order whatever order they came in.
    std::vector<std::size_t> order;
    for (const auto& [line, record] : counted->lines) order.push_back(line);
    EXPECT_EQ(order, (std::vector<std::size_t>{999999999, 1000000000}));
    // A journal of another jobs file keeps no lines, whatever they are:
    // establishRun refuses it as another run's, not as damage.
    const auto foreign = replay(
        headerRecord({"r", "other", 3}) + announceRecord(100000000, "k") + announceRecord(4, "k"),
        atHand);
    ASSERT_TRUE(foreign.has_value()) << foreign.error().message;
    EXPECT_TRUE(foreign->header.has_value());
    EXPECT_EQ(foreign->lines.size(), 0u);
    // A run's table holds the jobs file's lines: bounded by that file.
    const auto mine = replay(kHeader + announceRecord(3, "k"), atHand);
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->lines.size(), jobs.size());
    EXPECT_FALSE(mine->lines.contains(2));
    EXPECT_TRUE(mine->lines.contains(3));
}

// The ID keeps the type the service gave it, and an error is always a
// record with a code and a message: a script reading the results compares
// and branches without guessing.
TEST(BatchJournal, FinalRecordsKeepTheIdsTypeAndHoldErrorRecords) {
    struct Case {
        std::string name;
        std::string record;
        std::string expected;
    };
    // The flag beside the ID decides its form: true writes 12 bare, false writes it in quotes. An
    // empty ID, image or operation leaves its key out, while an absent error is written as null.
    // operationError takes the service's code when there is one and falls back on the state, so a
    // cancellation without a code gets the code "canceled".
    const std::vector<Case> cases = {
        {"a number, an image and the service's record",
         finalRecord(7, "succeeded", {"12", true}, std::nullopt, "images/7.png", R"({"id":12})"),
         R"({"line":7,"state":"succeeded","id":12,"error":null,"image":"images/7.png",)"
         R"("operation":{"id":12}})"},
        {"text stays text",
         finalRecord(3, "failed", {"12", false}, operationError("failed", "model_error"), "",
                     R"({"id":"12"})"),
         R"({"line":3,"state":"failed","id":"12","error":{"code":"model_error",)"
         R"("message":"the operation failed: model_error"},"operation":{"id":"12"}})"},
        {"refused, with the field at fault and text to escape",
         finalRecord(2, "rejected", {}, LineError{"validation_failed", "say \"hi\"\n", "input"}, "",
                     ""),
         R"({"line":2,"state":"rejected","error":{"code":"validation_failed",)"
         R"("message":"say \"hi\"\n","field":"input"}})"},
        {"canceled without a code",
         finalRecord(4, "canceled", {"9", true}, operationError("canceled", ""), "", ""),
         R"({"line":4,"state":"canceled","id":9,"error":{"code":"canceled",)"
         R"("message":"the operation was canceled"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The writer ends each record with its line break; resultRecord below is given the record
        // without it.
        EXPECT_EQ(c.record, c.expected + "\n");
        EXPECT_TRUE(json::isValid(c.record));
        // Today's records go to the results as they are.
        const auto result = resultRecord(c.expected);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.expected);
    }
    const std::string record = cases[0].record;
    const std::string text =
        kHeader + operationRecord(7, {"12", true}) + operationRecord(3, {"12", false}) + record;
    EXPECT_EQ(operationRecord(7, {"12", true}), "{\"line\":7,\"id\":12}\n");
    const auto replayed = replay(text);
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
    const LineRecord& line = recordOf(replayed->lines, 7);
    // finalAt and finalSize cut out the record without its line break, hence the one byte less.
    EXPECT_EQ(text.substr(line.finalAt, line.finalSize), record.substr(0, record.size() - 1));
    EXPECT_EQ(line.id, "12");
    EXPECT_TRUE(line.numericId);
    EXPECT_FALSE(recordOf(replayed->lines, 3).numericId);
}

TEST(BatchJournal, TheServicesErrorRecordIsTakenFromAFailureAnswer) {
    struct Case {
        std::string body;
        std::optional<std::string> json;  // none: no record there
    };
    // A record is taken only when "error" is an object with a code. Code, message and field are
    // kept, and other members such as "extra" are dropped. A bare string, a page of HTML and an
    // empty body give none, without being an error themselves.
    const std::vector<Case> cases = {
        {R"({"error":{"code":"validation_failed","message":"input is empty","field":"input"}})",
         R"({"code":"validation_failed","message":"input is empty","field":"input"})"},
        {R"({"error":{"code":"insufficient_funds","message":"top up","extra":[1]},"x":1})",
         R"({"code":"insufficient_funds","message":"top up"})"},
        {R"({"error":{"message":"no code"}})", std::nullopt},
        {R"({"error":"model_error"})", std::nullopt},
        {"<html>bad gateway</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto error = serviceError(c.body);
        // ASSERT, because the comparison below reads the expected text, which is only there when
        // both sides agree that there is a record.
        ASSERT_EQ(error.has_value(), c.json.has_value());
        if (error) {
            EXPECT_EQ(error->json(), *c.json);
        }
    }
}

// A journal as the version before typed IDs wrote it: IDs as text, errors
// as sentences, refused lines counted with the failed ones. It replays and
// resumes, and its results come out in today's form.
TEST(BatchJournal, AnOlderJournalReplaysAndItsResultsTakeTodaysForm) {
    const std::string older =
        R"({"run":"00112233445566778899aabbccddeeff","jobs_sha256":"abc","lines":5})"
        "\n"
        R"({"line":1,"key":"tb-1"})"
        "\n"
        R"({"line":1,"id":"1001"})"
        "\n"
        R"({"line":1,"state":"succeeded","id":"1001","error":null,"image":"images/1.png",)"
        R"("operation":{"id":1001,"state":"succeeded"}})"
        "\n"
        R"({"line":2,"key":"tb-2"})"
        "\n"
        R"x({"line":2,"state":"rejected","error":"API returned HTTP 422 (validation_failed)"})x"
        "\n"
        R"({"line":3,"key":"tb-3"})"
        "\n"
        R"({"line":3,"id":"1003"})"
        "\n"
        R"({"line":3,"state":"failed","id":"1003","error":"model_error",)"
        R"("operation":{"id":1003,"state":"failed","error":"model_error"}})"
        "\n"
        R"({"line":4,"key":"tb-4"})"
        "\n"
        R"({"line":4,"id":"1004"})"
        "\n";
const auto replayed = replay(older);
ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
EXPECT_EQ(replayed->wholeBytes, older.size());
EXPECT_EQ(countsJson(countsOf(*replayed)),
          R"({"lines":5,"pending":1,"running":1,"succeeded":1,"failed":1,"rejected":1,)"
          R"("complete":false})");
EXPECT_EQ(recordOf(replayed->lines, 4).id, "1004");
EXPECT_TRUE(recordOf(replayed->lines, 4).announced);

    const std::vector<std::pair<std::size_t, std::string>> results = {
        {1, R"({"line":1,"state":"succeeded","id":1001,"error":null,"image":"images/1.png",)"
            R"("operation":{"id":1001,"state":"succeeded"}})"},
        {2, R"({"line":2,"state":"rejected","error":{"code":"validation_failed",)"
            R"x("message":"API returned HTTP 422 (validation_failed)"}})x"},
        {3, R"({"line":3,"state":"failed","id":1003,"error":{"code":"model_error",)"
            R"("message":"the operation failed: model_error"},)"
            R"("operation":{"id":1003,"state":"failed","error":"model_error"}})"},
    };
    for (const auto& [number, expected] : results) {
        SCOPED_TRACE(number);
        const LineRecord& line = recordOf(replayed->lines, number);
        // The record is cut from the journal text by its stored place, so this also checks finalAt
        // and finalSize for records in the older form.
        const auto result = resultRecord(older.substr(line.finalAt, line.finalSize));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, expected);
        EXPECT_TRUE(json::isValid(*result));
    }
    }

    TEST(BatchJournal, CountsComeFromTheJournalAlone) {
        const LineError refused{"validation_failed", "no", ""};
        const std::string text =
            headerRecord({"r", "d", 6}) + announceRecord(1, "k1") +
            finalRecord(1, "succeeded", {"1", true}, std::nullopt, "", "") +
            announceRecord(2, "k2") +
            finalRecord(2, "canceled", {"2", true}, operationError("canceled", ""), "", "") +
            announceRecord(3, "k3") + operationRecord(3, {"3", true}) + announceRecord(4, "k4") +
            finalRecord(4, "rejected", {}, refused, "", "");
        // Six lines: 1 succeeded, 2 was canceled and counts as failed, 3 has an operation and is
        // running, 4 was rejected, and 5 and 6 are never named and so pending. The five counts add
        // up to the run's 6.
        const auto replayed = replay(text);
        ASSERT_TRUE(replayed.has_value());
        EXPECT_EQ(countsJson(countsOf(*replayed)),
                  R"({"lines":6,"pending":2,"running":1,"succeeded":1,"failed":1,"rejected":1,)"
                  R"("complete":false})");
        // Announced, but no answer named an operation: the service may hold it
        // under the line's key, or not at all. Either way it is sent again, so
        // it is still to do, not running.
        const auto unanswered = replay(headerRecord({"r", "d", 3}) + announceRecord(1, "k1") +
                                       announceRecord(2, "k2") + operationRecord(2, {"2", true}));
        ASSERT_TRUE(unanswered.has_value());
        EXPECT_EQ(countsJson(countsOf(*unanswered)),
                  R"({"lines":3,"pending":2,"running":1,"succeeded":0,"failed":0,"rejected":0,)"
                  R"("complete":false})");
        const auto done =
            replay(headerRecord({"r", "d", 1}) +
                   finalRecord(1, "failed", {}, operationError("failed", ""), "", ""));
        // A final record is enough by itself, with no announcement or ID before it. The run is
        // complete once nothing is pending or running, even if its only line failed.
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(countsJson(countsOf(*done)),
                  R"({"lines":1,"pending":0,"running":0,"succeeded":0,"failed":1,"rejected":0,)"
                  R"("complete":true})");
    }

    TEST(BatchJournal, ARunDirectoryKeepsItsIdentityAndRefusesAnotherJobsFile) {
        // Declared before every journal in this test, so it is destroyed after them and removes
        // the directory last.
        test::TempDir scratch;
        const std::string dir = scratch.file("run");
        std::string runId;
        {
            auto journal = Journal::open(dir);
            ASSERT_TRUE(journal.has_value()) << journal.error().message;
            auto header = establishRun(*journal, dir, "digest-a", 4);
            ASSERT_TRUE(header.has_value()) << header.error().message;
            // Kept outside the block, which ends this journal's life before the directory is
            // opened again below.
            runId = header->runId;
            EXPECT_EQ(runId.size(), 32u);
            ASSERT_TRUE(journal->append(announceRecord(1, "k1")));
            ASSERT_TRUE(journal->sync());
        }
#ifndef _WIN32  // Windows files have no permission bits to look at
        // The mask leaves out set-id and sticky bits, which a directory may take from its parent.
        // modeOf gives 0 for a missing path, so these lines also fail if nothing was made.
        EXPECT_EQ(test::modeOf(dir) & 0777, 0700u);
        EXPECT_EQ(test::modeOf(dir + "/journal.jsonl") & 0777, 0600u);
#endif
        // A crash in the middle of a record leaves its start behind.
        {
            // Opened to append, so the good records stay, and closed at the end of the block, so
            // the bytes are in the file before the journal reads it.
            std::ofstream torn(dir + "/journal.jsonl", std::ios::app | std::ios::binary);
            torn << "{\"line\":2,\"ke";
        }
        {
            auto journal = Journal::open(dir);
            ASSERT_TRUE(journal.has_value()) << journal.error().message;
            auto header = establishRun(*journal, dir, "digest-a", 4);
            ASSERT_TRUE(header.has_value()) << header.error().message;
            // The run is found again by its digest and count and keeps its ID, from which the keys
            // of its lines are made.
            EXPECT_EQ(header->runId, runId);
            EXPECT_TRUE(recordOf(journal->replayed().lines, 1).announced);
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
            EXPECT_TRUE(recordOf(again->lines, 2).announced);
        }
        // One difference is enough to refuse: first another digest with the same count, then the
        // same digest with another count.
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
        // The digest and the count are the same as in the first run, so the new ID comes from the
        // run being new and not from its jobs.
        EXPECT_NE(header->runId, runId);
        // Looking never makes a directory.
        EXPECT_FALSE(Journal::open(scratch.file("absent"), true).has_value());
        // The true passed to open is what makes the difference: without it, opening the missing
        // "run" directory above succeeded.
        EXPECT_FALSE(std::filesystem::exists(scratch.file("absent")));
    }

    }  // namespace
    }  // namespace tavrin::batch
