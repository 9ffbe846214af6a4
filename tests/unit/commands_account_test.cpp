// account use and auth login run in the test's process against scripted
// clients: the client each asks for, and what reaches the configuration file.

#include <gtest/gtest.h>

#include "command_runner.hpp"
#include "core/build_info.hpp"

namespace tavrin::test {
namespace {

class AccountCommand : public CommandTest {};

// The file a save leaves: the members given (whole lines), then the rest as
// the run had it.
std::string savedWith(const std::string& members) {
    // The members have to end in a comma and a line break, because the api_url line follows them
    // directly.
    return "{\n" + members + "  \"api_url\": \"" + std::string(build::DefaultApiUrl) +
           "\",\n  \"debug\": false,\n  \"output\": \"json\"\n}";
}

TEST_F(AccountCommand, UseListsWithoutAnAccountAndSavesTheChoice) {
    // The empty account is the point: the line passes --account-id 5, yet the listing must go out
    // without one. The ids come as a number and as a string, and the choice has to be found among
    // both forms.
    api.expect("GET", "accounts")
        .withKey(kKey)
        .withAccount("")
        .answers(R"([{"id":7},{"id":"12"}])");
    auto r = run({"account", "use", "12", "--account-id", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The 12 given as the argument is what gets stored, not the 5 of the flag.
    EXPECT_EQ(savedConfig(), savedWith("  \"account_id\": \"12\",\n"));

    // The next run reads the choice back from the file.
    r = run({"account", "current"});
    EXPECT_EQ(r.out, "12\n");
}

TEST_F(AccountCommand, UseSavesNothingTheListingDoesNotHold) {
    struct Case {
        std::string listing;  // empty: the call fails
        std::string message;
    };
    // An id has to match whole: "120" begins with 12 but is another account. The second row is
    // valid JSON of the wrong shape, an object where a list is needed.
    const Case cases[] = {
        {R"([{"id":7},{"id":"120"}])", "account is not accessible"},
        {R"({"id":12})", "json: cannot read a non-array value into the accounts listing"},
        {"", "API connection failed"},
    };
    for (const auto& c : cases) {
        auto& call = api.expect("GET", "accounts");
        if (c.listing.empty()) {
            call.fails(c.message);
        } else {
            call.answers(c.listing);
        }
        const auto r = run({"account", "use", "12"});
        EXPECT_EQ(r.status, 1) << c.message;
        // The message is printed twice, after "Error: " at the top and alone on the last line;
        // what stands between is left open here.
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
        EXPECT_EQ(savedConfig(), "") << c.message;
    }
}

class AuthCommand : public CommandTest {};

TEST_F(AuthCommand, LoginVerifiesTheNewKeyBeforeSavingIt) {
    // The expected key lacks the blank before it and the line end after it, so the input has to be
    // trimmed before the key is tried, not just before it is saved.
    api.expect("GET", "accounts").withKey("new-key-5678").answers("[]");
    const auto r = run({"auth", "login", "--token-stdin"}, " new-key-5678\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "API key verified and saved in a private configuration file.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(savedConfig(),
              savedWith("  \"account_id\": \"\",\n  \"api_key\": \"new-key-5678\",\n"));
}

TEST_F(AuthCommand, LoginSavesNoKeyItCouldNotVerify) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        bool asks;  // whether the key reaches the service
        std::string message;
    };
    const Case cases[] = {
        {{"auth", "login", "--token-stdin"}, "rejected-key", true, "HTTP 401: invalid API key"},
        {{"auth", "login", "--token-stdin"}, " \n\t", false, "invalid API key"},
        {{"auth", "login"},
         "unread-key",
         false,
         "use --token-stdin to read your customer API key without command-line exposure"},
    };
    // Just the first row gets as far as a call; the blank key and the missing --token-stdin must
    // stop the command earlier.
    for (const auto& c : cases) {
        if (c.asks) {
            api.expect("GET", "accounts").withKey(c.input).fails(c.message);
        }
        const auto r = run(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n")) << r.err;
        EXPECT_EQ(savedConfig(), "") << c.message;
    }
    // Counted over the whole test: one call for three rows.
    EXPECT_EQ(api.made(), 1u);
}

}  // namespace
}  // namespace tavrin::test
