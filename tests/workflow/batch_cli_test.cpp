// What tavrin-batch and tavrin-sandbox show around a run: errors said once
// with the usage only for a usage mistake, the version as tavrin-ctl prints
// it, and completion of jobs files and run directories in the real shells.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "process_runner.hpp"
#include "scratch.hpp"
#include "shell_completion.hpp"

namespace tavrin::test {
namespace {

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size())) {
        ++n;
    }
    return n;
}

class BatchCli : public ::testing::Test {
  protected:
    ToolResult batch(const std::vector<std::string>& args) {
        return runProcess(TAVRIN_BATCH, args, {"HOME=" + home.path()}, {}, work.path());
    }

    TempDir home;
    TempDir work;
};

// A run-time failure is one "Error: ..." line; a usage mistake is said once
// too, with the usage after it. Nothing is sent: no service is configured.
TEST_F(BatchCli, ErrorsAreSaidOnceWithTheUsageOnlyForUsageMistakes) {
    work.write("jobs.jsonl", "{\"model_id\":\"text-small\",\"input\":\"hi\"}\n");
    std::filesystem::create_directory(work.file("empty"));
    struct Case {
        std::vector<std::string> args;
        std::string message;  // in the one Error line
        bool usage;
    };
    const std::vector<Case> cases = {
        {{"status", "nope"}, "nope", false},
        {{"status", "empty"}, "empty", false},
        {{"run", "missing.jsonl", "--dir", "out"}, "missing.jsonl", false},
        {{"run", "jobs.jsonl", "--dir", "out", "--parallel", "0"},
         "invalid argument \"0\" for \"--parallel\" flag: must be a whole number from 1 to 64",
         true},
        {{"run", "jobs.jsonl"}, "provide --dir", true},
        {{"status"}, "accepts 1 arg(s), received 0", true},
        {{"nosuch"}, "unknown command \"nosuch\" for \"tavrin-batch\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolResult r = batch(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(r.err.starts_with("Error: ")) << r.err;
        const std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_NE(first.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, first.substr(7)), 1u) << "said once:\n" << r.err;
        EXPECT_EQ(count(r.err, "Error: "), 1u) << r.err;
        if (c.usage) {
            EXPECT_NE(r.err.find("\nUsage:\n  tavrin-batch "), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(work.file("out")));
}

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr),
              1);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += "0123456789abcdef"[digest[i] >> 4];
        hex += "0123456789abcdef"[digest[i] & 0x0F];
    }
    return hex;
}

// A journal naming a line its run lacks is refused as damaged by a resumed
// run and by status, and nothing is sized by the number a record names: both
// run in an address space of 256 MiB, where a table of a billion lines would
// not fit. (The sanitized build maps more than that for its own shadow, so it
// runs them without the limit.)
TEST_F(BatchCli, AJournalNamingALineTheRunLacksIsRefusedInLittleMemory) {
    const std::string jobs = "{\"model_id\":\"text-small\",\"input\":\"hi\"}\n";
    work.write("jobs.jsonl", jobs);
    const auto limited = [this](std::vector<std::string> args) {
#ifdef __SANITIZE_ADDRESS__
        const std::string limit = "exec \"$0\" \"$@\"";
#else
        const std::string limit = "ulimit -v 262144 && exec \"$0\" \"$@\"";
#endif
        args.insert(args.begin(), {"-c", limit, TAVRIN_BATCH});
        return runProcess("/bin/sh", args, {"HOME=" + home.path()}, {}, work.path());
    };
    const std::string header = "{\"run\":\"00112233445566778899aabbccddeeff\",\"jobs_sha256\":\"" +
                               sha256Hex(jobs) + "\",\"lines\":1}\n";
    const std::string journal =
        header + "{\"line\":1,\"key\":\"tb-1\"}\n{\"line\":100000000,\"key\":\"tb-2\"}\n";
    std::filesystem::create_directory(work.file("out"));
    std::filesystem::permissions(work.file("out"), std::filesystem::perms::owner_all);
    work.write("out/journal.jsonl", journal);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"run", "jobs.jsonl", "--dir", "out"},
         "the journal is damaged at record 3: line 100000000 is not a line of the jobs file"},
        {{"status", "out"},
         "the journal is damaged at record 3: it names more lines than the run's 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ToolResult r = limited(c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + c.message + "\n");
        EXPECT_EQ(work.read("out/journal.jsonl"), journal) << "the journal is left as it was";
    }
    // A run record that claims a billion lines holds only the lines named.
    work.write("out/journal.jsonl",
               "{\"run\":\"00112233445566778899aabbccddeeff\",\"jobs_sha256\":\"ab\","
               "\"lines\":1000000000}\n{\"line\":1000000000,\"state\":\"succeeded\",\"id\":7,"
               "\"error\":null}\n");
    const ToolResult counted = limited({"status", "out"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out,
              "{\"lines\":1000000000,\"pending\":999999999,\"running\":0,\"succeeded\":1,"
              "\"failed\":0,\"rejected\":0,\"complete\":false}\n");
}

// Three lines, as tavrin-ctl version writes them: one script reads all three.
TEST_F(BatchCli, VersionInTheFormOfTavrinCtlVersion) {
    const ToolResult tool = runProcess(TAVRIN_BINARY, {"version"}, {"HOME=" + home.path()});
    ASSERT_EQ(tool.status, 0) << tool.err;
    const std::regex form(
        "(tavrin-[a-z]+) version ([0-9][^\n]*)\ncommit: [0-9a-f]{40}\n"
        "build date: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n");
    ASSERT_TRUE(std::regex_match(tool.out, form)) << tool.out;
    const std::string build = tool.out.substr(tool.out.find(" version "));
    const std::vector<std::pair<std::string, ToolResult>> others = {
        {"tavrin-batch", batch({"version"})},
        {"tavrin-sandbox", runProcess(TAVRIN_SANDBOX, {"--version"}, {})},
    };
    for (const auto& [program, r] : others) {
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        EXPECT_EQ(r.err, "") << program;
        EXPECT_EQ(r.out, program + build) << program;
    }
}

// The shell queries of the e2e suite, asked of tavrin-batch's script.
Shell batchShell(const Shell& shell) {
    Shell batch = shell;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"_tavrin_ctl", "_tavrin_batch"},
          {"tavrin-ctl", "tavrin-batch"}}) {
        for (std::size_t at = batch.query.find(from); at != std::string::npos;
             at = batch.query.find(from, at + to.size())) {
            batch.query.replace(at, from.size(), to);
        }
    }
    if (shell.name == "zsh") {
        // The directory directive hands the word to zsh's _files -/.
        batch.query.insert(batch.query.rfind("true"),
                           "(( REPLY & 16 )) && print -r -- \"<_files -/>\"\n");
    }
    return batch;
}

class BatchCompletion : public ::testing::TestWithParam<Shell> {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(GetParam().program)) {
            GTEST_SKIP() << GetParam().name << " is not installed (" << GetParam().program
                         << "); scripts/install-deps.sh installs it";
        }
        const ToolResult script =
            runProcess(TAVRIN_BATCH, {"completion", GetParam().name}, {"HOME=" + home.path()});
        ASSERT_EQ(script.status, 0) << script.err;
        scriptPath = home.write("script", script.out);
        // A jobs file, a plain file and two directories to tell apart.
        work.write("jobs.jsonl", "{}\n");
        work.write("notes.txt", "");
        std::filesystem::create_directory(work.file("run1"));
        std::filesystem::create_directory(work.file("run2"));
    }

    std::vector<std::string> offered(const std::vector<std::string>& words) {
        const std::string bin = std::filesystem::path(TAVRIN_BATCH).parent_path().string();
        const EnvVars env = {{"SCRIPT", scriptPath},
                             {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                             {"HOME", home.path()},
                             {"XDG_CONFIG_HOME", home.path()},
                             {"XDG_DATA_HOME", home.path()}};
        const ToolResult r = askShell(batchShell(GetParam()), words, env, work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = answerLines(r.out);
        std::ranges::sort(lines);
        return lines;
    }

    // The directories as the shell offers them.
    std::vector<std::string> directories(const std::vector<std::string>& names) const {
        std::vector<std::string> out;
        for (const std::string& name : names) {
            if (GetParam().name == "fish") {
                out.push_back(name + "/\tDirectory");
            } else {
                out.push_back(name);
            }
        }
        if (GetParam().name == "zsh") {
            return {"<_files -/>"};
        }
        return out;
    }

    TempDir home;
    TempDir work;
    std::string scriptPath;
};

TEST_P(BatchCompletion, JobsFilesForRunDirectoriesForDirAndStatus) {
    const bool zsh = GetParam().name == "zsh";
    EXPECT_EQ(offered({"run", "jo"}), std::vector<std::string>{zsh ? "<_files>" : "jobs.jsonl"});
    EXPECT_EQ(offered({"run", "no"}), std::vector<std::string>{zsh ? "<_files>" : "notes.txt"});
    EXPECT_EQ(offered({"run", "jobs.jsonl", "--dir", ""}), directories({"run1", "run2"}));
    EXPECT_EQ(offered({"run", "--dir", "run"}), directories({"run1", "run2"}));
    EXPECT_EQ(offered({"status", ""}), directories({"run1", "run2"}));
    EXPECT_EQ(offered({"status", "run2"}), directories({"run2"}));
    // Not a plain file, not even one whose name is typed.
    EXPECT_EQ(offered({"status", "no"}), zsh ? directories({}) : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Shells, BatchCompletion, ::testing::ValuesIn(kShells),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace tavrin::test
