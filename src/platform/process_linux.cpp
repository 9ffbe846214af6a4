/*
 * Runs one external program through posix_spawn and reports how it ended. Optional pipes are made
 * first, then the descriptor actions, signal attributes, argv and environment are prepared, and
 * the terminal signals are ignored just before the spawn. After it, a single thread copies the
 * pipes into the caller's streams until both close, then reaps the child. Both stages look at the
 * context at short intervals and kill the child once it is done. Small owning types undo each
 * step, so an early return leaves neither a running child nor changed signal handlers.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "platform/platform.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tavrin::platform {

namespace {

// Pairs init with destroy, so the early returns in runProgram release the action list. Not
// copyable, since two owners would destroy the same list.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Like a shell running a foreground job: while the child has the terminal,
// Ctrl-C and Ctrl-\ are its business; we only wait and report how it ended.
class TerminalSignalsIgnored {
  public:
    TerminalSignalsIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &savedInt_);
        ::sigaction(SIGQUIT, &ignore, &savedQuit_);
    }
    ~TerminalSignalsIgnored() {
        ::sigaction(SIGINT, &savedInt_, nullptr);
        ::sigaction(SIGQUIT, &savedQuit_, nullptr);
    }
    TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
    TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

  private:
    struct sigaction savedInt_ {};
    struct sigaction savedQuit_ {};
};

// A started child that is reaped on every path; one that is still running
// when we leave early is killed first, so none outlives the command.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            (void)wait(false);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Call only before wait() has returned true: from then on pid_ is -1, which kill(2) takes as
    // every process we may signal.
    void kill() const { ::kill(pid_, SIGKILL); }

    // With `poll`, returns false at once when the child has not ended yet.
    bool wait(bool poll) {
        int status = 0;
        while (true) {
            const pid_t got = ::waitpid(pid_, &status, poll ? WNOHANG : 0);
            // Zero comes back only with WNOHANG: the child is still running and pid_ stays valid
            // for kill() and another wait().
            if (got == 0) {
                return false;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Forgotten once reaped, since the system may give the number to another process; the
            // destructor then has nothing to kill.
            pid_ = -1;
            if (got < 0) {
                // The status could not be had, so the end is reported as signal number 0.
                // Otherwise exit(3) gives {true, 3} and a death by SIGKILL gives {false, 9}.
                end_ = ChildEnd{false, 0};
            } else if (WIFEXITED(status)) {
                end_ = ChildEnd{true, static_cast<std::uint64_t>(WEXITSTATUS(status))};
            } else {
                end_ = ChildEnd{false, static_cast<std::uint64_t>(WTERMSIG(status))};
            }
            return true;
        }
    }
    const ChildEnd& end() const { return end_; }

  private:
    pid_t pid_;
    ChildEnd end_;
};

// Upper bound on how long a wait sleeps before it looks at the context again.
constexpr int kContextPollMs = 50;

// A context with neither deadline nor cancel flag cannot end, so the waits may block without
// waking up.
bool canEnd(const Context& context) { return context.deadline || context.cancelled != nullptr; }

// Copies the child's piped output into the streams until both pipes close.
void copyOutput(const Context& context, const Child& child, UniqueFd& outPipe, std::ostream* out,
                UniqueFd& errPipe, std::ostream* err) {
    while (outPipe || errPipe) {
        // Rebuilt on each pass, so a closed pipe drops out; with only the error pipe left it sits
        // at index 0.
        pollfd fds[2];
        nfds_t count = 0;
        if (outPipe) {
            fds[count++] = pollfd{outPipe.get(), POLLIN, 0};
        }
        if (errPipe) {
            fds[count++] = pollfd{errPipe.get(), POLLIN, 0};
        }
        const int ready = ::poll(fds, count, canEnd(context) ? kContextPollMs : -1);
        // Checked after a timeout as well as after output, so a child that keeps writing is
        // stopped too. The loop goes on afterwards to drain what is still in the pipes.
        if (canEnd(context) && context.done()) {
            child.kill();
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A hangup is reported although only POLLIN was asked for; read() then hands over the
            // remaining bytes before it returns 0.
            if (fds[i].revents == 0) {
                continue;
            }
            // Matched by descriptor, not by index, because the output pipe may have been closed
            // earlier in this same pass. An open pipe implies a non-null stream: runProgram makes
            // one only for a stream it was given.
            const bool isOut = outPipe && fds[i].fd == outPipe.get();
            UniqueFd& pipe = isOut ? outPipe : errPipe;
            std::ostream& sink = isOut ? *out : *err;
            char buffer[16384];
            const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
            if (n > 0) {
                sink.write(buffer, n);
                sink.flush();
            } else if (n == 0 || errno != EINTR) {
                pipe.close();
            }
        }
    }
}

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in the process; the copy
    // that dup2 makes in the child does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail(osError("pipe", "for the child's output", errno));
    }
    readEnd = UniqueFd(fds[0]);
    writeEnd = UniqueFd(fds[1]);
    return {};
}

// Our environment without the withheld variables, names compared exactly.
std::vector<char*> childEnvironment(const std::vector<std::string>& withheld) {
    // Holds pointers into environ's own strings, not copies, so the result is good only while the
    // environment stays unchanged.
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // "PATH=/bin" gives "PATH"; an entry without '=' counts as a name in full.
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end()) {
            entries.push_back(*entry);
        }
    }
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

Result<ChildEnd> runProgram(const Context& context, std::string_view name,
                            const std::vector<std::string>& args, ChildOutput output,
                            const std::vector<std::string>& withheld) {
    TAVRIN_TRY_VALUE(const std::string path, findExecutable(name));

    UniqueFd outRead, outWrite, errRead, errWrite;
    if (output.out != nullptr) {
        TAVRIN_TRY(makePipe(outRead, outWrite));
    }
    if (output.err != nullptr) {
        TAVRIN_TRY(makePipe(errRead, errWrite));
    }

    FileActions files;
    if (outWrite) {
        // The actions run in the child in the order added, so the pipe ends are duplicated onto 1
        // and 2 before everything from 3 up is closed.
        posix_spawn_file_actions_adddup2(&files.actions, outWrite.get(), STDOUT_FILENO);
    }
    if (errWrite) {
        posix_spawn_file_actions_adddup2(&files.actions, errWrite.get(), STDERR_FILENO);
    }
    // Nothing of ours beyond the three standard streams reaches the child
    // (pooled connections, files in use).
    posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

    // Default dispositions and an empty mask in the child, whatever this
    // process ignores or blocks.
    SpawnAttr attr;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr.attr, &all);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    // The two sets take effect only with these flags. Without the first, the ignored SIGINT and
    // SIGQUIT would survive the exec and the child could not be interrupted.
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // A string_view need not end in a null character, so argv[0] needs its own string. Like args,
    // it must outlive the spawn call, since argv only points into them.
    const std::string program(name);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp = childEnvironment(withheld);

    // Ignored before the child exists, so no keystroke falls between.
    TerminalSignalsIgnored terminalSignals;
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, path.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        return fail(osError("exec", path, rc));
    }
    Child child(pid);
    // Our copies of the write ends must go before the copying starts: while one is open, the read
    // end never reports end of file and copyOutput would not return.
    outWrite.close();
    errWrite.close();

    copyOutput(context, child, outRead, output.out, errRead, output.err);
    // Closed pipes do not mean an ended child: it may close its output and run on, or have had no
    // pipes at all. So the context is still watched here.
    if (canEnd(context)) {
        while (!child.wait(true)) {
            if (context.done()) {
                child.kill();
            }
            ::poll(nullptr, 0, kContextPollMs);
        }
    } else {
        child.wait(false);
    }
    return child.end();
}

}  // namespace tavrin::platform
