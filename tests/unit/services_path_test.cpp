/*
 * Checks how a command's endpoint description becomes a request path. escapeSegment encodes one
 * argument, pathBuilder puts the encoded arguments into the {NAME} slots of the path, and
 * dryRunReport shows the resulting request as JSON without sending it. checkEndpoint holds the use
 * line, the path slots and the argument kinds of a description to each other, and is run over the
 * whole catalogue as well as over broken examples.
 */
#include <gtest/gtest.h>

#include "commands/kit/catalogue.hpp"
#include "commands/kit/endpoint.hpp"
#include "commands/kit/escape.hpp"

namespace tavrin::cmd {
namespace {

TEST(EscapeSegment, KeepsUnreservedAndSubDelimsEscapesEverythingElse) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Escaping works byte by byte, so a two-byte letter gives two escapes. The control-byte row
    // passes its length because it starts with a NUL, at which a plain literal would end.
    const Case cases[] = {
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"50%", "50%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"a+b=c@d:e", "a+b=c@d:e"},
        {"-._~$&", "-._~$&"},
        {"*", "%2A"},
        {"?#;,!'()\"", "%3F%23%3B%2C%21%27%28%29%22"},
        {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
        {"", ""},
        {"AZaz09", "AZaz09"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeSegment(c.in), c.out) << c.in;
    }
}

TEST(DryRunReport, CompactSortedAndEscapesAmpersand) {
    EXPECT_EQ(dryRunReport("PATCH", "projects/p1"),
              R"({"capacity_checked":false,"method":"PATCH","path":"/api/v1/projects/p1",)"
              R"("request_valid_json":true,"submitted":false})");
    EXPECT_EQ(
        dryRunReport(
            "DELETE",
            pathBuilder(
                {"archive ID", "", "DELETE", "projects/{ID}", Body::None, {ArgKind::Project}})(
                {"a&b"})),
        R"({"capacity_checked":false,"method":"DELETE","path":"/api/v1/projects/a\u0026b",)"
        R"("request_valid_json":true,"submitted":false})");
}

}  // namespace
}  // namespace tavrin::cmd

namespace tavrin::cmd {
namespace {

TEST(Catalogue, EveryUseLineMatchesItsPathAndKinds) {
    const auto all = allEndpoints();
    // Keeps the loop from passing on an empty or badly shortened list.
    EXPECT_GE(all.size(), 30u);
    for (const Endpoint* e : all) {
        const Status checked = checkEndpoint(*e);
        EXPECT_TRUE(checked) << e->use << ": " << (checked ? "" : checked.error().message);
    }
}

TEST(Catalogue, CheckRefusesDisagreement) {
    using enum ArgKind;
    // One disagreement per row, in order: an argument without a slot, a slot without an argument,
    // an argument without a kind, slots in another order than the use line, lower-case names, and
    // an unclosed brace.
    const Endpoint bad[] = {
        {"show ID", "", "GET", "projects", Body::None, {Project}},
        {"show", "", "GET", "projects/{ID}"},
        {"show ID", "", "GET", "projects/{ID}"},
        {"act ID ACTION", "", "POST", "x/{ACTION}/{ID}", Body::None, {Rental, Text}},
        {"show id", "", "GET", "projects/{id}", Body::None, {Project}},
        {"show ID", "", "GET", "projects/{ID", Body::None, {Project}},
    };
    for (const Endpoint& e : bad) {
        EXPECT_FALSE(checkEndpoint(e)) << e.use << " " << e.path;
    }
}

TEST(Catalogue, PathBuilderEscapesEachArgumentIntoItsSlot) {
    const Endpoint action{"action ID ACTION",
                          "",
                          "POST",
                          "gpu/instances/{ID}/actions/{ACTION}",
                          Body::None,
                          {ArgKind::Rental, ArgKind::Text}};
    EXPECT_EQ(pathBuilder(action)({"7", "stop"}), "gpu/instances/7/actions/stop");
    // A slash inside an argument is encoded, so it cannot add a segment to the path.
    EXPECT_EQ(pathBuilder(action)({"a/b", "c d"}), "gpu/instances/a%2Fb/actions/c%20d");
    const Endpoint status{
        "status SERVICE_ID", "", "GET", "ai_documents/{SERVICE_ID}/status", Body::None,
        {ArgKind::Service}};
    EXPECT_EQ(pathBuilder(status)({"x y"}), "ai_documents/x%20y/status");
    // An empty argument is not refused here; it leaves its slot empty and the path ends in the
    // slash.
    EXPECT_EQ(pathBuilder(kRequestShow)({""}), "managed_requests/");
    EXPECT_EQ(pathBuilder(kAuthStatus)({}), "accounts");
}

}  // namespace
}  // namespace tavrin::cmd
