// The manual pages as man shows them, and every example on them run as
// written: through the shell it is written for, from the files the page
// shows, against the built programs. Examples that reach the service run
// against a sandbox of the page's own; the others run with the service
// address pointing nowhere, so one that does reach out fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "json.hpp"
#include "sandbox_process.hpp"
#include "scratch.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using sandbox::json::Value;

// One root for each program, each holding examples.json and man/man1. The macro and the literal
// after it are joined into one string at compile time.
const char* const kShareDirs[] = {TAVRIN_BUILD_DIR "/share", TAVRIN_BUILD_DIR "/share-batch"};

// An empty text marks a file that the page names without printing it; SlowRunAsWritten then writes
// silentWav() in its place.
struct ExampleFile {
    std::string name;
    std::string text;
};

// One command line with what it needs and what it must return: `service` decides whether it gets
// the sandbox's address and key, `status` is the expected exit status, and `shell` is a short name
// that shellProgram() turns into a path.
struct Example {
    std::string line;
    bool service = false;
    int status = 0;
    std::string shell;
    std::vector<ExampleFile> files;
};

struct Page {
    std::string name;
    std::vector<Example> examples;
};

// A failing page is named by its page.
void PrintTo(const Page& page, std::ostream* os) { *os << page.name; }

// A file that cannot be opened gives an empty string, the same as an empty file, so callers have
// to judge by the content.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing member and one that is not a string both come back empty.
std::string textOf(const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m != nullptr && m->string() ? std::string(*m->string()) : std::string();
}

// Every page of both programs with its examples, as the generator wrote
// them beside the pages.
std::vector<Page> loadPages() {
    std::vector<Page> pages;
    for (const char* dir : kShareDirs) {
        const auto parsed = sandbox::json::parse(readFile(std::string(dir) + "/examples.json"));
        // A listing that is absent or malformed is passed over here, because this runs while the
        // tests are being registered, outside any test that could fail. Its pages then show up as
        // having no examples in the rendering test.
        if (!parsed || !parsed->isArray()) {
            continue;
        }
        for (const Value& entry : parsed->items()) {
            Page page{textOf(entry, "page"), {}};
            for (const Value& e : entry.find("examples")->items()) {
                // A status that is not an integer becomes -1, which lies outside the 0 to 255 a
                // shell can exit with.
                Example example{textOf(e, "line"), e.find("service")->boolean().value_or(false),
                                static_cast<int>(e.find("status")->integer().value_or(-1)),
                                textOf(e, "shell"), {}};
                for (const Value& f : e.find("files")->items()) {
                    example.files.push_back({textOf(f, "name"), textOf(f, "text")});
                }
                page.examples.push_back(std::move(example));
            }
            pages.push_back(std::move(page));
        }
    }
    return pages;
}

// A directory iterator promises no order, so the paths of both programs are sorted together to
// keep failures in the same order from run to run.
std::vector<std::string> pageFiles() {
    std::vector<std::string> files;
    for (const char* dir : kShareDirs) {
        for (const auto& entry : fs::directory_iterator(std::string(dir) + "/man/man1")) {
            files.push_back(entry.path().string());
        }
    }
    std::ranges::sort(files);
    return files;
}

struct Rendered {
    int status;
    std::string out;
    std::string err;
};

// The environment is fixed so that the result does not depend on who runs the test: no personal
// man settings, UTF-8 output, and 100 columns whatever the terminal. The width matters because
// SayWhatTheyMust looks for whole phrases, which a different line break would split.
Rendered render(const std::string& file) {
    const auto r = runProcess("/usr/bin/man", {"--warnings=all", "-l", file},
                              {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LC_ALL=C.UTF-8",
                               "MANWIDTH=100"});
    return {r.status, r.out, r.err};
}

// A second of silence as 16-bit mono WAV at 16 kHz: a recording the page
// names but does not print.
std::string silentWav() {
    // Writes the lowest byte first, as WAV wants it: le(16000, 4) is 0x3e80 and gives 80 3e 00 00.
    auto le = [](std::uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return s;
    };
    // 16,000 samples of 2 bytes each make one second.
    const std::uint32_t data = 32000;
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
    // data header make 36, plus the samples, 32,036 in all. The format fields are PCM (1), one
    // channel, 16,000 samples and 32,000 bytes a second, 2 bytes a frame and 16 bits a sample.
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) +
           std::string(data, '\0');
}

bool manAvailable() { return fs::exists("/usr/bin/man"); }

TEST(ManualPages, SlowEveryPageRendersWithoutWarningsAndHasExamples) {
    if (!manAvailable()) {
        GTEST_SKIP() << "man is not installed (man-db, groff-base); scripts/install-deps.sh "
                        "installs them";
    }
    const auto files = pageFiles();
    // Guards the loops below, which would pass without checking anything if the directories were
    // empty.
    ASSERT_GT(files.size(), 50u);
    for (const std::string& file : files) {
        const Rendered r = render(file);
        EXPECT_EQ(r.status, 0) << file << "\n" << r.err;
        // Formatter warnings arrive on standard error and need not change the exit status, so both
        // are checked.
        EXPECT_EQ(r.err, "") << file;
        // The newlines on both sides accept only a heading alone on its line at the left margin,
        // not the word within a text.
        EXPECT_NE(r.out.find("\nEXAMPLES\n"), std::string::npos) << file;
    }
    std::map<std::string, std::size_t> examples;
    for (const Page& page : loadPages()) {
        examples[page.name] = page.examples.size();
    }
    for (const std::string& file : files) {
        const std::string name = fs::path(file).stem().string();
        // Indexing the map adds a zero for a page that no listing names, so a page left out fails
        // just like one with an empty list. The stem drops the section: tavrin-ctl-gpu-action.1 is
        // looked up as tavrin-ctl-gpu-action.
        EXPECT_GT(examples[name], 0u) << name << " has no examples listed for the tests";
    }
}

// What a page must say, by page.
struct Expectation {
    // The file name without its ".1" ending.
    const char* page;
    // Searched for literally in the rendered text, so a piece has to fit on one output line at the
    // width render() sets.
    std::vector<const char*> pieces;
};

// A page may have more than one entry, as tavrin-ctl-gpu-provision does; each entry is then
// rendered and checked by itself.
const Expectation kExpectations[] = {
    {"tavrin-ctl",
     {"ENVIRONMENT", "TAVRIN_API_KEY", "TAVRIN_TOKEN", "TAVRIN_API_URL", "TAVRIN_ACCOUNT_ID",
      "TAVRIN_OUTPUT", "TAVRIN_DEBUG", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
      "HOME", "USERPROFILE", "FILES", "~/.tavrin-ctl.yaml", "0600", "EXIT STATUS",
      "GETTING STARTED", "auth login --token-stdin < key.txt", "tavrin-batch(1)",
      "tavrin-sandbox(1)"}},
    {"tavrin-ctl-gpu-action", {"ARGUMENTS", "start", "stop", "restart", "terminate"}},
    {"tavrin-ctl-account-current",
     {"tavrin-ctl-account-current - Print the account ID requests act in"}},
    {"tavrin-ctl-account-use", {"tavrin-ctl-account-use - Choose the account later requests"}},
    {"tavrin-ctl-auth-logout", {"tavrin-ctl-auth-logout - Remove the saved API key"}},
    {"tavrin-ctl-account",
     {"current", "Print the account ID requests act in", "Choose the account later requests"}},
    {"tavrin-ctl-gpu-provision",
     {"rental.json:", "\"offering_id\": \"s16-1x\"", "\"ssh_key_ids\": [1]"}},
    {"tavrin-ctl-requests-submit", {"model_id", "max_output_tokens", "\"image\": {\"width\""}},
    {"tavrin-ctl-completion", {"LOADING THE SCRIPT", "bash-completion", "fpath"}},
    {"tavrin-ctl-completion-fish", {"tavrin-ctl completion fish | source"}},
    {"tavrin-sandbox",
     {"--operation-seconds", "SCENARIOS", "SSL_CERT_FILE", "tavrin-ctl(1)",
      "export TAVRIN_API_URL=https://127.0.0.1:8443", "tavrin-sandbox --operation-seconds 20..40",
      "rule 1: POST /api/v1/managed_requests, now to 30s"}},
    {"tavrin-ctl-gpu-connect", {"jq -r"}},
    {"tavrin-ctl-gpu-provision", {"for try in $(seq 150); do"}},
    {"tavrin-batch", {"EXIT STATUS", "DIR/journal.jsonl", "DIR/results.jsonl", "tavrin-ctl(1)"}},
};

TEST(ManualPages, SayWhatTheyMust) {
    if (!manAvailable()) {
        GTEST_SKIP() << "man is not installed (man-db, groff-base)";
    }
    for (const Expectation& expected : kExpectations) {
        std::string file;
        // The table does not say which program a page belongs to, so both roots are tried.
        for (const char* dir : kShareDirs) {
            const std::string candidate =
                std::string(dir) + "/man/man1/" + expected.page + ".1";
            if (fs::exists(candidate)) file = candidate;
        }
        ASSERT_FALSE(file.empty()) << expected.page;
        const std::string out = render(file).out;
        for (const char* piece : expected.pieces) {
            EXPECT_NE(out.find(piece), std::string::npos) << expected.page << ": " << piece;
        }
    }
}

// The shell an example is written for.
std::string shellProgram(const std::string& shell) {
    // An empty result means a name not known here, which fails the test. A known shell that is not
    // installed still gets its path, and the caller skips its examples.
    if (shell == "sh") return "/bin/sh";
    if (shell == "bash") return "/bin/bash";
    if (shell == "zsh") return "/usr/bin/zsh";
    if (shell == "fish") return "/usr/bin/fish";
    return "";
}

// One test for each page. The fixture is built anew for each, so pages share no sandbox, home or
// working directory, and what one page's examples change cannot reach another's.
class ManualExamples : public ::testing::TestWithParam<Page> {
  protected:
    // What every example assumes besides a new account: key.txt holding
    // the key, SSH key 1, rental 7001 running, image request 1001
    // succeeded and document 501 in document service 301.
    void prepareWorld() {
        work.write("key.txt", box->apiKey() + "\n");
        // The input files of the preparation live in a directory of their own, removed when this
        // function ends, so an example cannot come to rely on a file its page does not show.
        const TempDir setup;
        setup.write("key.json",
                    R"({"name": "laptop", "public_key": "ssh-ed25519 )"
                    R"(AAAAC3NzaC1lZDI1NTE5AAAAIFK7pzFFnkyXdWKZRl2pCfy6jW882eDmp6uMWTcX1ZoP )"
                    R"(alice@laptop"})");
        setup.write("rental.json",
                    R"({"offering_id": "s16-1x", "template_id": "minimal", "ssh_key_ids": [1]})");
        setup.write("image.json", R"({"model_id": "image-square", "input": "a lighthouse"})");
        setup.write("handbook.txt",
                    "New staff get 25 vacation days a year.\n"
                    "Vacation requests are approved by the team lead.\n");
        // Examples name these IDs literally, so the steps check that the sandbox hands out exactly
        // them. The comma after an ID keeps a longer number from matching: "\"id\":1," is not
        // found in "\"id\":1001,". The order counts too: the rental uses SSH key 1, and the wait
        // needs the request submitted before it.
        const std::vector<std::pair<std::vector<std::string>, const char*>> steps = {
            {{"ssh_keys", "create", "--body-file", "key.json"}, "\"id\":1,"},
            {{"gpu", "provision", "--body-file", "rental.json"}, "\"id\":7001,"},
            {{"requests", "submit", "--body-file", "image.json", "--idempotency-key",
              "prepared-image-0001"},
             "\"id\":1001,"},
            {{"requests", "wait", "1001"}, "\"state\":\"succeeded\""},
            {{"docs", "upload", "301", "--file", "handbook.txt"}, "\"id\":501,"},
        };
        for (const auto& [args, expected] : steps) {
            const ToolResult r = runTool(args, serviceEnvironment(), {}, setup.path());
            // A failed assertion leaves only this function; the caller has to look at
            // HasFatalFailure() to stop as well.
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_NE(r.out.find(expected), std::string::npos) << r.out;
        }
        // Provisioning does not answer with a running rental, and reading it is what moves it on,
        // so it is read up to five times.
        for (int read = 0; read < 5; ++read) {
            const ToolResult r = runTool({"gpu", "show", "7001"}, serviceEnvironment());
            if (r.out.find("\"status\":\"running\"") != std::string::npos) return;
        }
        FAIL() << "rental 7001 never ran";
    }

    EnvVars serviceEnvironment() const {
        return {{"SSL_CERT_FILE", box->caFile()}, {"HOME", home.path()},
                {"TAVRIN_API_URL", box->url()}, {"TAVRIN_API_KEY", box->apiKey()}};
    }

    // With the build directory first on PATH, a page's plain program name runs the built program.
    // The home is the one the preparation used, and `box` is touched only for examples that need
    // the service.
    std::vector<std::string> environment(const Example& example) const {
        std::vector<std::string> env = {"PATH=" TAVRIN_BUILD_DIR ":/usr/bin:/bin",
                                        "HOME=" + home.path(), "LC_ALL=C.UTF-8"};
        if (example.service) {
            env.push_back("SSL_CERT_FILE=" + box->caFile());
            env.push_back("TAVRIN_API_URL=" + box->url());
            env.push_back("TAVRIN_API_KEY=" + box->apiKey());
        } else {
            // Nothing listens there: an example said to need no service
            // fails if it asks one.
            env.push_back("TAVRIN_API_URL=https://127.0.0.1:9");
        }
        return env;
    }

    // Stays null on a page where no example needs the service.
    std::unique_ptr<SandboxProcess> box;
    TempDir home;
    TempDir work;
};

TEST_P(ManualExamples, SlowRunAsWritten) {
    const Page& page = GetParam();
    ASSERT_FALSE(page.examples.empty());
    // One example that needs the service is enough to start the sandbox, which then serves the
    // whole page.
    if (std::ranges::any_of(page.examples, [](const Example& e) { return e.service; })) {
        if (!SandboxProcess::available()) {
            GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
        }
        auto started = SandboxProcess::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        box = std::move(*started);
        prepareWorld();
        if (HasFatalFailure()) return;
    }
    std::vector<std::string> missing;
    // Examples run in page order in one working directory, with one home and one sandbox, so a
    // later one can build on what an earlier one left behind.
    for (const Example& example : page.examples) {
        const std::string shell = shellProgram(example.shell);
        ASSERT_FALSE(shell.empty()) << "unknown shell " << example.shell;
        // A shell that is not installed holds back only its own examples; the others still run,
        // and the skip is reported after the loop.
        if (!fs::exists(shell)) {
            missing.push_back(shell);
            continue;
        }
        for (const ExampleFile& file : example.files) {
            work.write(file.name, file.text.empty() ? silentWav() : file.text);
        }
        const ToolResult r =
            runProcess(shell, {"-c", example.line}, environment(example), {}, work.path());
        // Not fatal, so one broken example does not hide the results of those after it.
        EXPECT_EQ(r.status, example.status)
            << page.name << ": " << example.line << "\nout: " << r.out << "\nerr: " << r.err;
    }
    if (!missing.empty()) {
        // Marks the test as skipped only if nothing failed before: a failed example still counts
        // as a failure.
        GTEST_SKIP() << "not installed, so their examples did not run: " << missing.front()
                     << "; scripts/install-deps.sh installs the shells";
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualExamples, ::testing::ValuesIn(loadPages()),
                         [](const ::testing::TestParamInfo<Page>& page) {
                             std::string name = page.param.name;
                             // Test names may not hold a hyphen, so tavrin-ctl-gpu-action becomes
                             // tavrin_ctl_gpu_action.
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });
// If no listing could be loaded there are no parameters, and GoogleTest would report the suite
// itself as a failure without this.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ManualExamples);

}  // namespace
}  // namespace tavrin::test
