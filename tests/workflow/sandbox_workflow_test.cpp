// Whole sessions of the built tool against the built sandbox.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox_fixture.hpp"

namespace tavrin::test {
namespace {

// One second of a square wave as 8 kHz mono 16-bit WAV.
std::string greetingWav() {
    // Low byte first, as WAV wants its numbers: 8000 is 0x1F40, so two bytes of it go out as 40
    // 1F. Bits above the asked-for width are dropped.
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const std::uint32_t samples = 8000;
    std::string wav = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's header make 36, then 16000 bytes of samples, so 16036 in all.
    le(wav, 36 + samples * 2, 4);
    wav += "WAVEfmt ";
    // The format chunk's body in its fixed order: 16 bytes long, PCM, one channel, 8000 samples a
    // second, 16000 bytes a second, 2 bytes a frame, 16 bits a sample. A change of rate or width
    // must be carried into the byte rate and the frame size too.
    le(wav, 16, 4);
    le(wav, 1, 2);
    le(wav, 1, 2);
    le(wav, 8000, 4);
    le(wav, 16000, 4);
    le(wav, 2, 2);
    le(wav, 16, 2);
    wav += "data";
    le(wav, samples * 2, 4);
    // Nine samples high, then nine low, so a period is 18 samples, about 444 Hz. 63536 is 65536 -
    // 2000, which is -2000 as a signed 16-bit sample.
    for (std::uint32_t i = 0; i < samples; ++i) le(wav, (i / 9) % 2 == 0 ? 2000 : 63536, 2);
    return wav;
}

// Ledger entries that point at one record.
std::vector<Value> entriesFor(const Value& ledger, std::string_view type, std::int64_t refId) {
    // Type and id must both match, as a gpu_instance and a managed_request may carry the same
    // number. Matches stay in the ledger's order, and the refund tests lean on that when they take
    // entry 0 as the charge and entry 1 as the refund.
    std::vector<Value> out;
    for (const Value& e : ledger.items()) {
        if (text(member(e, "reference"), "type") == type &&
            number(member(e, "reference"), "id") == refId) {
            out.push_back(e);
        }
    }
    return out;
}

// What the sandbox prints from its comment for a person on: the lines to
// paste.
std::string pasteLines(const std::string& startText) {
    // The search needs the newline before "# ", and the + 1 then drops it, so the result begins at
    // the comment itself. Without such a comment the result is empty, which the caller's check for
    // the export line catches.
    const std::size_t at = startText.find("\n# ");
    return at == std::string::npos ? std::string() : startText.substr(at + 1);
}

// Its start-up lines pasted into a real shell, with tavrin-ctl on the PATH
// and nothing of the caller's settings: they trust its authority, log in
// with its key and send the shell's later commands to it. The directory
// holds a space and a quote, so the CA's path must be quoted to survive.
TEST(SandboxStartLines, PastedIntoAShellReachIt) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    // Declared before the sandbox, so it is destroyed after it and the directory handle outlives
    // the process that uses the directory.
    const TempDir scratch;
    const std::string dir = scratch.path() + "/it's a dir";
    auto started = SandboxProcess::start({"--dir", dir});
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto& box = *started;
    const std::string lines = pasteLines(box->startText());
    // Checked before the shell runs, so that missing paste lines are reported with the start-up
    // text and not as an odd failure of bash.
    ASSERT_NE(lines.find("export SSL_CERT_FILE="), std::string::npos) << box->startText();

    // A fresh home, so the configuration file read at the end can only have come from this shell's
    // own login.
    const TempDir home;
    // The two flags keep bash from reading start-up files. The commands are appended straight to
    // the pasted text, so that text has to end in a newline. Joined by &&, they give status 0 only
    // if both the login state and the listing are good.
    const ToolResult r = runProcess(
        "/bin/bash",
        {"--norc", "--noprofile", "-c",
         lines + "tavrin-ctl auth status && tavrin-ctl gpu offerings"},
        {"PATH=" TAVRIN_BUILD_DIR ":/usr/bin:/bin", "HOME=" + home.path(), "LC_ALL=C.UTF-8"});
    ASSERT_EQ(r.status, 0) << lines << r.err;
    EXPECT_NE(r.out.find("API key verified and saved"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"id\":4101"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("s16-1x"), std::string::npos) << r.out;
    EXPECT_NE(home.read(".tavrin-ctl.yaml").find(box->apiKey()), std::string::npos);
}

// With a scenario, each rule is said with its window in seconds from the
// moment the sandbox listens, so a storm at start is not missed.
TEST(SandboxStartLines, ScenarioRulesWithTheirWindowsFromNow) {
    if (!SandboxProcess::available()) {
        GTEST_SKIP() << "tavrin-sandbox was not built at " << TAVRIN_SANDBOX;
    }
    const std::string file = TAVRIN_SOURCE_DIR "/sandbox/scenarios/rate-limit-storm.yaml";
    auto started = SandboxProcess::start({"--scenario", file});
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string& text = (*started)->startText();
    // The leading and closing newlines pin the match to a whole line, so the same words inside a
    // longer line would not pass.
    EXPECT_NE(text.find("\nscenario: " + file + " (windows in seconds from now)\n"),
              std::string::npos)
        << text;
    // The window's end is counted from the rules' start, a moment before
    // the lines are printed: 30 seconds, or a tenth or two less.
    const std::string first = "\nrule 1: POST /api/v1/managed_requests, now to ";
    const std::size_t at = text.find(first);
    ASSERT_NE(at, std::string::npos) << text;
    // std::stod reads the number and stops at the first character that cannot belong to it, so
    // "29.9s: every" gives 29.9. If no number follows the prefix it throws, and the test fails
    // there.
    const double end = std::stod(text.substr(at + first.size()));
    EXPECT_GT(end, 28.0) << text;
    EXPECT_LE(end, 30.0) << text;
    EXPECT_NE(text.find("s: every request refused with 429\n", at), std::string::npos) << text;
    // The second opens when the first closes.
    const std::string second = "\nrule 2: POST /api/v1/managed_requests, from ";
    const std::size_t then = text.find(second);
    ASSERT_NE(then, std::string::npos) << text;
    // Both ends are printed as seconds from now, so the two numbers may differ by a tenth. The
    // extra hundredth keeps a difference of exactly 0.1 from failing through binary rounding.
    EXPECT_NEAR(std::stod(text.substr(then + second.size())), end, 0.11) << text;
    EXPECT_NE(text.find("s on: rate limit 2/s, burst 5 (429 beyond)\n", then), std::string::npos)
        << text;
    // The lines to paste come last, after the rules.
    EXPECT_GT(text.find("\nexport SSL_CERT_FILE="), then) << text;
}

// The README's session, step by step, with what each step must show.
TEST_F(SandboxWorkflow, ReadmeWalkthrough) {
    // Log in with the key from standard input; later runs use what it saved.
    ToolResult login = tool({"auth", "login", "--token-stdin", "--api-url", box->url()}, {}, false,
                            box->apiKey() + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out, "API key verified and saved in a private configuration file.\n");
    // Set only after the login has been asserted, because the steps from here on depend on the
    // saved key.
    loggedIn = true;

    const Value accounts = ok({"account", "list"});
    // ASSERT and not EXPECT, because the next line takes the first item and the rest of the
    // session needs its id.
    ASSERT_EQ(accounts.items().size(), 2u);
    const std::string account = id(item(accounts, 0));
    ToolResult use = tool({"account", "use", account});
    ASSERT_EQ(use.status, 0) << use.err;
    EXPECT_EQ(tool({"account", "current"}).out, account + "\n");

    const Value templates = ok({"gpu", "templates"});
    ASSERT_FALSE(templates.items().empty());
    const Value offerings = ok({"gpu", "offerings"});
    ASSERT_FALSE(offerings.items().empty());

    work.write("project.json", R"({"name":"walk-through"})");
    const Value project = ok({"projects", "create", "--body-file", "project.json"});
    EXPECT_EQ(text(project, "status"), "active");

    // The offering and template ids are strings and stand in quotes, while the project id is a
    // number and stands bare. Mixing them up changes the JSON type that the sandbox receives.
    work.write("rental.json", R"({"name":"trainer","offering_id":")" +
                                  text(item(offerings, 0), "id") + R"(","template_id":")" +
                                  text(item(templates, 0), "id") + R"(","project_id":)" +
                                  id(project) + "}");
    const Value rental = ok({"gpu", "provision", "--body-file", "rental.json"});
    EXPECT_EQ(text(rental, "status"), "provisioning");
    EXPECT_TRUE(member(rental, "ip").isNull());

    const ToolResult early = tool({"gpu", "connect", id(rental), "--print"});
    EXPECT_EQ(early.status, 1);
    EXPECT_TRUE(early.err.ends_with("\nrental is not ready for SSH\n")) << early.err;

    // Every look moves the rental one state on; the refused connect above
    // was the first (it saw the rental booting).
    std::vector<std::string> seen;
    Value shown;
    // The bound of five looks makes a rental that does not reach "running" fail at the comparison
    // below and not loop forever. The empty check comes first because back() on an empty vector is
    // undefined.
    while (seen.size() < 5 && (seen.empty() || seen.back() != "running")) {
        shown = ok({"gpu", "show", id(rental)});
        seen.push_back(text(shown, "status"));
    }
    // Traced from creation: provisioning when made, booting at the refused connect, running at the
    // first show, so the loop ends after one pass. Another look added before it would change what
    // later steps see.
    EXPECT_EQ(seen, (std::vector<std::string>{"running"}));

    const ToolResult connect = tool({"gpu", "connect", id(rental), "--print"});
    EXPECT_EQ(connect.status, 0) << connect.err;
    // The command is printed as a JSON array of arguments, with port, user and address taken from
    // the record just shown. The "--" ends the options of ssh, so the address after it cannot be
    // read as one.
    EXPECT_EQ(connect.out, R"(["ssh","-p",")" + std::to_string(number(shown, "ssh_port")) +
                               R"(","-l",")" + text(shown, "ssh_user") + R"(","--",")" +
                               text(shown, "ip") + "\"]\n");

    work.write("image.json",
               R"({"model_id":"image-square","input":"a lighthouse at dusk","project_id":)" +
                   id(project) + "}");
    const Value image = ok({"requests", "submit", "--body-file", "image.json", "--idempotency-key",
                            "walkthrough-image-0001"});
    EXPECT_EQ(text(image, "state"), "queued");
    const Value done = ok({"requests", "wait", id(image), "--timeout", "1m"});
    EXPECT_EQ(text(done, "state"), "succeeded");
    const Value& result = member(done, "result");
    EXPECT_EQ(text(result, "content_type"), "image/png");

    const Value report = ok({"requests", "download", id(image), "--file", "lighthouse.png"});
    const std::string png = work.read("lighthouse.png");
    // The eight-byte PNG signature. It holds no zero byte, so comparing against a plain literal
    // covers all of it.
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    // The hash is taken from the file read back from disk and compared with the one in the
    // finished request, so a cut or altered download shows here even if the signature is intact.
    EXPECT_EQ(sha256Of(png), text(result, "sha256"));
    EXPECT_EQ(number(report, "bytes"), static_cast<std::int64_t>(png.size()));
    EXPECT_EQ(modeOf(work.file("lighthouse.png")), 0600u);

    work.write("greeting.wav", greetingWav());
    const Value audio = ok({"requests", "transcribe", "--file", "greeting.wav", "--idempotency-key",
                            "walkthrough-audio-0001"});
    const Value heard = ok({"requests", "wait", id(audio), "--timeout", "1m"});
    EXPECT_EQ(text(heard, "state"), "succeeded");
    // The length follows from the header written by greetingWav: 8000 samples at 8000 a second are
    // 1.0 seconds. Changing the sample count there breaks this text.
    EXPECT_NE(text(member(heard, "result"), "text").find("greeting.wav (1.0 seconds"),
              std::string::npos)
        << text(member(heard, "result"), "text");

    std::string service;
    const Value services = ok({"services", "list"});
    for (const Value& s : services.items()) {
        // The empty check keeps the first service of this kind if the listing holds several.
        if (text(s, "kind") == "ai_documents" && service.empty()) service = id(s);
    }
    ASSERT_FALSE(service.empty());
    const std::string notes =
        "Project notes.\nTraining runs use the notebook template on the cheapest offering.\n";
    work.write("notes.txt", notes);
    const Value uploaded = ok({"docs", "upload", service, "--file", "notes.txt"});
    EXPECT_EQ(text(uploaded, "filename"), "notes.txt");
    EXPECT_EQ(text(uploaded, "sha256"), sha256Of(notes));
    EXPECT_EQ(number(uploaded, "bytes"), static_cast<std::int64_t>(notes.size()));
    work.write("question.json", R"({"question":"Which template do training runs use?"})");
    const Value answer = ok({"docs", "ask", service, "--body-file", "question.json"});
    // "notebook template" stands in the uploaded notes but not in the question, so the answer must
    // have drawn on the document and cannot pass by echoing what was asked.
    EXPECT_NE(text(answer, "answer").find("notebook template"), std::string::npos)
        << text(answer, "answer");

    // The ledger explains the balance: one charge for the rental and for
    // each request, and the wallet equals the sum of all entries.
    const Value wallet = ok({"billing", "wallet"});
    const Value ledger = ok({"billing", "transactions"});
    std::int64_t sum = 0;
    // Amounts are signed, so refunds and charges cancel by plain addition, and whole cents keep
    // the sum exact. The total can match the balance only if the ledger also lists the money the
    // wallet began with. Nothing is submitted between the two fetches.
    for (const Value& e : ledger.items()) sum += cents(text(e, "amount"));
    EXPECT_EQ(cents(text(wallet, "balance")), sum);
    EXPECT_EQ(entriesFor(ledger, "gpu_instance", number(rental, "id")).size(), 1u);
    EXPECT_EQ(entriesFor(ledger, "managed_request", number(image, "id")).size(), 1u);
    EXPECT_EQ(entriesFor(ledger, "managed_request", number(audio, "id")).size(), 1u);

    // The rental goes first: a project with a live rental refuses to be archived with 409
    // project_in_use, as RentalLifecycleAndItsCharges shows.
    EXPECT_EQ(text(ok({"gpu", "action", id(rental), "terminate"}), "status"), "terminating");
    EXPECT_EQ(text(ok({"projects", "archive", id(project)}), "status"), "archived");
}

TEST_F(SandboxWorkflow, IdempotentResubmission) {
    // The first two bodies hold the same members in a different order and spacing, so they match
    // only if the sandbox compares content and not raw bytes. The third differs in its input
    // alone.
    work.write("a.json", R"({"model_id":"text-small","input":"hello"})");
    work.write("a-reordered.json", "{ \"input\": \"hello\",\n  \"model_id\": \"text-small\" }");
    work.write("b.json", R"({"model_id":"text-small","input":"goodbye"})");
    const std::vector<std::string> submitA{
        "requests", "submit", "--body-file", "a.json", "--idempotency-key", "retry-key-0001"};

    const Value first = ok(submitA);
    const Value again = ok(submitA);
    EXPECT_EQ(id(again), id(first));
    const Value reordered = ok({"requests", "submit", "--body-file", "a-reordered.json",
                                "--idempotency-key", "retry-key-0001"});
    EXPECT_EQ(id(reordered), id(first));

    // Run through tool and not ok, since a refusal is the expected result: the key is already
    // bound to the body of a.json.
    const ToolResult conflict = tool(
        {"requests", "submit", "--body-file", "b.json", "--idempotency-key", "retry-key-0001"});
    EXPECT_EQ(conflict.status, 1);
    EXPECT_NE(conflict.err.find("API returned HTTP 409 (idempotency_conflict)"), std::string::npos)
        << conflict.err;

    // An audio upload has a new boundary every time; it is still the same
    // request, and a different form under the same key is not.
    work.write("greeting.wav", greetingWav());
    const std::vector<std::string> transcribe{
        "requests",     "transcribe",        "--file",
        "greeting.wav", "--idempotency-key", "retry-audio-0001"};
    const Value audio = ok(transcribe);
    EXPECT_EQ(id(ok(transcribe)), id(audio));
    const std::string project = id(item(ok({"projects", "list"}), 0));
    // A copy of the same command plus one form field, so the project id is the only real
    // difference and the conflict must come from it.
    std::vector<std::string> withProject = transcribe;
    withProject.insert(withProject.end(), {"--project-id", project});
    const ToolResult audioConflict = tool(withProject);
    EXPECT_EQ(audioConflict.status, 1);
    EXPECT_NE(audioConflict.err.find("(idempotency_conflict)"), std::string::npos)
        << audioConflict.err;

    // Keys belong to an account: the other account's use of it is new.
    const std::string other = id(item(ok({"accounts"}), 1));
    const Value elsewhere = ok(submitA, {{"TAVRIN_ACCOUNT_ID", other}});
    EXPECT_NE(id(elsewhere), id(first));

    // Only the first submission was charged.
    const Value ledger = ok({"billing", "transactions"});
    // The body of a.json was accepted three times in this account and the recording twice, yet
    // each leaves one entry. The ledger is read without TAVRIN_ACCOUNT_ID, so it is that of the
    // account that made the first submission.
    EXPECT_EQ(entriesFor(ledger, "managed_request", number(first, "id")).size(), 1u);
    EXPECT_EQ(entriesFor(ledger, "managed_request", number(audio, "id")).size(), 1u);
}

TEST_F(SandboxWorkflow, FailedOperationThroughWait) {
    // Taken before the submission, as the charge is made when the request is accepted and would
    // already be missing from a later reading.
    const std::int64_t before = cents(text(ok({"billing", "wallet"}), "balance"));
    work.write("fail.json", R"({"model_id":"text-small","input":"please sandbox:fail this"})");
    // The submission itself is accepted; the failure shows only once the request is waited for.
    const Value op = ok({"requests", "submit", "--body-file", "fail.json", "--idempotency-key",
                         "failing-request-1"});

    // A failed request ends the wait with status 1 but still prints its record, so the test reads
    // the state from standard output and the reason from standard error.
    const ToolResult wait = tool({"requests", "wait", id(op), "--timeout", "1m"});
    EXPECT_EQ(wait.status, 1);
    const Value record = parse(wait.out);
    EXPECT_EQ(text(record, "state"), "failed");
    EXPECT_EQ(text(record, "error"), "model_error");
    EXPECT_NE(wait.err.find("managed request did not succeed: model_error\n"), std::string::npos)
        << wait.err;

    // The reservation came back, so the balance is where it was.
    const Value ledger = ok({"billing", "transactions"});
    const auto entries = entriesFor(ledger, "managed_request", number(op, "id"));
    // Stops the test before the indexing below if either entry is missing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(text(entries[0], "type"), "charge");
    EXPECT_EQ(text(entries[1], "type"), "refund");
    // Equal and opposite amounts add up to zero, which is why the balance checked next can be the
    // same to the cent.
    EXPECT_EQ(cents(text(entries[0], "amount")), -cents(text(entries[1], "amount")));
    EXPECT_EQ(cents(text(ok({"billing", "wallet"}), "balance")), before);

    // A failed request has nothing to download.
    const ToolResult download = tool({"requests", "download", id(op), "--file", "x.png"});
    EXPECT_EQ(download.status, 1);
    EXPECT_NE(download.err.find("request has no downloadable image"), std::string::npos);
}

TEST_F(SandboxWorkflow, CanceledOperationIsRefundedAndEndsTheWait) {
    work.write("q.json", R"({"model_id":"image-square","input":"a quiet harbour"})");
    // The cancel follows the submission with no wait between them. A request that has ended can no
    // longer be canceled, as the second attempt shows with its 409.
    const Value op =
        ok({"requests", "submit", "--body-file", "q.json", "--idempotency-key", "cancel-me-0001"});
    EXPECT_EQ(text(ok({"requests", "cancel", id(op)}), "state"), "canceled");

    const ToolResult again = tool({"requests", "cancel", id(op)});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("API returned HTTP 409 (not_cancelable)"), std::string::npos);

    // The request has already ended, so the wait must report that and its reason, not run on until
    // its minute is up.
    const ToolResult wait = tool({"requests", "wait", id(op), "--timeout", "1m"});
    EXPECT_EQ(wait.status, 1);
    EXPECT_NE(wait.err.find("managed request did not succeed: canceled_by_client"),
              std::string::npos)
        << wait.err;
    const auto entries =
        entriesFor(ok({"billing", "transactions"}), "managed_request", number(op, "id"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(text(entries[1], "type"), "refund");
}

TEST_F(SandboxWorkflow, WrongAccountIsRefused) {
    // The lambda is called at once, so the body file is written first and the project can still be
    // const. It is created without naming an account, so it does not belong to the second account
    // used below.
    const Value project = [&] {
        work.write("p.json", R"({"name":"private"})");
        return ok({"projects", "create", "--body-file", "p.json"});
    }();
    const std::string other = id(item(ok({"accounts"}), 1));

    // One refused run: its arguments, extra environment for that run alone, and the message
    // expected as the last line of standard error.
    struct Case {
        std::vector<std::string> args;
        EnvVars env;
        std::string message;
    };
    const std::vector<Case> cases = {
        // An account the key does not grant, by flag or by environment.
        {{"accounts", "--account-id", "9999"},
         {},
         "API returned HTTP 403 (account_not_accessible)"},
        {{"billing", "wallet"},
         {{"TAVRIN_ACCOUNT_ID", "0"}},
         "API returned HTTP 403 (account_not_accessible)"},
        // Choosing it is refused by the tool from the sandbox's listing.
        {{"account", "use", "9999"}, {}, "account is not accessible"},
        // One account does not see the other's records.
        {{"projects", "show", id(project), "--account-id", other},
         {},
         "API returned HTTP 404 (not_found)"},
    };
    for (const Case& c : cases) {
        const ToolResult r = tool(c.args, c.env);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "");
        // The newline in front makes the message the whole last line, so extra words before it on
        // that line would fail the check.
        EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
    }
    // Checked after every case, including the refused "account use": a choice that was turned down
    // must not leave a configuration file behind.
    EXPECT_FALSE(std::filesystem::exists(home.file(".tavrin-ctl.yaml")));
}

TEST_F(SandboxWorkflow, ExpiredOrWrongKeyIsUnauthorized) {
    // The key of a sandbox that has ended is a key that expired.
    std::string expired;
    {
        // The inner block ends this sandbox at its closing brace, while the copied key lives on.
        // Without the block both sandboxes would run to the end of the test and the key would
        // still be in use.
        auto earlier = SandboxProcess::start();
        ASSERT_TRUE(earlier.has_value()) << earlier.error();
        expired = (*earlier)->apiKey();
    }
    std::string upper = box->apiKey();
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // Three near misses: a key from another sandbox, the right key in upper case, and the right
    // key with one character too many. They pass only if keys are compared by case and by full
    // length.
    for (const std::string& key : {expired, upper, box->apiKey() + "x"}) {
        const ToolResult r = tool({"accounts"}, {{"TAVRIN_API_KEY", key}});
        EXPECT_EQ(r.status, 1) << key;
        EXPECT_TRUE(r.err.ends_with("\nAPI returned HTTP 401 (unauthorized)\n")) << r.err;

        // Logging in with it saves nothing.
        const ToolResult login = tool({"auth", "login", "--token-stdin", "--api-url", box->url()},
                                      {}, false, key + "\n");
        EXPECT_EQ(login.status, 1);
        EXPECT_TRUE(login.err.ends_with("\nAPI returned HTTP 401 (unauthorized)\n")) << login.err;
        EXPECT_FALSE(std::filesystem::exists(home.file(".tavrin-ctl.yaml")));
    }
}

TEST_F(SandboxWorkflow, RentalLifecycleAndItsCharges) {
    const std::string poor = id(item(ok({"accounts"}), 1));
    work.write("big.json", R"({"offering_id":"s24-1x","template_id":"minimal"})");
    // The account is switched through the environment for this run only, so the later steps go
    // back to the default one, which can pay.
    const ToolResult refused =
        tool({"gpu", "provision", "--body-file", "big.json"}, {{"TAVRIN_ACCOUNT_ID", poor}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.ends_with("\nAPI returned HTTP 402 (insufficient_funds)\n"))
        << refused.err;

    work.write("p.json", R"({"name":"lab"})");
    const std::string project = id(ok({"projects", "create", "--body-file", "p.json"}));
    work.write("r.json",
               R"({"offering_id":"s16-1x","template_id":"minimal","project_id":)" + project + "}");
    const std::string rental = id(ok({"gpu", "provision", "--body-file", "r.json"}));

    // Runs a command that must fail and compares the last line of its error output. It names
    // args[1] on failure, so every call needs at least two arguments.
    auto fails = [&](const std::vector<std::string>& args, const std::string& message) {
        const ToolResult r = tool(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_TRUE(r.err.ends_with("\n" + message + "\n")) << r.err;
    };
    // These refusals depend on the rental not yet running, so no show may come before them: each
    // one moves the rental on. An unknown action gives 422, while a known one at the wrong time
    // gives 409.
    fails({"gpu", "credentials", rental}, "API returned HTTP 409 (rental_not_ready)");
    fails({"gpu", "action", rental, "stop"}, "API returned HTTP 409 (invalid_state)");
    fails({"gpu", "action", rental, "explode"}, "API returned HTTP 422 (validation_failed)");
    fails({"projects", "archive", project}, "API returned HTTP 409 (project_in_use)");

    // Terminated before it ever ran: the first hour comes back.
    EXPECT_EQ(text(ok({"gpu", "action", rental, "terminate"}), "status"), "terminating");
    // The action answers with the passing state "terminating", and this look moves it to
    // "terminated".
    EXPECT_EQ(text(ok({"gpu", "show", rental}), "status"), "terminated");
    const auto entries =
        entriesFor(ok({"billing", "transactions"}), "gpu_instance", std::stoll(rental));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(cents(text(entries[0], "amount")), -cents(text(entries[1], "amount")));
    // The same command was refused above with project_in_use; it succeeds now because the
    // project's only rental has ended.
    EXPECT_EQ(text(ok({"projects", "archive", project}), "status"), "archived");

    // A second rental runs, stops and starts again through its actions.
    work.write("r2.json", R"({"offering_id":"s16-1x","template_id":"notebook"})");
    const std::string second = id(ok({"gpu", "provision", "--body-file", "r2.json"}));
    std::vector<std::string> states;
    // An action answers with its passing state and the next show completes it: booting, running,
    // then stop gives stopping, show gives stopped, start gives starting, show gives running.
    // Dropping a show would shift every later state.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"show"}, {"show"}, {"action", "stop"}, {"show"}, {"action", "start"}, {"show"}}) {
        // The rental's id goes between the subcommand and its argument: {"action", "stop"} becomes
        // gpu action, the id, stop.
        std::vector<std::string> args{"gpu", step[0], second};
        if (step.size() > 1) args.push_back(step[1]);
        states.push_back(text(ok(args), "status"));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"booting", "running", "stopping", "stopped",
                                                "starting", "running"}));
    // Works only because the loop left the rental running; the first rental was refused its
    // credentials while it was not ready.
    const Value credentials = ok({"gpu", "credentials", second});
    EXPECT_FALSE(text(credentials, "password").empty());
}

TEST_F(SandboxWorkflow, QuotesEstimateWithoutCharging) {
    const Value models = ok({"models", "list"});
    std::vector<std::string> ids;
    for (const Value& m : models.items()) ids.push_back(text(m, "id"));
    // The tool's default transcription model is one of them.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "whisper-tiny-en"), ids.end());

    // Only the count is kept, and it is compared after the quote: an unchanged number shows that
    // the quote wrote nothing to the ledger.
    const std::size_t entries = ok({"billing", "transactions"}).items().size();
    work.write("q.json", R"({"model_id":"text-small","input":"hello","max_output_tokens":1500})");
    const Value quote = ok({"models", "quote", "--body-file", "q.json"});
    EXPECT_EQ(member(quote, "charged").boolean(), false);
    // 2 input tokens and 1500 output tokens: two started thousands.
    EXPECT_EQ(cents(text(quote, "estimated_cost")), 2);
    EXPECT_EQ(ok({"billing", "transactions"}).items().size(), entries);

    work.write("bad.json", R"({"model_id":"text-small","input":"hi","max_output_tokens":0})");
    const ToolResult bad = tool({"models", "quote", "--body-file", "bad.json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.ends_with("\nAPI returned HTTP 422 (validation_failed)\n")) << bad.err;
}

TEST_F(SandboxWorkflow, SshKeysAreCheckedAndUsedByRentals) {
    // An ed25519 public key line: type, then the base64 of the key blob.
    std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    // These 32 bytes fill the length 0x20 announced just before them and bring the blob to 19 + 32
    // = 51 bytes. The largest value, 31 * 7 = 217, still fits in a byte.
    for (int i = 0; i < 32; ++i) blob.push_back(static_cast<char>(i * 7));
    unsigned char encoded[128];
    // 51 bytes encode to 68 characters without padding, and the function adds a zero byte, so 69
    // of the 128 are used. The returned length leaves out that zero.
    const int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(blob.data()),
                                  static_cast<int>(blob.size()));
    const std::string line =
        "ssh-ed25519 " +
        std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + " me@laptop";
    work.write("key.json", R"({"name":"laptop","public_key":")" + line + "\"}");
    const Value key = ok({"ssh_keys", "create", "--body-file", "key.json"});
    EXPECT_EQ(text(key, "public_key"), line);
    EXPECT_TRUE(text(key, "fingerprint").starts_with("SHA256:")) << text(key, "fingerprint");
    // 7 characters for "SHA256:" and 43 for the 32-byte hash in base64 without its padding sign.
    EXPECT_EQ(text(key, "fingerprint").size(), 7u + 43u);

    work.write("bad.json", R"({"name":"bad","public_key":"ssh-ed25519 not*base64"})");
    work.write("anon.json", R"({"public_key":")" + line + "\"}");
    struct Case {
        std::string file;
        std::string message;
    };
    // The first file was accepted above, so sending it again is a duplicate. The last repeats the
    // same key without a name and still gets 422, so the missing name is found before the
    // duplicate is.
    for (const Case& c : std::vector<Case>{
             {"key.json", "API returned HTTP 409 (already_exists)"},
             {"bad.json", "API returned HTTP 422 (validation_failed)"},
             {"anon.json", "API returned HTTP 422 (validation_failed)"},
         }) {
        const ToolResult r = tool({"ssh_keys", "create", "--body-file", c.file});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << c.file << ": " << r.err;
    }

    // A rental names the keys it gets; a removed key can no longer be named.
    work.write("r.json", R"({"offering_id":"s16-1x","template_id":"minimal","ssh_key_ids":[)" +
                             id(key) + "]}");
    const Value rental = ok({"gpu", "provision", "--body-file", "r.json"});
    EXPECT_EQ(item(member(rental, "ssh_key_ids"), 0).integer(), number(key, "id"));
    // The key can be deleted although a rental was given it. It was the only one, so the listing
    // after this must be empty.
    EXPECT_EQ(number(ok({"ssh_keys", "delete", id(key)}), "id"), number(key, "id"));
    EXPECT_TRUE(ok({"ssh_keys", "list"}).items().empty());
    // The very file that was accepted above; only the deletion lies between the two runs, so the
    // refusal must come from the key id.
    const ToolResult gone = tool({"gpu", "provision", "--body-file", "r.json"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(gone.err.ends_with("\nAPI returned HTTP 422 (validation_failed)\n")) << gone.err;
}

}  // namespace
}  // namespace tavrin::test
