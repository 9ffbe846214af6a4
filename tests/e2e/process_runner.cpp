/*
 * Runs programs as child processes and collects their output, exit status and signal, either in
 * one call over pipes or as an interactive session on a pseudo-terminal. The runTool functions
 * build a fresh environment, runProgramUnderTest picks the native, wine or emulated form, and
 * runProcess spawns it and moves the data. A TerminalSession starts its child in the constructor
 * and keeps its state in Impl, where the waiting methods and finish pump new output into one
 * ToolResult. In that result `err` holds what the terminal showed and `out` what came through the
 * standard output pipe.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "emulated_program.hpp"
#include "harness_base.hpp"
#include "scratch.hpp"
#include "test_pki.hpp"
#include "windows_glue.hpp"

namespace tavrin::test {

namespace {

using detail::die;
using detail::Fd;

// Pairs init with destroy so the actions are released on each return. Not to be copied: two copies
// would destroy the same object.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Both ends are close-on-exec, so the child keeps just the copies made by dup2, which clears that
// flag. A child that inherited the write end of its own standard input would never see that input
// end.
void makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        die("pipe: " + std::string(std::strerror(errno)));
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// A pseudo-terminal: the controlling side to read, the terminal side for
// the child, in raw mode so output bytes arrive unchanged.
void openTerminal(Fd& controller, Fd& terminal) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process
    // itself.
    controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (controller.get() < 0 || ::grantpt(controller.get()) != 0 ||
        ::unlockpt(controller.get()) != 0) {
        die("pseudo-terminal: " + std::string(std::strerror(errno)));
    }
    const char* name = ::ptsname(controller.get());
    if (name == nullptr) {
        die("ptsname: " + std::string(std::strerror(errno)));
    }
    terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) {
        die("open " + std::string(name) + ": " + std::strerror(errno));
    }
    termios mode{};
    ::tcgetattr(terminal.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal.get(), TCSANOW, &mode);
}

}  // namespace

// Spawns the child, then feeds its input and drains both outputs in a single poll loop, so neither
// process can block on a full pipe while the other waits for it. The loop ends when both outputs
// have closed, and the child is reaped after that.
ToolResult runProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, std::string_view input,
                      const std::string& cwd, bool stderrTerminal, const StartOptions& start) {
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    makePipe(inRead, inWrite);
    makePipe(outRead, outWrite);
    if (stderrTerminal) {
        openTerminal(errRead, errWrite);
    } else {
        makePipe(errRead, errWrite);
    }

    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&files.actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&files.actions, errWrite.get(), 2);
    // Spawn actions run in the order they were added, so closing comes after the dup2 calls and
    // can take away 0, 1 or 2 as well.
    for (const int fd : start.closed) {
        posix_spawn_file_actions_addclose(&files.actions, fd);
    }
    // Changes the directory in the child alone. It happens before the exec, so a relative
    // `program` is looked up from `cwd`.
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&files.actions, cwd.c_str());
    }

    // The child gets default signal handling and an empty mask, whatever
    // this process set up for itself.
    SpawnAttr attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    // Handlers are reset by exec, but an ignored signal stays ignored, so SIGPIPE has to be put
    // back to its default by name.
    sigaddset(&defaults, SIGPIPE);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setsigmask(&attr.attr, &noMask);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The arrays borrow the strings' own storage, so `program`, `args` and `environment` must stay
    // unchanged until the spawn call returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
    // posix_spawn returns its error number instead of setting errno, which is why `rc` goes to
    // strerror.
    if (rc != 0) {
        die("cannot start " + program + ": " + std::strerror(rc));
    }
    // The child has not been waited for yet, so the pid still names it even if it has already
    // ended.
    if (start.started) {
        start.started(pid);
    }
    // The child's ends must be closed here: a read end reports the end of the stream once the last
    // writer is gone, and a copy left in this process would keep the loop below running.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    // With nothing to send, closing at once lets the child read an end of file instead of waiting.
    if (input.empty()) {
        inWrite.reset();
    }

    ToolResult result;
    // A child that still holds its outputs after two minutes is killed, and the loop then goes on
    // reading until those outputs close.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool killed = false;
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        // Closed descriptors are left out, so positions in `fds` shift from round to round and the
        // code below matches entries by descriptor instead of by index.
        auto watch = [&](const Fd& fd, short events) {
            if (fd.get() >= 0) {
                fds[count++] = pollfd{fd.get(), events, 0};
            }
        };
        watch(inWrite, POLLOUT);
        watch(outRead, POLLIN);
        watch(errRead, POLLIN);
        // The one second limit brings the loop round to the deadline check even when the child is
        // silent.
        const int ready = ::poll(fds, count, 1000);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (!killed && std::chrono::steady_clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == inWrite.get()) {
                // The pipe is non-blocking, so a write takes what fits: if 65536 of 100000 bytes
                // go in, the view keeps the last 34464 for a later round.
                const ssize_t n = ::write(inWrite.get(), input.data(), input.size());
                if (n > 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                }
                // EAGAIN means the pipe is full and is tried again. Another error, such as EPIPE
                // from a child that stopped reading, drops the rest of the input; closing after
                // the last byte gives the child its end of file.
                if ((n < 0 && errno != EAGAIN) || input.empty()) {
                    inWrite.reset();
                }
                continue;
            }
            Fd& fd = fds[i].fd == outRead.get() ? outRead : errRead;
            std::string& sink = fds[i].fd == outRead.get() ? result.out : result.err;
            char buffer[65536];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A pseudo-terminal ends with EIO once the child side closed.
                fd.reset();
            }
        }
    }
    // A child can close its outputs and still be reading input, and waitpid below would then wait
    // for it forever if this end stayed open.
    inWrite.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with code 3 gives status 3; a death by SIGKILL gives status -1 and signal 9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
    }
    return result;
}

namespace {

// Builds the child's whole environment from three defaults plus `env`, so other variables of the
// test process do not leak in. An entry with a value replaces a default, and one without a value
// removes it: HOME with no value runs the tool without HOME. The map holds each name once.
std::vector<std::string> toolEnvironment(const std::string& home, const EnvVars& env) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> vars{
        {"SSL_CERT_FILE", testPki().caFile},
        {"HOME", home},
        {"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
    };
    for (const auto& [name, value] : env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : vars) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// The program under test: the native one, the Windows one through wine, or
// another architecture's under its emulator.
ToolResult runProgramUnderTest(const std::vector<std::string>& args,
                               const std::vector<std::string>& environment, std::string_view input,
                               const std::string& cwd, bool stderrTerminal,
                               const StartOptions& start = {}) {
    // An empty name means that form is not in use. Windows is asked first, so it wins if both
    // names are set.
    if (!windowsProgram().empty()) {
        return runProcess(wineProgram(), windowsArguments(args, environment),
                          windowsEnvironment(environment), input, cwd, stderrTerminal, start);
    }
    if (!emulatedProgram().empty()) {
        return runProcess(emulator(), emulatedArguments(args), emulatedEnvironment(environment),
                          input, cwd, stderrTerminal, start);
    }
    return runProcess(TAVRIN_BINARY, args, environment, input, cwd, stderrTerminal, start);
}

}  // namespace

// Puts standard error alone on a terminal; input and output stay pipes. TERM starts as xterm, and
// an entry in `env` can replace or remove it.
ToolResult runToolOnTerminal(const std::vector<std::string>& args, const EnvVars& env,
                             std::string_view input) {
    TempDir home;
    EnvVars withTerm{{"TERM", "xterm"}};
    for (const auto& [name, value] : env) {
        withTerm[name] = value;
    }
    return runProgramUnderTest(args, toolEnvironment(home.path(), withTerm), input, {}, true);
}

ToolResult runToolWith(const std::vector<std::string>& args, const EnvVars& env,
                       std::string_view input, const std::string& cwd, const StartOptions& start) {
    // The environment points into this directory, so it has to live until the child has been
    // reaped, which is when the call below returns.
    TempDir home;
    return runProgramUnderTest(args, toolEnvironment(home.path(), env), input, cwd, false, start);
}

ToolResult runTool(const std::vector<std::string>& args, const EnvVars& env, std::string_view input,
                   const std::string& cwd) {
    TempDir home;
    return runProgramUnderTest(args, toolEnvironment(home.path(), env), input, cwd, false);
}

}  // namespace tavrin::test

namespace tavrin::test {

struct TerminalSession::Impl {
    TempDir home;
    Fd controller;
    // Kept open after the program ended, so the terminal's modes can still
    // be looked at; this says whether it still has anything to read.
    bool terminalOpen = true;
    Fd output;  // the program's standard output
    std::string terminalName;
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
    // Grows with each pump and is not cleared between waits. Its `err` mixes the program's
    // standard error with the terminal's echo of typed keys.
    ToolResult result;

    // Reads what is ready on the terminal and the output pipe, waiting at
    // most `waitMs`; false once both have ended.
    bool pump(int waitMs) {
        pollfd fds[2];
        nfds_t count = 0;
        if (terminalOpen) {
            fds[count++] = pollfd{controller.get(), POLLIN, 0};
        }
        if (output.get() >= 0) {
            fds[count++] = pollfd{output.get(), POLLIN, 0};
        }
        if (count == 0) {
            return false;
        }
        // A timeout or an interrupted poll also returns true: the result says that something is
        // still open, not that bytes arrived, so callers keep their own deadline.
        if (::poll(fds, count, waitMs) <= 0) {
            return true;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const bool fromTerminal = fds[i].fd == controller.get();
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (fromTerminal ? result.err : result.out)
                    .append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // The terminal reads EIO once nothing has its other side open.
                if (fromTerminal) {
                    terminalOpen = false;
                } else {
                    output.reset();
                }
            }
        }
        return true;
    }

    pid_t startAsJob(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp,
                     int outWrite);

    // Collects the child's status once. `ended` guards against a second waitpid, which would fail
    // or, after the pid was reused, hit another child. With WNOHANG a false result means it is
    // still running; with 0 the call blocks.
    bool reap(int options) {
        if (ended) {
            return true;
        }
        const pid_t got = ::waitpid(pid, &status, options);
        ended = got == pid;
        return ended;
    }
};

TerminalSession::TerminalSession(const std::vector<std::string>& args, const EnvVars& env,
                                 const std::string& program, int columns, bool asJob)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (s.controller.get() < 0 || ::grantpt(s.controller.get()) != 0 ||
        ::unlockpt(s.controller.get()) != 0) {
        die("pseudo-terminal: " + std::string(std::strerror(errno)));
    }
    const char* name = ::ptsname(s.controller.get());
    if (name == nullptr) {
        die("ptsname: " + std::string(std::strerror(errno)));
    }
    // ptsname answers in a buffer that its next call reuses, so the name is copied for the later
    // opens.
    s.terminalName = name;
    {
        // A user's terminal: a line at a time, shown as typed, Ctrl-C a signal.
        Fd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios mode{};
        if (terminal.get() < 0 || ::tcgetattr(terminal.get(), &mode) != 0) {
            die("open " + s.terminalName + ": " + std::strerror(errno));
        }
        // Other mode bits stay as the kernel set them. ICRNL turns a typed carriage return into a
        // newline, and ONLCR turns the program's newline into "\r\n", which is what searches of
        // the shown text will meet.
        mode.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG;
        mode.c_iflag |= ICRNL;
        mode.c_oflag |= OPOST | ONLCR;
        mode.c_cc[VINTR] = 0x03;
        mode.c_cc[VEOF] = 0x04;
        ::tcsetattr(terminal.get(), TCSANOW, &mode);
    }
    // Sized before the start so the program finds its width on the first look. It needs the
    // controller and the name set above.
    if (columns > 0) {
        resize(columns);
    }
    // Closed when the constructor returns, which leaves the write end with the child's side and
    // lets `output` reach its end.
    Fd outWrite;
    makePipe(s.output, outWrite);

    // A session of its own; the terminal, opened by the session leader
    // without O_NOCTTY, becomes its controlling terminal and it the
    // foreground process group, so Ctrl-C reaches it as in a shell.
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&files.actions, outWrite.get(), 1);
    // Copies descriptor 0, so it has to follow the open above.
    posix_spawn_file_actions_adddup2(&files.actions, 0, 2);
    SpawnAttr attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    // A test run started with SIGINT ignored would pass that on through exec, and Ctrl-C would
    // then do nothing to the program.
    for (const int signal : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
        sigaddset(&defaults, signal);
    }
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setsigmask(&attr.attr, &noMask);
    posix_spawnattr_setflags(&attr.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // A program named by the caller runs directly. The emulator, with its own arguments and
    // environment, is used just for the program under test.
    const bool emulated = program.empty() && !emulatedProgram().empty();
    const std::string started = !program.empty() ? program : emulated ? emulator() : TAVRIN_BINARY;
    const std::vector<std::string> words = emulated ? emulatedArguments(args) : args;
    std::vector<char*> argv{const_cast<char*>(started.c_str())};
    for (const std::string& arg : words) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    EnvVars withTerm{{"TERM", "xterm"}};
    for (const auto& [key, value] : env) {
        withTerm[key] = value;
    }
    std::vector<std::string> environment = toolEnvironment(s.home.path(), withTerm);
    if (emulated) {
        environment = emulatedEnvironment(std::move(environment));
    }
    // Taken after the environment has its final form, since replacing the vector would leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    // A job is forked by hand, so the spawn actions and attributes above do not apply to it. The
    // extra shell is needed because the kernel drops a terminal's stop signal for a process group
    // with no parent in the same session; with the shell there, Ctrl-Z can stop the program.
    if (asJob) {
        s.pid = s.startAsJob(started, argv, envp, outWrite.get());
        return;
    }
    const int rc =
        posix_spawn(&s.pid, started.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
    if (rc != 0) {
        die("cannot start " + started + ": " + std::strerror(rc));
    }
}

// The stand-in shell: only calls a child of a threaded process may make.
pid_t TerminalSession::Impl::startAsJob(const std::string& program, std::vector<char*>& argv,
                                        std::vector<char*>& envp, int outWrite) {
    // The terminal reads EIO until someone has its other side open, which
    // `pump` takes for its end: the shell says when it has.
    Fd ready;
    Fd readyWrite;
    makePipe(ready, readyWrite);
    const pid_t shell = ::fork();
    if (shell < 0) {
        die("fork: " + std::string(std::strerror(errno)));
    }
    if (shell > 0) {
        // Without this copy closed, a shell that died before sending its byte would leave the read
        // below blocked; now the read returns 0.
        readyWrite.reset(-1);
        char byte = 0;
        while (::read(ready.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        return shell;
    }
    ::setsid();
    const int terminal = ::open(terminalName.c_str(), O_RDWR);
    if (terminal < 0 || ::dup2(terminal, 0) < 0 || ::dup2(terminal, 2) < 0 ||
        ::dup2(outWrite, 1) < 0) {
        ::_exit(126);
    }
    // If the open returned 0, 1 or 2, the descriptor is itself a standard one and must stay. A
    // higher one would be inherited by the program, as it is not close-on-exec.
    if (terminal > 2) {
        ::close(terminal);
    }
    (void)!::write(readyWrite.get(), "", 1);
    ::close(readyWrite.get());
    sigset_t none;
    sigemptyset(&none);
    // Parent and child both call setpgid, because either may run first and the group has to exist
    // before it is used.
    const pid_t job = ::fork();
    if (job == 0) {
        ::setpgid(0, 0);
        // Taking the terminal from the background: SIGTTOU must not stop us.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
        ::tcsetpgrp(0, ::getpid());
        // Defaults come back after the terminal is taken and before the mask is emptied, so
        // SIGTTOU cannot stop the job on the way. A default SIGTSTP is what lets Ctrl-Z work.
        for (const int signal : {SIGPIPE, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTOU}) {
            ::signal(signal, SIG_DFL);
        }
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (job < 0) {
        ::_exit(126);
    }
    ::setpgid(job, job);
    int jobStatus = 0;
    while (true) {
        // WUNTRACED also reports a stop. No branch below matches one, so the shell waits again and
        // the session outlives the pause.
        const pid_t got = ::waitpid(job, &jobStatus, WUNTRACED);
        if (got < 0 && errno != EINTR) {
            ::_exit(126);
        }
        if (got == job && WIFEXITED(jobStatus)) {
            ::_exit(WEXITSTATUS(jobStatus));
        }
        // For a job ended by SIGINT the shell raises signal 2 on itself; should it survive that,
        // it exits with 128 + 2 = 130.
        if (got == job && WIFSIGNALED(jobStatus)) {
            // Ended as the program was, so the test sees its signal.
            ::signal(WTERMSIG(jobStatus), SIG_DFL);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::kill(::getpid(), WTERMSIG(jobStatus));
            ::_exit(128 + WTERMSIG(jobStatus));
        }
    }
}

namespace {

// The terminal's foreground process group: the program's, as a job.
pid_t foreground(int controller) { return ::tcgetpgrp(controller); }

}  // namespace

// Reads the state letter of the foreground group's leader, whose pid is the group's number. The
// name in brackets may itself hold a bracket, so the last one counts: in "42 (a) b) T 1" it is at
// 8 and the state at 10. A file that cannot be read gives false.
bool TerminalSession::stopped() const {
    const pid_t job = foreground(impl_->controller.get());
    std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() &&
           (text[close + 2] == 'T' || text[close + 2] == 't');
}

// The minus sign addresses the whole process group, so helpers of the program wake up too.
void TerminalSession::resume() { ::kill(-foreground(impl_->controller.get()), SIGCONT); }

// Ends and reaps a child that is still running before `home` goes away with Impl. For a job this
// kills the shell, and the death of a session leader makes the kernel send SIGHUP to the
// foreground group.
TerminalSession::~TerminalSession() {
    if (!impl_->reap(WNOHANG)) {
        ::kill(impl_->pid, SIGKILL);
        impl_->reap(0);
    }
}

// Searches everything shown since the start, so text from an earlier step matches at once. Pumping
// in steps of 100 ms can overrun `limit` by about that much.
bool TerminalSession::waitFor(std::string_view text, std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (impl_->result.err.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > giveUp || !impl_->pump(100)) {
            return false;
        }
    }
    return true;
}

// The bytes pass through the terminal's line handling as keys would: 0x03 becomes SIGINT while
// ISIG is set. An interrupted write removes nothing and is tried again.
void TerminalSession::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = ::write(impl_->controller.get(), keys.data(), keys.size());
        if (n < 0 && errno != EINTR) {
            die("type at the terminal: " + std::string(std::strerror(errno)));
        }
        keys.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
}

// Modes belong to the terminal and not to a descriptor, so a fresh open sees what the program set,
// even after it ended, as long as the controller is open.
bool TerminalSession::echoes() const {
    Fd terminal(::open(impl_->terminalName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    if (terminal.get() < 0 || ::tcgetattr(terminal.get(), &mode) != 0) {
        die("modes of " + impl_->terminalName + ": " + std::strerror(errno));
    }
    return (mode.c_lflag & ECHO) != 0;
}

void TerminalSession::resize(int columns) {
    // Set on the controlling side, the kernel signals the terminal's
    // foreground process group, as a terminal window does.
    winsize size{};
    // Rows are fixed at 24. The width is narrowed to 16 bits, so `columns` has to be at most
    // 65535.
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (::ioctl(impl_->controller.get(), TIOCSWINSZ, &size) != 0) {
        die("resize " + impl_->terminalName + ": " + std::strerror(errno));
    }
}

// Like waitFor, but `done` gets the whole text again after each pump, so it should not count on
// seeing just the new part.
bool TerminalSession::waitUntil(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done(impl_->result.err)) {
        if (std::chrono::steady_clock::now() > giveUp || !impl_->pump(100)) {
            return false;
        }
    }
    return true;
}

// Keeps pumping while it waits, since a program blocked on a full terminal or pipe would not get
// to its exit. After `limit` the child is killed, which shows as status -1 and signal 9.
ToolResult TerminalSession::finish(std::chrono::milliseconds limit) {
    Impl& s = *impl_;
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!s.reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(s.pid, SIGKILL);
            s.reap(0);
            break;
        }
        s.pump(50);
    }
    // What it wrote before it ended: both ends are at their end once read.
    const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Limited to five seconds because a process left behind by the program can hold the terminal
    // or the pipe open.
    while ((s.terminalOpen || s.output.get() >= 0) &&
           std::chrono::steady_clock::now() < drainUntil && s.pump(50)) {
    }
    s.result.status = WIFEXITED(s.status) ? WEXITSTATUS(s.status) : -1;
    s.result.signal = WIFSIGNALED(s.status) ? WTERMSIG(s.status) : 0;
    s.result.coreDumped = WIFSIGNALED(s.status) && WCOREDUMP(s.status);
    return s.result;
}

// A live reference that does no reading: it shows what earlier pumps collected and changes with
// later ones.
const std::string& TerminalSession::shown() const { return impl_->result.err; }

}  // namespace tavrin::test
