#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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

// The built program in a session of its own whose controlling terminal is a
// pseudo-terminal in the usual cooked mode (echo, line editing, Ctrl-C sends
// SIGINT): standard input and error are the terminal, standard output a
// pipe. The test reads what the terminal shows, types, and looks at the
// terminal's modes while the program runs and after it ended. Native
// program only (the Windows one under wine has no such terminal).
class TerminalSession {
  public:
    // Started in the environment runTool gives (`env` on top; a HOME there
    // replaces the fresh one). `program` (native only) stands in for the
    // built tavrin-ctl when given; `columns`, when not 0, is the terminal's
    // width from the start (a new pseudo-terminal reports none). As a job,
    // the program runs as a job-control shell runs a command: the session's
    // leader stands in for the shell and waits, the program is in a process
    // group of its own, the terminal's foreground one, which is not
    // orphaned, so Ctrl-Z stops it.
    TerminalSession(const std::vector<std::string>& args, const EnvVars& env,
                    const std::string& program = {}, int columns = 0, bool asJob = false);
    ~TerminalSession();  // kills the program if it still runs
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Reads what the terminal shows until it holds `text`; false when the
    // program ended or `limit` passed first.
    bool waitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Writes the bytes as keys typed at the terminal ("\r" is Enter, "\x03"
    // Ctrl-C, "\x04" Ctrl-D).
    void type(std::string_view keys);
    // Whether the terminal echoes what is typed, now.
    bool echoes() const;
    // Makes the terminal `columns` wide (24 rows), as a user resizing the
    // window does: the program's process group gets SIGWINCH.
    void resize(int columns);
    // Reads what the terminal shows until `done` holds for it; false when
    // the program ended or `limit` passed first.
    bool waitUntil(const std::function<bool(const std::string& shown)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // As a job: whether the program is stopped, and continuing it as `fg`
    // does once the terminal is the program's again (it never stopped being).
    bool stopped() const;
    void resume();
    // Waits for the end (killing the program after `limit`): its status,
    // standard output, and in `err` everything the terminal showed.
    ToolResult finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything the terminal showed so far.
    const std::string& shown() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Each redraw of a status line in what a terminal showed: the text between
// a carriage return and the erase to the end of the row, with where it
// began.
struct Redraw {
    std::size_t at;
    std::string text;
};
inline std::vector<Redraw> redrawsIn(const std::string& shown) {
    std::vector<Redraw> redraws;
    for (std::size_t at = shown.find('\r'); at != std::string::npos;
         at = shown.find('\r', at + 1)) {
        const std::size_t end = shown.find("\x1b[K", at);
        if (end == std::string::npos) {
            break;
        }
        redraws.push_back({at, shown.substr(at + 1, end - at - 1)});
    }
    return redraws;
}

}  // namespace tavrin::test
