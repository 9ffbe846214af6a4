#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "cli/options.hpp"
#include "commands/kit/deps.hpp"
#include "commands/kit/resource_completion.hpp"
#include "core/error.hpp"

namespace tavrin::cmd {

// Turns the positional arguments into a path below the API prefix.
using PathBuilder = std::function<std::string(const std::vector<std::string>&)>;

// Whether an endpoint command sends a JSON file as its body.
enum class Body { None, JsonFile };

// What an endpoint's positional arguments name, in order: a short list held
// in place, so the catalogue is constant data and costs nothing at start-up.
class ArgKinds {
  public:
    static constexpr std::size_t kMax = 3;
    constexpr ArgKinds() = default;
    constexpr ArgKinds(std::initializer_list<ArgKind> kinds) : size_(kinds.size()) {
        if (kinds.size() > kMax) {
            std::abort();  // in a constant: refused at compile time
        }
        std::size_t i = 0;
        for (ArgKind kind : kinds) {
            kinds_[i++] = kind;
        }
    }
    constexpr const ArgKind* begin() const { return kinds_.data(); }
    constexpr const ArgKind* end() const { return kinds_.data() + size_; }
    constexpr std::size_t size() const { return size_; }

  private:
    std::array<ArgKind, kMax> kinds_{};
    std::size_t size_ = 0;
};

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
    ArgKinds args = {};
};

// The argument words of a use line: {"ID", "ACTION"} for "action ID ACTION".
std::vector<std::string_view> argumentWords(std::string_view use);

// That the use line, the path's slots and the argument kinds agree.
Status checkEndpoint(const Endpoint& endpoint);

// Fills the path's slots, each with its argument escaped as one segment.
PathBuilder pathBuilder(const Endpoint& endpoint);

// The options of a plain API command; which of them it takes depends on the
// endpoint (see endpointOptions).
struct EndpointOptions {
    std::string bodyFile;
    bool dryRun = false;
};
// --body-file for an endpoint with a JSON body, --dry-run for one whose
// method is not GET.
std::span<const cli::Option<EndpointOptions>> endpointOptions(const Endpoint& endpoint);

// A command that sends one request to one endpoint and prints the answer.
std::unique_ptr<cli::Command> endpointCommand(const Endpoint& endpoint, const Deps& deps);

// The one-line report of a dry run.
std::string dryRunReport(std::string_view method, std::string_view path);

}  // namespace tavrin::cmd
