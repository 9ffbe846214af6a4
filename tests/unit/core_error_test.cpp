/*
 * Checks that the two try macros unwrap a success, and on a failure return its error from the
 * enclosing function at once. The helper twice() notes its progress in reached, so each case shows
 * where the function stopped as well as what it returned.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace tavrin {
namespace {

Result<int> parsePositive(int n) {
    if (n <= 0) {
        return fail("not positive: " + std::to_string(n));
    }
    return n;
}

// Both forms pass the first failure up unchanged and stop there.
Result<std::string> twice(int a, int b, int& reached) {
    TAVRIN_TRY_VALUE(const int first, parsePositive(a));
    reached = 1;
    TAVRIN_TRY(parsePositive(b));
    reached = 2;
    TAVRIN_TRY_VALUE(int second, parsePositive(b));
    return std::to_string(first) + "+" + std::to_string(second);
}

TEST(ErrorHelpers, ValueKeptAndFirstFailurePassedUp) {
    struct Case {
        int a, b;
        std::string result;  // or the error's message
        bool ok;
        int reached;
    };
    // With 2 and 0 the first parse succeeds and reached becomes 1; the second fails, so it never
    // becomes 2.
    const Case cases[] = {
        {2, 3, "2+3", true, 2},
        {-1, 3, "not positive: -1", false, 0},
        {2, 0, "not positive: 0", false, 1},
    };
    for (const Case& c : cases) {
        int reached = 0;
        auto got = twice(c.a, c.b, reached);
        ASSERT_EQ(got.has_value(), c.ok) << c.a << " " << c.b;
        EXPECT_EQ(c.ok ? *got : got.error().message, c.result);
        EXPECT_EQ(reached, c.reached);
    }
}

}  // namespace
}  // namespace tavrin
