/*
 * Checks a rental record from the service and builds the ssh arguments from it. sshArgs reads four
 * fields of the JSON, asks for a ready state, then checks address, port and user before it puts
 * any of them in the list. The literal and login name tests stand on their own, as does the text
 * for exit codes that connect uses once ssh has ended.
 */
#include "commands/gpu/ssh_args.hpp"

#include <array>

#include "core/ip_literal.hpp"
#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

// Compared whole and by case: "Running" is not ready.
constexpr std::array<std::string_view, 3> kReadyStates = {"running", "online", "ready"};
constexpr std::int64_t kMaxPort = 65535;
constexpr std::size_t kMaxLoginName = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The starting values fail the checks in sshArgs: an empty status matches no ready state, and port
// 0 is below 1.
struct Rental {
    std::string status;
    std::string ip;
    std::int64_t sshPort = 0;
    std::string sshUser;
};

Result<Rental> readRental(std::string_view body) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(body));
    Rental r;
    // The readers write into r by reference, so r must be declared before them and outlive the
    // readRecord call.
    const std::array fields = {
        json::Field{"status",
                    [&r](json::Reader& in) { return json::readText(in, r.status, "status"); }},
        json::Field{"ip", [&r](json::Reader& in) { return json::readText(in, r.ip, "ip"); }},
        json::Field{
            "ssh_port",
            [&r](json::Reader& in) { return json::readInteger(in, r.sshPort, "ssh_port"); }},
        json::Field{"ssh_user",
                    [&r](json::Reader& in) { return json::readText(in, r.sshUser, "ssh_user"); }},
    };
    TAVRIN_TRY(json::readRecord(reader, fields));
    return r;
}

}  // namespace

bool isIpv4Literal(std::string_view text) { return ip::parseV4(text).has_value(); }

bool isIpv6Literal(std::string_view text) { return ip::parseV6(text).has_value(); }

bool isIpLiteral(std::string_view text) { return isIpv4Literal(text) || isIpv6Literal(text); }

bool isSafeLoginName(std::string_view text) {
    if (text.empty() || text.size() > kMaxLoginName) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    // A digit or "-" may follow but not lead: "_svc-1" passes, while "1abc", "-x" and "Root" fail.
    if (!lower(text[0]) && text[0] != '_') {
        return false;
    }
    for (char c : text.substr(1)) {
        if (!lower(c) && !isDigit(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

Result<std::vector<std::string>> sshArgs(std::string_view body) {
    TAVRIN_TRY_VALUE(const Rental rental, readRental(body));
    bool ready = false;
    for (std::string_view state : kReadyStates) {
        ready = ready || rental.status == state;
    }
    // Tested before the endpoint, so a rental that is still starting is reported as not ready even
    // when its address or port is not filled in yet.
    if (!ready) {
        return fail("rental is not ready for SSH");
    }
    if (!isIpLiteral(rental.ip) || rental.sshPort < 1 || rental.sshPort > kMaxPort ||
        !isSafeLoginName(rental.sshUser)) {
        return fail("rental returned an invalid SSH endpoint");
    }
    return std::vector<std::string>{
        "-p", std::to_string(rental.sshPort), "-l", rental.sshUser, "--", rental.ip};
}

std::string exitStatusMessage(std::uint64_t code) {
    constexpr std::uint64_t kFirstHex = 65536;
    if (code < kFirstHex) {
        return "exit status " + std::to_string(code);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // Takes the lowest four bits each round and puts their digit in front. 65536 gives four zeros
    // and then 1, so "10000"; 3221225786 gives "c000013a".
    do {
        hex.insert(hex.begin(), kDigits[code & 0xF]);
        code >>= 4;
    } while (code != 0);
    return "exit status 0x" + hex;
}

}  // namespace tavrin::cmd
