/*
 * Drives shell completion through the command runner and compares the exact text a shell script
 * would read: one candidate a line, then a colon and a numeric directive. Most tests build a small
 * command tree, send it a request word followed by the words typed so far, and look at the output,
 * the directive name on the error stream and what the hooks were given. The last word of a request
 * is the partial one, so an empty last word means the cursor stands after a space. The remaining
 * tests check the generated shell scripts, and how JSON list answers become candidates for each
 * kind of argument.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cli/command.hpp"
#include "cli/completion.hpp"
#include "commands/kit/resource_completion.hpp"

namespace tavrin::cli {
namespace {

using Words = std::vector<std::string>;

// A small tree: a group with an alias whose show command completes IDs from
// a hook, a command with a file flag, a hidden command.
struct Tree {
    std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
    std::stringstream in, out, err;
    // What the last hook call was given, with the partial word appended as the final element.
    // Since that element is there even for an empty partial word, an empty vector proves that the
    // hook was not called.
    Words hookSaw;
    int inits = 0;

    // The hook set here captures this, so a Tree must stay where it was built: a moved one would
    // still record into the old object.
    Tree() {
        // The last argument makes both flags reach the commands below the root, which is why they
        // are offered after "submit --" as well.
        root->addStringFlag("config", "", "config file", true)->takesFile = true;
        root->addStringFlag("api-url", "", "API base URL", true);
        auto& projects = root->addCommand(std::make_unique<Command>("projects", "Manage projects"));
        projects.aliases = {"project", "proj-alias"};
        auto& show = leaf(projects, "show ID", "Show one project", ArgsRule::exact(1));
        // Returns the same four candidates whatever the partial word is, so any narrowing seen in
        // the output was done by the completion code. The tab and the newline in the first
        // description would break the one-line, tab-separated format if they were printed
        // unchanged.
        show.completeArgs = [this](const Command&, const Words& args, std::string_view partial) {
            hookSaw = args;
            hookSaw.emplace_back(partial);
            return std::vector<Candidate>{{"p1", "first\tproject\n"},
                                          {"p2", ""},
                                          {"$(rm -rf ~)", "hostile"},
                                          {"q3", "other"}};
        };
        leaf(projects, "list", "List projects", ArgsRule::exact(0));
        auto& submit = leaf(*root, "submit", "Submit a request", ArgsRule::none());
        submit.addStringFlag("body-file", "", "JSON file")->takesFile = true;
        submit.addStringFlag("idempotency-key", "", "key");
        submit.addBoolFlag("dry-run", "no request");
        leaf(*root, "secret", "Not listed", ArgsRule::any()).hidden = true;
    }

    // Adds a command with a run operation that does nothing and succeeds. The parent owns the new
    // command; the returned reference lets the caller add flags and hooks afterwards.
    Command& leaf(Command& parent, std::string use, std::string shortText, ArgsRule rule) {
        auto& c =
            parent.addCommand(std::make_unique<Command>(std::move(use), std::move(shortText)));
        c.args = rule;
        c.run = [](const Invocation&, const Words&) -> Status { return {}; };
        return c;
    }

    // The request as a script makes it; the output and the error line.
    std::pair<std::string, std::string> ask(const std::string& request, const Words& words) {
        // The streams live as long as the tree, so the text of an earlier request has to go before
        // the next one, or the exact comparisons would see both.
        out.str("");
        err.str("");
        Words args{request};
        args.insert(args.end(), words.begin(), words.end());
        // Expects success, so a request that should fail has to call execute itself. The
        // initializer counts its calls to show that completion goes through the normal start-up.
        EXPECT_TRUE(execute(*root, args, {&in, &out, &err}, {[this](const Invocation&) -> Status {
            ++inits;
            return {};
        }}));
        return {out.str(), err.str()};
    }
};

TEST(Completion, CommandWordsFlagsAndValues) {
    Tree t;
    struct Case {
        Words words;
        std::string out;
        std::string directive;
    };
    // "pro" also begins both aliases, yet just the command name is offered; "proj-" fits no name,
    // so the alias is offered instead. A word that names no command, such as "lsit", ends in no
    // candidates rather than those of the level above. The hidden command is missing from the full
    // list and from "sec". Directive 8 appears where a flag takes a file, and 4 everywhere else.
    const Case cases[] = {
        {{"pro"}, "projects\tManage projects\n:4\n", "NoFiles"},
        {{"proj-"}, "proj-alias\tManage projects\n:4\n", "NoFiles"},
        {{""},
         "completion\tGenerate the autocompletion script for the specified shell\n"
         "help\tHelp about any command\nprojects\tManage projects\nsubmit\tSubmit a request\n:4\n",
         "NoFiles"},
        {{"project", "l"}, "list\tList projects\n:4\n", "NoFiles"},
        {{"submit", "--"},
         "--api-url\tAPI base URL\n--body-file\tJSON file\n--config\tconfig file\n"
         "--dry-run\tno request\n--help\thelp for submit\n--idempotency-key\tkey\n:4\n",
         "NoFiles"},
        {{"submit", "--body-file", ""}, ":8\n", "Files"},
        {{"--config", "x"}, ":8\n", "Files"},
        {{"submit", "--idempotency-key", ""}, ":4\n", "NoFiles"},
        {{"submit", ""}, ":4\n", "NoFiles"},
        {{"nosuch", ""}, ":4\n", "NoFiles"},
        {{"project", "lsit", ""}, ":4\n", "NoFiles"},
        {{"secret", ""}, ":4\n", "NoFiles"},
        {{"sec"}, ":4\n", "NoFiles"},
        {{"projects", "show", "--bogus", ""}, ":4\n", "NoFiles"},
    };
    // One tree serves every case, which lets the count after the loop be compared with the number
    // of cases.
    for (const auto& c : cases) {
        const auto [out, err] = t.ask("__complete", c.words);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.words);
        EXPECT_EQ(err, "Completion ended with directive: " + c.directive + "\n");
    }
    EXPECT_EQ(t.inits, static_cast<int>(std::size(cases)))
        << "the request runs the settings initializer as every command does";
}

// The request is a command like any other: a failing pre-run check fails it
// before any candidate is looked for, and nothing reaches standard output
// for the shell to offer.
TEST(Completion, PreRunCheckFailsTheRequest) {
    Tree t;
    bool checked = false;
    // Set on the root but expected to run for the completion request, which is what lets it stop
    // the request.
    t.root->persistentPreRun = [&](const Invocation&, const Words&) -> Status {
        checked = true;
        return fail("supported output format is json");
    };
    // Called directly because ask expects success. The words lead to the show command with an
    // empty partial word, a place where the hook would otherwise be asked.
    const Status status =
        execute(*t.root, {"__complete", "projects", "show", ""}, {&t.in, &t.out, &t.err}, {});
    ASSERT_FALSE(status);
    EXPECT_TRUE(checked);
    EXPECT_EQ(status.error().message, "supported output format is json");
    EXPECT_EQ(t.out.str(), "");
    EXPECT_TRUE(t.err.str().starts_with("Error: supported output format is json\n")) << t.err.str();
    EXPECT_TRUE(t.hookSaw.empty()) << "no candidates were asked for";
}

TEST(Completion, HookCandidatesAreFilteredCleanedAndCounted) {
    Tree t;
    auto [out, err] = t.ask("__complete", {"projects", "show", "--api-url", "https://x", "p"});
    // The hook offered four candidates. "q3" and the one starting with a dollar sign do not begin
    // with "p", and the tab and newline in the description of "p1" each became a space.
    EXPECT_EQ(out, "p1\tfirst project \np2\n:4\n");
    // "--api-url" takes the next word as its value, so neither counts as an argument of show and
    // the hook sees the partial word alone.
    EXPECT_EQ(t.hookSaw, (Words{"p"}));
    EXPECT_EQ(t.root->findFlag("api-url")->text, "https://x") << "typed flags reach the hook";

    // An empty partial word matches all four candidates, so here the one with shell characters is
    // dropped for its content and not for its prefix. This request word also leaves out the
    // descriptions.
    std::tie(out, err) = t.ask("__completeNoDesc", {"projects", "show", ""});
    EXPECT_EQ(out, "p1\np2\nq3\n:4\n");

    // The request before this one left an empty word in the record; without clearing it, the check
    // below could not tell that the hook stayed unasked.
    t.hookSaw.clear();
    // show takes exactly one argument and "p1" already fills it.
    std::tie(out, err) = t.ask("__complete", {"projects", "show", "p1", ""});
    EXPECT_EQ(out, ":4\n") << "no room for another argument";
    EXPECT_TRUE(t.hookSaw.empty());
}

// A flag's value comes from its own hook, which sees the arguments typed so
// far; its words are kept to the partial one and to insertable ones.
TEST(Completion, FlagValuesFromTheirHook) {
    Tree t;
    // Optional, to tell a hook that was never asked from one asked with no arguments typed.
    std::optional<Words> saw;
    // The flag belongs to the root, while the cases also type it after submit and show, so one
    // hook has to serve the whole tree.
    t.root->findFlag("api-url")->completeValue = [&](const Command&, const Words& args,
                                                     std::string_view) {
        saw = args;
        return std::vector<Candidate>{{"h1", "first"}, {"h 2", "blank"}, {"x3", ""}};
    };
    struct Case {
        Words words;
        std::string out;
        std::optional<Words> saw;  // nullopt: the hook is not asked
    };
    // With "h" as the partial word "x3" falls away, and "h 2" is dropped in each case for its
    // blank. The hook gets "p9" but not the command words before it. An unknown flag earlier in
    // the line means that the hook is not asked at all.
    const Case cases[] = {
        {{"submit", "--api-url", ""}, "h1\tfirst\nx3\n:4\n", Words{}},
        {{"projects", "show", "p9", "--api-url", "h"}, "h1\tfirst\n:4\n", Words{"p9"}},
        {{"--api-url", ""}, "h1\tfirst\nx3\n:4\n", Words{}},
        {{"projects", "show", "--bogus", "--api-url", ""}, ":4\n", std::nullopt},
        {{"submit", "--idempotency-key", ""}, ":4\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Without the reset, a case where the hook must stay unasked would still hold the
        // arguments of the case before.
        saw.reset();
        EXPECT_EQ(t.ask("__complete", c.words).first, c.out) << testing::PrintToString(c.words);
        EXPECT_EQ(saw, c.saw) << testing::PrintToString(c.words);
    }
}

TEST(Completion, HelpTopicsAreTheCommandsBelowTheWords) {
    Tree t;
    struct Case {
        Words words;
        std::string out;
    };
    // Words after help walk down the tree, aliases included: "project" leads to list and show. A
    // command with nothing below it, such as list, and a word that names no command both give an
    // empty list, and the hidden command is not offered as a topic.
    const Case cases[] = {
        {{"help", ""},
         "completion\tGenerate the autocompletion script for the specified shell\n"
         "help\tHelp about any command\nprojects\tManage projects\nsubmit\tSubmit a request\n"
         ":4\n"},
        {{"help", "pro"}, "projects\tManage projects\n:4\n"},
        {{"help", "proj-"}, "proj-alias\tManage projects\n:4\n"},
        {{"help", "project", ""}, "list\tList projects\nshow\tShow one project\n:4\n"},
        {{"help", "completion", "f"}, "fish\tGenerate the autocompletion script for fish\n:4\n"},
        {{"help", "projects", "list", ""}, ":4\n"},
        {{"help", "nosuch", ""}, ":4\n"},
        {{"help", "sec"}, ":4\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.ask("__complete", c.words).first, c.out) << testing::PrintToString(c.words);
    }
}

TEST(Completion, DirectiveNamesAndInsertableWords) {
    EXPECT_EQ(directiveName(kDirectiveDefault), "Default");
    // Directives are bits that can be combined; the names are joined with a bar.
    EXPECT_EQ(directiveName(kDirectiveNoSpace | kDirectiveNoFiles), "NoSpace|NoFiles");
    for (const char* ok : {"42", "gpu-7", "a.b_c+d@e", "9f%2"}) {
        EXPECT_TRUE(insertableWord(ok)) << ok;
    }
    // A hyphen is refused at the start, where the word would read as a flag, but accepted inside,
    // as in "gpu-7" above. The other words are empty or hold a blank, a line break or a character
    // outside the accepted set.
    for (const char* bad : {"", "-rf", "a b", "a'b", "$(x)", "a;b", "*", "a\nb", "~x", "a:b"}) {
        EXPECT_FALSE(insertableWord(bad)) << bad;
    }
}

TEST(Completion, ScriptsCallTheRequestAndHonourNoDescriptions) {
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
        const std::string with = completionScript(shell, "tavrin-ctl", true);
        const std::string without = completionScript(shell, "tavrin-ctl", false);
        EXPECT_NE(with.find("tavrin-ctl"), std::string::npos) << shell;
        // The last entry has no closing at sign, so it catches any placeholder that begins this
        // way.
        for (const char* placeholder : {"@PROG@", "@FUNC@", "@REQUEST"}) {
            EXPECT_EQ(with.find(placeholder), std::string::npos) << shell << " " << placeholder;
        }
        EXPECT_NE(without.find("__completeNoDesc"), std::string::npos) << shell;
        // The trailing space matters: "__complete" alone would also be found inside
        // "__completeNoDesc".
        if (std::string_view(shell) != "bash") {
            EXPECT_NE(with.find("__complete "), std::string::npos) << shell;
        }
    }
    // An unknown shell gives an empty script, not an error.
    EXPECT_EQ(completionScript("tcsh", "tavrin-ctl", true), "");
}

// Where a flag or an argument names a directory, the shell is told to offer
// directories only; a file argument gets the shell's file names. The
// scripts' directory case is there only for a tree that needs it.
TEST(Completion, DirectoriesWhereAFlagOrArgumentNamesOne) {
    Tree t;
    // Has to come before the commands are added below, since the answer depends on the whole tree.
    EXPECT_FALSE(completesDirectories(*t.root)) << "no directory in the tree yet";
    auto& run = t.leaf(*t.root, "run JOBS", "Run a file", ArgsRule::exact(1));
    run.argPaths = PathKind::File;
    run.addStringFlag("dir", "", "Run directory")->takesDirectory = true;
    auto& status = t.leaf(*t.root, "status DIR", "Counts", ArgsRule::exact(1));
    status.argPaths = PathKind::Directory;
    EXPECT_TRUE(completesDirectories(*t.root));
    struct Case {
        Words words;
        std::string out;
        std::string directive;
    };
    // A flag waiting for its value decides before the arguments do: after "jobs.jsonl" the
    // argument is filled, yet "--dir" still asks for directories. The partial word does not change
    // the directive, as "jo" shows.
    const Case cases[] = {
        {{"run", ""}, ":8\n", "Files"},
        {{"run", "jo"}, ":8\n", "Files"},
        {{"run", "--dir", ""}, ":16\n", "Directories"},
        {{"run", "jobs.jsonl", "--dir", "o"}, ":16\n", "Directories"},
        {{"run", "jobs.jsonl", ""}, ":4\n", "NoFiles"},  // its one argument is typed
        {{"status", ""}, ":16\n", "Directories"},
        {{"status", "out", ""}, ":4\n", "NoFiles"},
    };
    for (const auto& c : cases) {
        const auto [out, err] = t.ask("__complete", c.words);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.words);
        EXPECT_EQ(err, "Completion ended with directive: " + c.directive + "\n");
    }
    for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
        const std::string plain = completionScript(shell, "tool", true);
        const std::string withDirectories = completionScript(shell, "tool", true, true);
        // 16 is the directive for directories in the table above. This is a plain text search, so
        // the number must not appear anywhere in a script made without directory support.
        EXPECT_EQ(plain.find("16"), std::string::npos) << shell;
        EXPECT_NE(withDirectories.find("16"), std::string::npos) << shell;
        EXPECT_EQ(withDirectories.find("@DIRECTORIES@"), std::string::npos) << shell;
    }
}

}  // namespace
}  // namespace tavrin::cli

namespace tavrin::cmd {
namespace {

TEST(ResourceCandidates, ReadsIdsAndNamesFromListAnswers) {
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // Numeric IDs become text, and "ID" and "Name" are read like their lower-case forms. The list
    // may be the whole answer or sit under "data" or "items". Elements that are not objects, or
    // have no ID, are skipped one by one, whereas a name of the wrong type leaves no candidates.
    const Case cases[] = {
        {R"([{"id":7,"name":"a100-box"},{"ID":"r-2","Name":"b"},{"name":"no id"}])",
         {{"7", "a100-box"}, {"r-2", "b"}}},
        {R"({"data":[{"id":1}],"next":null})", {{"1", ""}}},
        {R"({"count":2,"items":[{"id":3,"name":"x"}]})", {{"3", "x"}}},
        {R"([1,"two",{"id":4}])", {{"4", ""}}},
        {R"([{"id":{"nested":1}}])", {}},
        {R"([{"id":5,"name":6}])", {}},
        {"not json", {}},
        {"", {}},
        {"null", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& candidate : readCandidates(c.body)) {
            got.emplace_back(candidate.value, candidate.description);
        }
        EXPECT_EQ(got, c.want) << c.body;
    }
}

}  // namespace
}  // namespace tavrin::cmd

namespace tavrin::cmd {
namespace {

// Which entries of a list each kind offers, how they are described, and in
// what order.
TEST(ResourceCandidates, ChosenByKind) {
    using enum ArgKind;
    using Want = std::vector<std::pair<std::string, std::string>>;
    const std::string rentals =
        R"([{"id":1,"name":"a","status":"running"},{"id":2,"name":"b","status":"terminated"},)"
        R"({"id":3,"name":"c","status":"terminating"},{"id":4,"name":"d"},{"id":5,"status":"stopped"}])";
    const std::string services =
        R"([{"id":1,"name":"docs","kind":"ai_documents"},{"id":2,"name":"llm","kind":"inference"},)"
        R"({"id":3,"name":"plain"}])";
    const std::string models =
        R"([{"id":"t","kind":"text","description":"Text"},)"
        R"({"id":"w","kind":"transcription","description":"Speech"},)"
        R"({"id":"gone","kind":"transcription","description":"Off","available":false},)"
        R"({"id":"n","name":"named","kind":"transcription"}])";
    const std::string projects =
        R"([{"id":1,"name":"p","status":"active"},{"id":2,"name":"q","status":"archived"}])";
    // The body is a reference to one of the strings above, so those must outlive the table.
    struct Case {
        ArgKind kind;
        const std::string& body;
        Want want;
    };
    // A terminated rental is left out but a terminating one stays. A service without a kind is
    // still offered as a document service, and a model marked unavailable is not offered. Text
    // after a comma is the status, which a project shows when archived but not when active; a
    // model without a description falls back to its name. The order of the list is kept.
    const Case cases[] = {
        {Rental,
         rentals,
         {{"1", "a, running"}, {"3", "c, terminating"}, {"4", "d"}, {"5", "stopped"}}},
        {DocumentService, services, {{"1", "docs"}, {"3", "plain"}}},
        {Service, services, {{"1", "docs"}, {"2", "llm"}, {"3", "plain"}}},
        {TranscriptionModel, models, {{"w", "Speech"}, {"n", "named"}}},
        {Project, projects, {{"1", "p"}, {"2", "q, archived"}}},
        {Account, projects, {{"1", "p"}, {"2", "q"}}},
        {Text, rentals, {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", ""}}},
    };
    for (const auto& c : cases) {
        Want got;
        for (const auto& candidate : chooseCandidates(c.kind, readListed(c.body))) {
            got.emplace_back(candidate.value, candidate.description);
        }
        EXPECT_EQ(got, c.want) << static_cast<int>(c.kind) << " " << c.body;
    }
}

// Members that only refine the choice do not cost the list when they hold
// something unexpected; the ID and the name keep their strict types.
TEST(ResourceCandidates, RefiningMembersOfAnotherTypeAreIgnored) {
    // The object under "status" is passed over and "state" supplies the value. The string "no" is
    // not a boolean, so the entry stays available.
    const auto entries = readListed(
        R"([{"id":1,"kind":7,"status":{"x":1},"state":"running","description":null,"available":"no"}])");
    // Stops the test here on failure, because the lines below index the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "");
    EXPECT_EQ(entries[0].status, "running");
    EXPECT_EQ(entries[0].description, "");
    EXPECT_TRUE(entries[0].available);
    EXPECT_TRUE(readListed(R"([{"id":1,"name":["x"]}])").empty());
}

}  // namespace
}  // namespace tavrin::cmd
