#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/jobs.hpp"
#include "commands/requests/operation.hpp"
#include "platform/platform.hpp"
#include "scratch.hpp"

namespace tavrin::batch {
namespace {

struct JobsCase {
    std::string name;
    std::string text;
    std::vector<std::size_t> lines;  // expected line numbers, when it reads
    std::vector<std::string> bodies;
    std::string error;  // expected start of the message, when it fails
};

// The text fed to a scanner in slices of `slice` bytes, as reads of a file
// may cut it anywhere: inside a line, between a carriage return and its
// line break.
Result<std::vector<Job>> scan(std::string_view text, std::size_t slice) {
    JobsScanner scanner;
    for (std::size_t at = 0; at < text.size(); at += slice) {
        TAVRIN_TRY(scanner.feed(text.substr(at, slice)));
    }
    return scanner.finish();
}

TEST(BatchJobs, ReadsEveryLineOrNamesTheFirstBadOne) {
    const std::string longest = "\"" + std::string(kLineLimit - 2, 'a') + "\"";
    const std::vector<JobsCase> cases = {
        {"blank lines skipped and counted",
         "{}\n\n[1]\r\n \t\n\"x\"",
         {1, 3, 5},
         {"{}", "[1]", "\"x\""},
         ""},
        {"a final line break adds nothing", "{\"a\":1}\n", {1}, {"{\"a\":1}"}, ""},
        {"exactly the limit", longest + "\n", {1}, {longest}, ""},
        {"one byte over the limit", "{}\n" + longest + " \n", {}, {}, "line 2: longer than 64 KiB"},
        {"invalid JSON", "{}\n\n{\"a\":\n{}", {}, {}, "line 3: not valid JSON"},
        {"two values on a line", "1 2\n", {}, {}, "line 1: not valid JSON"},
        {"only blanks", "\n  \n\r\n", {}, {}, "the jobs file holds no request"},
    };
    for (const JobsCase& c : cases) {
        for (const std::size_t slice : {std::size_t{1}, std::size_t{3}, c.text.size() + 1}) {
            SCOPED_TRACE(c.name + ", fed " + std::to_string(slice) + " bytes at a time");
            const auto jobs = scan(c.text, slice);
            if (!c.error.empty()) {
                ASSERT_FALSE(jobs.has_value());
                EXPECT_TRUE(jobs.error().message.starts_with(c.error)) << jobs.error().message;
                continue;
            }
            ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
            ASSERT_EQ(jobs->size(), c.lines.size());
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                EXPECT_EQ((*jobs)[i].line, c.lines[i]);
                EXPECT_EQ(c.text.substr((*jobs)[i].offset, (*jobs)[i].size), c.bodies[i]);
            }
        }
    }
}

// A file larger than any read: the bodies come back from it by their place,
// and the digest is of every byte, blank lines included.
TEST(BatchJobs, AFileIsCheckedInOnePassAndItsBodiesReadAgain) {
    test::TempDir scratch;
    std::string text;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3000; ++i) {
        bodies.push_back("{\"prompt\":\"" + std::string(static_cast<std::size_t>(i % 97), 'p') +
                         std::to_string(i) + "\"}");
        text += bodies.back() + (i % 10 == 0 ? "\r\n\n" : "\n");
    }
    const std::string path = scratch.file("jobs.jsonl");
    test::writeFile(path, text);
    const auto file = JobsFile::open(path);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->digest(), platform::sha256Hex(text));
    ASSERT_EQ(file->jobs().size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); i += 299) {
        const auto body = file->body(i);
        ASSERT_TRUE(body.has_value()) << body.error().message;
        EXPECT_EQ(*body, bodies[i]);
    }
    EXPECT_EQ(file->jobs().back().line, 3000u + 300u);

    test::writeFile(path, "{}\n{\"a\"\n");
    const auto bad = JobsFile::open(path);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, path + " line 2: not valid JSON; nothing was sent");
    const auto directory = JobsFile::open(scratch.file(""));
    EXPECT_FALSE(directory.has_value());
}

TEST(BatchJobs, KeysAreFixedPerLineAndDifferWithEachPart) {
    const std::string key = lineKey("run1", 12, "{}");
    EXPECT_TRUE(cmd::managed::validIdempotencyKey(key)) << key;
    EXPECT_EQ(key, lineKey("run1", 12, "{}"));
    // Each part changes the key, and moving characters from one part to the
    // next does not give an old key again.
    const std::vector<std::string> others = {
        lineKey("run2", 12, "{}"), lineKey("run1", 13, "{}"), lineKey("run1", 12, "{ }"),
        lineKey("run11", 2, "{}"), lineKey("run", 112, "{}"), lineKey("run1", 1, "2{}"),
    };
    for (const std::string& other : others) {
        EXPECT_NE(other, key);
        EXPECT_TRUE(cmd::managed::validIdempotencyKey(other)) << other;
    }
}

}  // namespace
}  // namespace tavrin::batch
