/*
 * Pins down how a JSON rental record turns into the argument list for ssh, and which message comes
 * back when it can't. The cases build a record as text, hand it to sshArgs and compare the outcome
 * with the list from argsFor, with one of two fixed messages, or with the prefix of a JSON reader
 * error. The address and login name tables also put the same text to the bare predicates, so that
 * a predicate and the whole path must agree. The exit status test at the end stands apart from the
 * rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/gpu/ssh_args.hpp"

namespace tavrin::cmd {
namespace {

// Both messages are compared in full, so rewording either one in the command breaks these tests.
constexpr const char* kNotReady = "rental is not ready for SSH";
constexpr const char* kInvalid = "rental returned an invalid SSH endpoint";

// A rental record with the given members; the others are good ones.
std::string record(const std::string& status = "\"running\"",
                   const std::string& ip = "\"203.0.113.7\"", const std::string& port = "2222",
                   const std::string& user = "\"ubuntu\"") {
    // The arguments are pasted in as raw JSON, so a string must bring its own quotes. That is what
    // lets a case put null, 22.0 or [] where a string or an integer belongs.
    return R"({"id":7,"status":)" + status + R"(,"ip":)" + ip + R"(,"ssh_port":)" + port +
           R"(,"ssh_user":)" + user + "}";
}

// The text as a JSON string literal (the cases hold no other special bytes).
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // A raw newline inside a JSON string is invalid JSON. Unescaped, the case would fail with
        // the reader's error and never reach the address check.
        if (c == '\n') {
            out += "\\n";
        } else {
            // A quote or backslash gets a backslash in front and is then appended below like other
            // characters.
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
    }
    return out + "\"";
}

std::vector<std::string> argsFor(const std::string& port, const std::string& user,
                                 const std::string& ip) {
    // The "--" ends ssh's options, so what follows is taken as the host even if it starts with a
    // hyphen. The vectors are compared element by element, so the order counts too.
    return {"-p", port, "-l", user, "--", ip};
}

// The message of a failure, or "ok".
std::string outcome(const std::string& body) {
    // One comparison then covers both the failure and its reason; an unexpected success shows up
    // as "ok" against the message.
    auto args = sshArgs(body);
    return args ? std::string("ok") : args.error().message;
}

TEST(SshArgs, ReadyStatesAreExactLowerCaseWords) {
    for (const char* state : {"running", "online", "ready"}) {
        // These words are bare and get their quotes here; the refused ones below carry their own,
        // because one of them is the JSON null.
        auto args = sshArgs(record(std::string("\"") + state + "\""));
        ASSERT_TRUE(args) << state << ": " << args.error().message;
        EXPECT_EQ(*args, argsFor("2222", "ubuntu", "203.0.113.7"));
    }
    for (const char* state : {"\"Running\"", "\"starting\"", "\"\"", "null", "\"running \"",
                              "\"READY\"", "\"stopped\""}) {
        EXPECT_EQ(outcome(record(state)), kNotReady) << state;
    }
    // A rental that is not ready says so, even when its endpoint is bad too.
    EXPECT_EQ(outcome(record("\"starting\"", "\"host.example\"", "0", "\"-o\"")), kNotReady);
    // A missing status counts as not ready, although the endpoint given here is a good one.
    EXPECT_EQ(outcome(R"({"ip":"10.0.0.1","ssh_port":22,"ssh_user":"u"})"), kNotReady);
}

TEST(SshArgs, AddressMustBeAPlainIpLiteralKeptAsWritten) {
    struct Case {
        std::string ip;
        bool accepted;
    };
    // An IPv6 text must come to eight groups, and "::" stands for at least one of them:
    // "1:2:3:4:5:6:7::" is seven plus one and passes, while "1:2:3:4:5:6:7:8::" already has eight
    // and fails. A dotted tail counts as two groups, so six groups may stand before it but not
    // seven.
    const std::vector<Case> cases = {
        {"203.0.113.7", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"10.0.0.0", true},
        {"2001:db8::1", true},
        {"2001:DB8::A", true},
        {"::ffff:192.0.2.1", true},
        {"::1", true},
        {"::", true},
        {"1::", true},
        {"fe80::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"0001:0db8:0000:0000:0000:0000:0000:0001", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:192.0.2.1", true},
        {"::192.0.2.1", true},
        {"64:ff9b::192.0.2.33", true},
        {"rental.example.com", false},
        {"localhost", false},
        {"192.168.001.2", false},
        {"010.0.0.1", false},
        {"10.0.0.256", false},
        {"10.0.0", false},
        {"10.0.0.1.2", false},
        {"10.0.0.", false},
        {".10.0.0.1", false},
        {"10..0.1", false},
        {"1000.0.0.1", false},
        {"+1.0.0.1", false},
        {"0x7f.0.0.1", false},
        {"[2001:db8::1]", false},
        {"[203.0.113.7]", false},
        {"fe80::1%eth0", false},
        {"fe80::1%25eth0", false},
        {"203.0.113.7:22", false},
        {" 203.0.113.7", false},
        {"203.0.113.7 ", false},
        {"203.0.113.7\n", false},
        {"2001:db8:: 1", false},
        {"", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8::", false},
        {"::1:2:3:4:5:6:7:8", false},
        {"1::2::3", false},
        {"1:::2", false},
        {":::", false},
        {":1::2", false},
        {"1::2:", false},
        {"12345::1", false},
        {"g::1", false},
        {"1:2:3:4:5:6:7:192.0.2.1", false},
        {"::ffff:192.0.2.01", false},
        {"::ffff:192.0.2", false},
        {"::192.0.2.1:1", false},
        {"192.0.2.1::", false},
        {"-o", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isIpLiteral(c.ip), c.accepted) << c.ip;
        auto args = sshArgs(record("\"ready\"", jsonString(c.ip)));
        if (c.accepted) {
            ASSERT_TRUE(args) << c.ip << ": " << args.error().message;
            // The address is expected exactly as it was given: "2001:DB8::A" is neither
            // lower-cased nor expanded.
            EXPECT_EQ(*args, argsFor("2222", "ubuntu", c.ip));
        } else {
            // The check must end the test here, since error() may be called only on a result that
            // holds a failure.
            ASSERT_FALSE(args) << c.ip;
            EXPECT_EQ(args.error().message, kInvalid) << c.ip;
        }
    }
    // The general predicate takes both families; these two must each take just their own. A mapped
    // address with a dotted tail counts as IPv6.
    EXPECT_TRUE(isIpv4Literal("192.0.2.1"));
    EXPECT_FALSE(isIpv6Literal("192.0.2.1"));
    EXPECT_TRUE(isIpv6Literal("::ffff:192.0.2.1"));
    EXPECT_FALSE(isIpv4Literal("::ffff:192.0.2.1"));
    // An escaped zone or blank in the JSON text is still a zone or blank.
    EXPECT_EQ(outcome(record("\"online\"", R"("fe80::1\u0025eth0")")), kInvalid);
    EXPECT_EQ(outcome(record("\"online\"", R"("10.0.0.1\t")")), kInvalid);
    // A null address is no type error: it gets the endpoint message, as the empty string does.
    EXPECT_EQ(outcome(record("\"online\"", "null")), kInvalid);
}

TEST(SshArgs, PortMustBeAnIntegerFrom1To65535) {
    struct Case {
        std::string port;  // as written in the JSON text; empty: member missing
        std::string result;
    };
    // The refused numbers all fit a signed 64-bit integer, so they get past the reader and fail on
    // range. The check has to come before any narrowing: -22 cut to 16 bits would be 65514 and
    // look like a good port.
    const std::vector<Case> cases = {
        {"1", "1"},          {"22", "22"},
        {"65535", "65535"},  {"0", kInvalid},
        {"65536", kInvalid}, {"-22", kInvalid},
        {"-1", kInvalid},    {"null", kInvalid},
        {"", kInvalid},      {"9223372036854775807", kInvalid},
    };
    for (const auto& c : cases) {
        std::string body = record("\"running\"", "\"10.1.2.3\"", c.port);
        // An empty port in record() would leave "ssh_port":, behind, which is invalid JSON, so the
        // missing member needs a body of its own.
        if (c.port.empty()) {
            body = R"({"status":"running","ip":"10.1.2.3","ssh_user":"ubuntu"})";
        }
        auto args = sshArgs(body);
        if (c.result == kInvalid) {
            ASSERT_FALSE(args) << c.port;
            EXPECT_EQ(args.error().message, kInvalid) << c.port;
        } else {
            ASSERT_TRUE(args) << c.port << ": " << args.error().message;
            EXPECT_EQ(*args, argsFor(c.result, "ubuntu", "10.1.2.3"));
        }
    }
}

TEST(SshArgs, WrongJsonTypesFailWithTheReadersErrorNotTheEndpointMessage) {
    // 22.0 and 2.2e1 equal 22 but are not written as integers, and twenty nines overflow 64 bits.
    // The last bodies are the wrong kind at the top level or no valid JSON.
    const std::vector<std::string> bodies = {
        record("\"running\"", "\"10.1.2.3\"", "\"22\""),
        record("\"running\"", "\"10.1.2.3\"", "22.0"),
        record("\"running\"", "\"10.1.2.3\"", "2.2e1"),
        record("\"running\"", "\"10.1.2.3\"", "99999999999999999999"),
        record("1"),
        record("\"running\"", "[]"),
        record("\"running\"", "\"10.1.2.3\"", "22", "7"),
        "[]",
        "\"running\"",
        "",
        "{",
        R"({"status":"running"} x)",
    };
    for (const auto& body : bodies) {
        auto args = sshArgs(body);
        ASSERT_FALSE(args) << body;
        EXPECT_TRUE(args.error().message.starts_with("json: "))
            << body << ": " << args.error().message;
    }
    // A top-level null is an empty record: not ready.
    EXPECT_EQ(outcome("null"), kNotReady);
}

TEST(SshArgs, LoginNameRule) {
    struct Case {
        std::string user;
        bool accepted;
    };
    // The length limit is 32 characters: one letter plus 31 passes, one plus 32 fails. A name
    // starts with a lower-case letter or an underscore; digits and hyphens may only follow.
    const std::vector<Case> cases = {
        {"ubuntu", true},
        {"_svc", true},
        {"user-1", true},
        {"root", true},
        {"a", true},
        {"_", true},
        {"a" + std::string(31, 'b'), true},
        {"a" + std::string(32, 'b'), false},
        {"Admin", false},
        {"1user", false},
        {"user.name", false},
        {"-o", false},
        {"-oProxyCommand=x", false},
        {"", false},
        {"user name", false},
        {"us\xC3\xA9r", false},
        {"user@host", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSafeLoginName(c.user), c.accepted) << c.user;
        // The name goes in without escaping, which works because no case holds a quote, backslash
        // or control character. The newline case after the loop is written as an escape for that
        // reason.
        const std::string body =
            R"({"status":"running","ip":"10.1.2.3","ssh_port":22,"ssh_user":")" + c.user + "\"}";
        auto args = sshArgs(body);
        if (c.accepted) {
            ASSERT_TRUE(args) << c.user << ": " << args.error().message;
            EXPECT_EQ(*args, argsFor("22", c.user, "10.1.2.3"));
        } else {
            ASSERT_FALSE(args) << c.user;
            EXPECT_EQ(args.error().message, kInvalid) << c.user;
        }
    }
    EXPECT_EQ(outcome(record("\"running\"", "\"10.1.2.3\"", "22", R"("user\n")")), kInvalid);
}

TEST(SshArgs, MemberNamesFoldCaseButNotHyphens) {
    auto args = sshArgs(R"({"STATUS":"ready","IP":"10.9.8.7","SSH_PORT":2200,"Ssh_User":"ops"})");
    ASSERT_TRUE(args) << args.error().message;
    EXPECT_EQ(*args, argsFor("2200", "ops", "10.9.8.7"));
    // ssh-port is another member: the port stays empty and is refused.
    EXPECT_EQ(outcome(R"({"status":"ready","ip":"10.9.8.7","ssh-port":22,"ssh_user":"ops"})"),
              kInvalid);
    // The last of repeated members counts; unknown members are ignored.
    args = sshArgs(R"({"status":"stopped","status":"running","ip":"10.0.0.1","ssh_port":1,)"
                   R"("ssh_port":2,"ssh_user":"u","extra":{"ip":"x"},"list":[1,{"a":null}]})");
    ASSERT_TRUE(args) << args.error().message;
    EXPECT_EQ(*args, argsFor("2", "u", "10.0.0.1"));
}

TEST(ExitStatusMessage, DecimalBelow65536HexFromThere) {
    EXPECT_EQ(exitStatusMessage(1), "exit status 1");
    EXPECT_EQ(exitStatusMessage(255), "exit status 255");
    EXPECT_EQ(exitStatusMessage(65535), "exit status 65535");
    // 65536 is the first value shown in hex, in lower case and without padding. The last case
    // needs all 64 unsigned bits.
    EXPECT_EQ(exitStatusMessage(65536), "exit status 0x10000");
    EXPECT_EQ(exitStatusMessage(0xC000013A), "exit status 0xc000013a");
    EXPECT_EQ(exitStatusMessage(0xFFFFFFFFFFFFFFFFULL), "exit status 0xffffffffffffffff");
}

}  // namespace
}  // namespace tavrin::cmd
