/*
 * Fixes the contract of two client functions, statusMessage and validHeaderValue, by calling them
 * directly, with no connection and no shared state. The first builds a one-line error from an HTTP
 * status and a response body, adding the service's error code when the body holds a well-formed
 * one. The second decides whether a text may go out as a header value. Both tests walk tables, so
 * a new rule is one more row.
 */
#include <gtest/gtest.h>

#include "api/transport.hpp"
#include "api/client.hpp"

namespace tavrin::api {
namespace {

TEST(ClientStatus, ErrorRecordCodes) {
    // Lengths 64 and 65 sit on either side of the longest code accepted: one letter and 63 more
    // characters still show, one character more drops the code.
    const std::string code64 = "a" + std::string(63, 'b');
    const std::string code65 = "a" + std::string(64, 'b');
    struct Case {
        long status;
        std::string body;
        std::string message;
    };
    // Whatever is wrong with the body, the status text still comes out; just the part in
    // parentheses goes. Member names match without regard to case, but the code itself must be
    // lower case, so "Not_Found" is dropped while "ERROR" and "CODE" are found.
    const Case cases[] = {
        {404, R"({"error":{"code":"not_found"}})", "API returned HTTP 404 (not_found)"},
        {404, R"({"ERROR":{"CODE":"not_found"}})", "API returned HTTP 404 (not_found)"},
        {404, R"({"Error":{"Code":"not_found","message":"gone"}})",
         "API returned HTTP 404 (not_found)"},
        {422, R"( {"error":{"code":"a"}} )", "API returned HTTP 422 (a)"},
        {409, R"({"error":{"code":"v2_conflict_9"}})", "API returned HTTP 409 (v2_conflict_9)"},
        {404, R"({"error":{"code":")" + code64 + R"("}})",
         "API returned HTTP 404 (" + code64 + ")"},
        // Other members, at any level, are skipped whatever they hold.
        {500, R"({"id":[1,{"x":null}],"error":{"details":{"code":5},"code":"internal"},"z":true})",
         "API returned HTTP 500 (internal)"},
        // A repeated member: the last one counts.
        {400, R"({"error":{"code":"first"},"error":{"code":"second"}})",
         "API returned HTTP 400 (second)"},
        {400, R"({"error":{"code":"first","code":"second"}})", "API returned HTTP 400 (second)"},
        // Codes that do not match the pattern.
        {404, R"({"error":{"code":"Not_Found"}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":")" + code65 + R"("}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":"not_found\n"}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":"not-found"}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":"_x"}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":"9x"}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":"caf\u00e9"}})", "API returned HTTP 404"},
        {404, R"({"error":{"code":""}})", "API returned HTTP 404"},
        // Bodies of another shape.
        {404, R"({"error":"not_found"})", "API returned HTTP 404"},
        {404, R"({"error":{"code":5}})", "API returned HTTP 404"},
        {404, R"({"error":null})", "API returned HTTP 404"},
        {404, R"({"code":"not_found"})", "API returned HTTP 404"},
        {404, R"([{"error":{"code":"not_found"}}])", "API returned HTTP 404"},
        {404, "null", "API returned HTTP 404"},
        {404, R"({"error":{"code":"not_found"}} trailing)", "API returned HTTP 404"},
        {502, "<html><body>Bad gateway</body></html>", "API returned HTTP 502"},
        {500, "", "API returned HTTP 500"},
        {302, "", "API returned HTTP 302"},
        {301, R"({"error":{"code":"moved"}})", "API returned HTTP 301 (moved)"},
        {199, "", "API returned HTTP 199"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusMessage(c.status, c.body), c.message) << c.status << " " << c.body;
    }
}

TEST(ClientStatus, HeaderValues) {
    for (std::string_view ok : {"", "Bearer abc", "a\tb", "caf\xc3\xa9", "~!@#$%^&*()"}) {
        EXPECT_TRUE(validHeaderValue(ok)) << ok;
    }
    // Control characters are refused, apart from the tab accepted above. The NUL case gives its
    // length, 3, since a string_view made from the bare literal would end at the NUL and test a
    // plain "a".
    for (std::string_view bad :
         {std::string_view("a\r\nX-Other: 1"), std::string_view("a\n"), std::string_view("a\r"),
          std::string_view("a\0b", 3), std::string_view("a\x7f"), std::string_view("\x1b[0m")}) {
        EXPECT_FALSE(validHeaderValue(bad)) << bad;
    }
}

}  // namespace
}  // namespace tavrin::api
