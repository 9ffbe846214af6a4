/*
 * Turns the service's JSON description of a rental into an argument list for ssh, and words exit
 * codes as messages. sshArgs reads four fields through readRental, then requires a ready state, a
 * literal IP address, a port in range and a plain login name before it builds the list. The
 * address and name checks look at the characters alone, without a name lookup.
 */
#include "cmd/connect/ssh_args.hpp"

#include <array>

#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

// Compared exactly, case included; a rental in another state is refused.
constexpr std::array<std::string_view, 3> kReadyStates = {"running", "online", "ready"};
constexpr std::int64_t kMaxPort = 65535;
constexpr std::size_t kMaxLoginName = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Rental {
    std::string status;
    std::string ip;
    std::int64_t sshPort = 0;
    std::string sshUser;
};

// The field readers write into r by reference, so they must not outlive this call. A field left
// unset stays empty or 0, which the checks in sshArgs refuse.
Result<Rental> readRental(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    Rental r;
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
    if (auto read = json::readRecord(*reader, fields); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return r;
}

}  // namespace

bool isIpv4Literal(std::string_view text) {
    int fields = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = pos;
        while (end < text.size() && isDigit(text[end])) {
            ++end;
        }
        const std::string_view field = text.substr(pos, end - pos);
        if (field.empty() || field.size() > 3 || (field.size() > 1 && field[0] == '0')) {
            return false;
        }
        int value = 0;
        for (char c : field) {
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        ++fields;
        if (end == text.size()) {
            return fields == 4;
        }
        if (text[end] != '.' || fields == 4) {
            return false;
        }
        pos = end + 1;
    }
}

bool isIpv6Literal(std::string_view text) {
    // Groups counted in 16-bit units; an IPv4 tail counts two.
    int units = 0;
    bool compressed = false;
    std::size_t pos = 0;
    if (text.starts_with("::")) {
        compressed = true;
        pos = 2;
        if (pos == text.size()) {
            return true;
        }
    }
    while (true) {
        std::size_t end = pos;
        while (end < text.size() && isHexDigit(text[end])) {
            ++end;
        }
        if (end < text.size() && text[end] == '.') {
            // Only the last 32 bits may be written as an IPv4 address.
            if (!isIpv4Literal(text.substr(pos))) {
                return false;
            }
            units += 2;
            break;
        }
        if (end == pos || end - pos > 4) {
            return false;
        }
        ++units;
        if (end == text.size()) {
            break;
        }
        if (text[end] != ':') {
            return false;
        }
        pos = end + 1;
        // A second colon makes this the "::", which may also end the text, as in "fe80::".
        if (pos < text.size() && text[pos] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            ++pos;
            if (pos == text.size()) {
                break;
            }
        } else if (pos == text.size()) {
            return false;  // a single trailing colon
        }
        if (units > 8) {
            return false;
        }
    }
    // "::" stands for at least one group of zeros.
    return compressed ? units <= 7 : units == 8;
}

bool isIpLiteral(std::string_view text) { return isIpv4Literal(text) || isIpv6Literal(text); }

// The first character cannot be a digit or a dash, so the name cannot look like an option.
// Capitals, dots and bytes outside ASCII are refused everywhere.
bool isSafeLoginName(std::string_view text) {
    if (text.empty() || text.size() > kMaxLoginName) {
        return false;
    }
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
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
    auto rental = readRental(body);
    if (!rental) {
        return std::unexpected(std::move(rental.error()));
    }
    bool ready = false;
    for (std::string_view state : kReadyStates) {
        ready = ready || rental->status == state;
    }
    if (!ready) {
        return fail("rental is not ready for SSH");
    }
    if (!isIpLiteral(rental->ip) || rental->sshPort < 1 || rental->sshPort > kMaxPort ||
        !isSafeLoginName(rental->sshUser)) {
        return fail("rental returned an invalid SSH endpoint");
    }
    // "--" ends the options, so the address after it is read as the host.
    return std::vector<std::string>{
        "-p", std::to_string(rental->sshPort), "-l", rental->sshUser, "--", rental->ip};
}

// Codes up to 65535 print in decimal, larger ones in hex: 3221225477 gives "exit status
// 0xc0000005". The loop yields the lowest digit first, hence the insertion at the front.
std::string exitStatusMessage(std::uint64_t code) {
    constexpr std::uint64_t kFirstHex = 65536;
    if (code < kFirstHex) {
        return "exit status " + std::to_string(code);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    do {
        hex.insert(hex.begin(), kDigits[code & 0xF]);
        code >>= 4;
    } while (code != 0);
    return "exit status 0x" + hex;
}

}  // namespace tavrin::cmd
