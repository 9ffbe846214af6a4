#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin::cmd {

// The six arguments for ssh from a rental record: -p PORT -l USER -- IP.
// Every value from the service sits after its option or after "--", so none
// can be taken for an option. Fails with the JSON reader's error, "rental is
// not ready for SSH", or "rental returned an invalid SSH endpoint".
Result<std::vector<std::string>> sshArgs(std::string_view body);

// An IPv4 literal (four decimal fields 0-255, no leading zeros) or an IPv6
// literal (RFC 4291 text form, optionally ending in an IPv4 literal), with
// nothing around it: no brackets, zone, port or blanks. Judged by these rules
// alone, the same on every platform.
bool isIpv4Literal(std::string_view text);
bool isIpv6Literal(std::string_view text);
bool isIpLiteral(std::string_view text);

// 1 to 32 characters: a lower-case letter or "_", then lower-case letters,
// digits, "_" or "-".
bool isSafeLoginName(std::string_view text);

// "exit status N"; codes of 65536 and more (Windows) in lower-case hex,
// "exit status 0x10000".
std::string exitStatusMessage(std::uint64_t code);

}  // namespace tavrin::cmd
