#include "commands/gpu/connect.hpp"

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/gpu/ssh_args.hpp"
#include "commands/kit/escape.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "commands/kit/service.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::string_view kSsh = "ssh";

// The variables that can hold the API key: ssh would pass them on to a
// ProxyCommand, or to the rental itself through SendEnv.
constexpr std::array<std::string_view, 2> kKeyVariables = {"TAVRIN_API_KEY", "TAVRIN_TOKEN"};

std::string printedLine(const std::vector<std::string>& args) {
    json::Writer w;
    w.beginArray();
    w.string(kSsh);
    for (const std::string& arg : args) {
        w.string(arg);
    }
    w.endArray();
    return w.take();
}

}  // namespace

std::unique_ptr<cli::Command> gpuConnectCommand() {
    auto command = std::make_unique<cli::Command>("connect ID",
                                                  "Connect to a ready GPU rental using local SSH");
    command->args = cli::ArgsRule::exact(1);
    cli::Flag* print =
        command->addBoolFlag("print", "Print validated SSH arguments without connecting");
    command->run = [print](cli::Command& self, const std::vector<std::string>& args) -> Status {
        auto body = apiClients().client()->call(
            api::Call{"GET", "gpu/instances/" + escapeSegment(args[0])});
        if (!body) {
            return std::unexpected(std::move(body.error()));
        }
        auto sshArguments = sshArgs(*body);
        if (!sshArguments) {
            return std::unexpected(std::move(sshArguments.error()));
        }
        if (print->boolean) {
            return self.writeOut(printedLine(*sshArguments), "\n");
        }

        // The process's own streams go to ssh as they are, so a terminal stays
        // its terminal; anything else receives a copy of its output.
        std::ostream& out = self.out();
        std::ostream& err = self.err();
        out.flush();
        err.flush();
        const platform::ChildOutput output{platform::isStandardOutput(out) ? nullptr : &out,
                                           platform::isStandardError(err) ? nullptr : &err};
        auto end = platform::runProgram(
            self.context(), kSsh, *sshArguments, output,
            std::vector<std::string>(kKeyVariables.begin(), kKeyVariables.end()));
        if (!end) {
            return std::unexpected(std::move(end.error()));
        }
        if (!end->exited) {
            return fail("ssh ended by signal " + std::to_string(end->code));
        }
        if (end->code != 0) {
            return fail(exitStatusMessage(end->code));
        }
        return {};
    };
    return command;
}

}  // namespace tavrin::cmd
