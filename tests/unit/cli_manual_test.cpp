// Manual pages from a command's manual: what the page adds to the help
// texts, in roff that man reads as text, never as requests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace tavrin::cli {
namespace {

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
        ++n;
    }
    return n;
}

constexpr ExampleFile kBody[] = {{"body.json", "{\"name\": \"a-b\"}\n.dot\n"}};
constexpr ExampleFile kRecording[] = {{"talk.wav", ""}};
constexpr ManualItem kItems[] = {{"TOOL_KEY", "First paragraph.\n\nSecond paragraph."}};
constexpr ManualSection kSections[] = {{"ENVIRONMENT", "Read by {program}.", kItems}};
constexpr Example kExamples[] = {
    {"Create it with {program}.", "{program} make --body-file body.json", true, kBody},
    {"Again, from the same file.", "{program} make --body-file body.json", true, kBody},
    {"From a recording.", "{program} hear --file talk.wav", false, kRecording},
};
constexpr std::string_view kSeeAlso[] = {"other-tool(1)"};
constexpr Manual kManual{
    .summary = "Make a thing",
    .description = "More about {program}.",
    .sections = kSections,
    .examples = kExamples,
    .seeAlso = kSeeAlso,
};

TEST(CliManual, PageAddsTheManualToTheHelpTexts) {
    Command root("tool", "A tool");
    auto child = std::make_unique<Command>("make");  // no short text of its own
    child->run = [](const Invocation&, const std::vector<std::string>&) -> Status { return {}; };
    child->manual = &kManual;
    Command& make = root.addCommand(std::move(child));

    const std::string page = manPage(make, "1.0", "2026-01-01");
    struct Case {
        std::string piece;
        std::size_t times;
    };
    const Case cases[] = {
        {".SH NAME\ntool\\-make \\- Make a thing\n", 1},  // the summary stands in
        {".SH DESCRIPTION\nMake a thing\n.PP\nMore about tool.\n", 1},
        {".SH ENVIRONMENT\nRead by tool.\n.TP\n\\fBTOOL_KEY\\fR\nFirst paragraph.\n"
         ".IP\nSecond paragraph.\n",
         1},                                   // an item's paragraphs keep its indent
        {"tool make \\-\\-body\\-file body.json", 2},  // both lines, program expanded
        {"\\fIbody.json\\fR:", 1},                   // a file is shown once
        {"\\&.dot", 1},                              // a line is never a request
        {"talk.wav", 1},                             // a file without text is not printed
        {".SH SEE ALSO\n\\fBtool\\fR(1),\n\\fBother\\-tool\\fR(1)\n", 1},
        {"{program}", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count(page, c.piece), c.times) << c.piece << "\n" << page;
    }
    // The parent's list of commands uses the summary too.
    EXPECT_EQ(count(manPage(root, "1.0", "2026-01-01"), "\\fBtool\\-make\\fR(1)\nMake a thing\n"),
              1u);
}

TEST(CliManual, PageOfAProgramWithoutATree) {
    const std::string page = manPage("stand-in", "stand-in [--port N]\nstand-in --help", kManual,
                                     "1.0", "2026-01-01");
    EXPECT_EQ(count(page, ".SH SYNOPSIS\n.B stand\\-in [\\-\\-port N]\n.br\n.B stand\\-in "
                          "\\-\\-help\n"),
              1u)
        << page;
    EXPECT_EQ(count(page, "More about stand\\-in."), 1u) << page;
    EXPECT_EQ(count(page, ".SH EXAMPLES\n"), 1u) << page;
}

TEST(CliManual, TextNamesTheProgram) {
    EXPECT_EQ(manualText("{program} and {program}", "tavrin-batch"), "tavrin-batch and tavrin-batch");
    EXPECT_EQ(manualText("no slot", "x"), "no slot");
    EXPECT_EQ(manualText("{program", "x"), "{program");
}

}  // namespace
}  // namespace tavrin::cli
