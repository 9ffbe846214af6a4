#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/descriptor.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace tavrin::platform {

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::size_t stderrColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

namespace {

// The signals that end a prompt; each leaves the terminal as it found it.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEndingCount = std::size(kEndingSignals);

// Read by the signal handlers, so plain data set before they are installed.
termios savedMode{};
termios quietMode{};
volatile sig_atomic_t echoIsOff = 0;

// The line being read, for the stop handler to keep what was typed of it.
// The handler runs only while the reader waits for input (SIGTSTP is blocked
// otherwise), so `got` is never changed under the reader's feet.
struct HiddenLine {
    std::string_view prompt;
    char* data = nullptr;
    std::size_t limit = 0;
    volatile std::size_t got = 0;
};
HiddenLine* volatile hiddenLine = nullptr;

void putModeBack() {
    if (echoIsOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    }
}

void restoreThenEnd(int signal) {
    // What was typed of the key stays in the terminal's queue (the prompt
    // keeps it there for Ctrl-Z) and would go to the shell next.
    if (echoIsOff != 0) {
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    }
    putModeBack();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Pending until this handler returns, then ends the process by it.
    ::raise(signal);
}

struct sigaction stopHandler {};

// Ctrl-Z: what was typed of the line so far is taken out of the terminal,
// which would otherwise hand it to the shell, and echo is put back while the
// process is stopped as it would have been without us. Once continued (or if
// the stop was discarded, as in an orphaned process group), echo goes off
// again and the prompt is shown anew; in the background, setting the mode
// stops the process by SIGTTOU until it is in the foreground again.
void stopWithEchoOn(int) {
    const int saved = errno;
    HiddenLine* const line = hiddenLine;
    if (echoIsOff != 0 && line != nullptr) {
        // Out of canonical mode the line typed so far can be read as it is.
        termios draining = quietMode;
        draining.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        draining.c_cc[VMIN] = 0;
        draining.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &draining) == 0) {
            while (line->got < line->limit) {
                const ssize_t n =
                    ::read(STDIN_FILENO, line->data + line->got, line->limit - line->got);
                if (n <= 0) {
                    break;
                }
                line->got = line->got + static_cast<std::size_t>(n);
            }
        }
    }
    putModeBack();

    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGTSTP, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    sigset_t before;
    ::sigprocmask(SIG_UNBLOCK, &only, &before);
    ::raise(SIGTSTP);  // stops here until SIGCONT
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &stopHandler, nullptr);

    if (echoIsOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quietMode);
        if (line != nullptr) {
            (void)!::write(STDERR_FILENO, line->prompt.data(), line->prompt.size());
        }
    }
    errno = saved;
}

// Echo off for the life of the object; the handlers put the terminal back
// when a signal ends the process meanwhile, and while Ctrl-Z stops it. A
// signal the process was told to ignore stays ignored. SIGTSTP is blocked
// but while the reader waits (`waiting` is the mask to wait with).
class EchoOff {
  public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &savedMode) != 0) {
            error_ = errno;
            return;
        }
        struct sigaction handler {};
        handler.sa_handler = restoreThenEnd;
        sigemptyset(&handler.sa_mask);
        for (const int signal : kEndingSignals) {
            sigaddset(&handler.sa_mask, signal);
        }
        for (std::size_t i = 0; i < kEndingCount; ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_IGN) {
                ::sigaction(kEndingSignals[i], &handler, nullptr);
            }
        }
        quietMode = savedMode;
        quietMode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quietMode.c_lflag |= ICANON;  // a line at a time, with the terminal's own editing
        // Ctrl-Z must not drop what was typed of the line: the stop handler
        // takes it.
        quietMode.c_lflag |= NOFLSH;
        stopHandler = handler;
        stopHandler.sa_handler = stopWithEchoOn;
        ::sigaction(SIGTSTP, nullptr, &previousStop_);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        ::sigprocmask(SIG_BLOCK, &stop, &previousMask_);
        waiting_ = previousMask_;
        sigdelset(&waiting_, SIGTSTP);
        if (previousStop_.sa_handler != SIG_IGN) {
            ::sigaction(SIGTSTP, &stopHandler, nullptr);
        }
        echoIsOff = 1;
        // Flushing drops anything typed ahead, which was shown already.
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quietMode) != 0) {
            error_ = errno;
        }
    }
    ~EchoOff() {
        if (echoIsOff == 0) {
            return;
        }
        putModeBack();
        echoIsOff = 0;
        for (std::size_t i = 0; i < kEndingCount; ++i) {
            ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
        ::sigaction(SIGTSTP, &previousStop_, nullptr);
        // A Ctrl-Z still pending stops the process now, with echo on.
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    int error() const { return error_; }
    const sigset_t& waiting() const { return waiting_; }

  private:
    struct sigaction previous_[kEndingCount] {};
    struct sigaction previousStop_ {};
    sigset_t previousMask_{};
    sigset_t waiting_{};
    int error_ = 0;
};

}  // namespace

Result<std::string> readHiddenLine(std::string_view prompt, std::size_t limit) {
    std::string line(limit, '\0');
    HiddenLine hidden{prompt, line.data(), limit, 0};
    std::size_t got = 0;
    int failure = 0;
    {
        EchoOff quiet;
        if (quiet.error() != 0) {
            return fail(osError("read", "/dev/stdin", quiet.error()));
        }
        hiddenLine = &hidden;
        struct Unset {
            ~Unset() { hiddenLine = nullptr; }
        } unset;
        TAVRIN_TRY(writeStderr(prompt));
        // A canonical terminal hands over at most one line per read.
        while (hidden.got < limit && (hidden.got == 0 || line[hidden.got - 1] != '\n')) {
            // Ctrl-Z is let in only here, between reads.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::ppoll(&input, 1, nullptr, &quiet.waiting()) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure = errno;
                break;
            }
            int error = 0;
            const std::size_t at = hidden.got;
            const long n = detail::readSome(STDIN_FILENO, line.data() + at, limit - at, error);
            if (n < 0) {
                failure = error;
            }
            if (n <= 0) {
                break;
            }
            hidden.got = at + static_cast<std::size_t>(n);
        }
        got = hidden.got;
    }
    (void)writeStderr("\n");
    if (failure != 0 && got == 0) {
        return fail(osError("read", "/dev/stdin", failure));
    }
    line.resize(got);
    return line;
}

namespace {

std::atomic<bool> interruptSeen{false};
// The write end of the pipe that wakes a sleep; set before the handler is.
volatile sig_atomic_t wakeFd = -1;

void noteInterrupt(int) {
    const int saved = errno;
    interruptSeen.store(true);
    if (wakeFd >= 0) {
        const char byte = 1;
        (void)!::write(wakeFd, &byte, 1);
    }
    errno = saved;
}

UniqueFd wakeRead;
UniqueFd wakeWrite;
struct sigaction previousInterrupt {};

}  // namespace

InterruptWatch::InterruptWatch() {
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    if (current.sa_handler == SIG_IGN) {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = UniqueFd(fds[0]);
        wakeWrite = UniqueFd(fds[1]);
        wakeFd = fds[1];
    }
    interruptSeen.store(false);
    struct sigaction handler {};
    handler.sa_handler = noteInterrupt;
    sigemptyset(&handler.sa_mask);
    // Let the system calls in flight (a poll, a read) see it as EINTR.
    handler.sa_flags = 0;
    installed_ = ::sigaction(SIGINT, &handler, &previousInterrupt) == 0;
}

InterruptWatch::~InterruptWatch() {
    if (installed_) {
        ::sigaction(SIGINT, &previousInterrupt, nullptr);
    }
    wakeFd = -1;
    wakeWrite = UniqueFd();
    wakeRead = UniqueFd();
}

const std::atomic<bool>* InterruptWatch::flag() const { return &interruptSeen; }

void InterruptWatch::sleepUntil(std::chrono::steady_clock::time_point until) const {
    while (!interruptSeen.load()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd wake{wakeRead.get(), POLLIN, 0};
        ::poll(&wake, wakeRead ? 1 : 0,
               static_cast<int>(std::min<long long>(left.count(), 60'000)));
    }
}

namespace {

std::atomic<bool> stopRequested{false};

void noteStop(int) { stopRequested.store(true); }

}  // namespace

const std::atomic<bool>& catchStopRequests() {
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return stopRequested;
}

void endAsInterrupted() {
    flushStandardOutput();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGINT, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(SIGINT);
    ::_exit(128 + SIGINT);  // not reached unless the signal is blocked elsewhere
}

}  // namespace tavrin::platform
