#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cmd/services/resource_completion.hpp"
#include "core/error.hpp"

namespace tavrin::cmd {

// Turns the positional arguments into a path below the API prefix.
using PathBuilder = std::function<std::string(const std::vector<std::string>&)>;

// Whether an endpoint command sends a JSON file as its body.
enum class Body { None, JsonFile };

// One plain API command, declared as data. The use line names the
// positional arguments in capitals ("action ID ACTION"); the path has one
// slot per argument named the same way, in the same order
// ("gpu/instances/{ID}/actions/{ACTION}"); `args` says what each argument
// names, for completion. Commands whose method is not GET get --dry-run.
struct Endpoint {
    std::string_view use;
    std::string_view shortText;
    std::string_view method;
    std::string_view path;
    Body body = Body::None;
    std::vector<ArgKind> args = {};
};

// The argument words of a use line: {"ID", "ACTION"} for "action ID ACTION".
std::vector<std::string_view> argumentWords(std::string_view use);

// That the use line, the path's slots and the argument kinds agree.
Status checkEndpoint(const Endpoint& endpoint);

// Fills the path's slots, each with its argument escaped as one segment.
PathBuilder pathBuilder(const Endpoint& endpoint);

// A command that sends one request to one endpoint and prints the answer.
std::unique_ptr<cli::Command> endpointCommand(const Endpoint& endpoint);

// The one-line report of a dry run.
std::string dryRunReport(std::string_view method, std::string_view path);

}  // namespace tavrin::cmd
