#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::test {

struct ToolResult {
    int status = -1;  // exit status; -1 when the child ended by a signal
    std::string out;
    std::string err;
    int signal = 0;           // the signal that ended the child, if one did
    bool coreDumped = false;  // and whether the system wrote a core dump of it
};

// How a program is started beyond its arguments, environment and streams.
struct StartOptions {
    // Standard descriptors (0, 1, 2) it starts without, as after `>&-`.
    std::vector<int> closed;
    // Called with its process ID as soon as it runs.
    std::function<void(int pid)> started;
};

// Environment changes over the base environment; nullopt removes a variable.
using EnvVars = std::map<std::string, std::optional<std::string>>;

// Runs the built program (TAVRIN_BINARY) with the arguments (without the
// program name) in a clean environment: SSL_CERT_FILE=<test CA>,
// HOME=<a fresh empty directory, removed afterwards>, PATH=<this process's
// PATH>, then `env` applied on top. `input` is written to its standard input,
// which is then closed; standard output and error are captured. `cwd`, when
// not empty, is the child's working directory. A child still running after
// two minutes is killed.
ToolResult runTool(const std::vector<std::string>& args, const EnvVars& env = {},
                   std::string_view input = {}, const std::string& cwd = {});

// Like runTool, started as `start` says.
ToolResult runToolWith(const std::vector<std::string>& args, const EnvVars& env,
                       std::string_view input, const std::string& cwd, const StartOptions& start);

// Like runTool, but standard error is a pseudo-terminal in raw mode (as a
// user's terminal would be), and `err` holds what appeared on it.
ToolResult runToolOnTerminal(const std::vector<std::string>& args, const EnvVars& env = {},
                             std::string_view input = {});

// The same for any program, with exactly the given environment
// ("NAME=value" entries). With stderrTerminal, standard error is a
// pseudo-terminal.
ToolResult runProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, std::string_view input = {},
                      const std::string& cwd = {}, bool stderrTerminal = false,
                      const StartOptions& start = {});

}  // namespace tavrin::test
