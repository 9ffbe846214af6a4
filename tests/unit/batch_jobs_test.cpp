#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/jobs.hpp"
#include "commands/requests/operation.hpp"

namespace tavrin::batch {
namespace {

struct JobsCase {
    std::string name;
    std::string text;
    std::vector<std::size_t> lines;  // expected line numbers, when it reads
    std::vector<std::string> bodies;
    std::string error;  // expected start of the message, when it fails
};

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
        SCOPED_TRACE(c.name);
        const auto jobs = readJobs(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(jobs.has_value());
            EXPECT_TRUE(jobs.error().message.starts_with(c.error)) << jobs.error().message;
            continue;
        }
        ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
        ASSERT_EQ(jobs->size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ((*jobs)[i].line, c.lines[i]);
            EXPECT_EQ((*jobs)[i].body, c.bodies[i]);
        }
    }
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
