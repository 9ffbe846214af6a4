/*
 * Opens an SSH session to a GPU rental through the local ssh program. The rental's record is
 * fetched, sshArgs turns it into checked arguments, and these are either printed as JSON or handed
 * to ssh, whose end decides the result. The record is checked before the two ways part, so --print
 * fails for the same rentals as a real connection.
 */
#include "commands/gpu/connect.hpp"

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "commands/gpu/ssh_args.hpp"
#include "commands/kit/escape.hpp"
#include "commands/kit/resource_completion.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace tavrin::cmd {

namespace {

// A bare name, so the program is looked up in PATH.
constexpr std::string_view kSsh = "ssh";

// The variables that can hold the API key: ssh would pass them on to a
// ProxyCommand, or to the rental itself through SendEnv.
constexpr std::array<std::string_view, 2> kKeyVariables = {"TAVRIN_API_KEY", "TAVRIN_TOKEN"};

// Port 2222 and user ubuntu give ["ssh","-p","2222","-l","ubuntu","--",...] with the address last.
// JSON keeps the borders between words, which a line joined by blanks would not.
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

struct ConnectOptions {
    bool print = false;
};

constexpr cli::Option<ConnectOptions> kConnectOptions[] = {
    {.name = "print",
     .help = "Print validated SSH arguments without connecting",
     .field = cli::field<&ConnectOptions::print>},
};

Status connect(const cli::Invocation& run, const ConnectOptions& options, const std::string& id,
               api::ApiClients& api) {
    TAVRIN_TRY_VALUE(const std::string body,
                     api.client()->call(api::Call{"GET", "gpu/instances/" + escapeSegment(id)}));
    TAVRIN_TRY_VALUE(const std::vector<std::string> sshArguments, sshArgs(body));
    if (options.print) {
        return run.writeOut(printedLine(sshArguments), "\n");
    }

    // The process's own streams go to ssh as they are, so a terminal stays
    // its terminal; anything else receives a copy of its output.
    std::ostream& out = run.out();
    std::ostream& err = run.err();
    // ssh writes to the process's streams directly, past these buffers; text still held in them
    // would otherwise come out after its output.
    out.flush();
    err.flush();
    // A null pointer leaves ssh the process's own stream. The two are judged apart, so output can
    // be copied while errors still go to the terminal.
    const platform::ChildOutput output{platform::isStandardOutput(out) ? nullptr : &out,
                                       platform::isStandardError(err) ? nullptr : &err};
    TAVRIN_TRY_VALUE(
        const auto end,
        platform::runProgram(run.context(), kSsh, sshArguments, output,
                             std::vector<std::string>(kKeyVariables.begin(), kKeyVariables.end())));
    // What code means depends on exited: a signal number here, an exit status below. This test has
    // to come first.
    if (!end.exited) {
        return fail("ssh ended by signal " + std::to_string(end.code));
    }
    // ssh itself ends with 255 on a connection error, which gives "exit status 255"; other values
    // come from the remote command or shell.
    if (end.code != 0) {
        return fail(exitStatusMessage(end.code));
    }
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> gpuConnectCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>("connect ID",
                                                  "Connect to a ready GPU rental using local SSH");
    command->args = cli::ArgsRule::exact(1);
    command->completeArgs = argumentCompleter(ArgKind::Rental, deps);
    cli::setRun(*command, kConnectOptions,
                [&api = deps.api](const cli::Invocation& run, const ConnectOptions& options,
                                  const std::vector<std::string>& args) {
                    return connect(run, options, args[0], api);
                });
    return command;
}

}  // namespace tavrin::cmd
