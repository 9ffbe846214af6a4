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

// Read by the signal handler, so plain data set before it is installed.
termios savedMode{};
volatile sig_atomic_t echoIsOff = 0;

void putModeBack() {
    if (echoIsOff != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    }
}

void restoreThenEnd(int signal) {
    putModeBack();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Pending until this handler returns, then ends the process by it.
    ::raise(signal);
}

// Echo off for the life of the object; the handlers put the terminal back
// when a signal ends the process meanwhile. A signal the process was told to
// ignore stays ignored.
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
        echoIsOff = 1;
        termios quiet = savedMode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;  // a line at a time, with the terminal's own editing
        // Flushing drops anything typed ahead, which was shown already.
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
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
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    int error() const { return error_; }

  private:
    struct sigaction previous_[kEndingCount] {};
    int error_ = 0;
};

}  // namespace

Result<std::string> readHiddenLine(std::string_view prompt, std::size_t limit) {
    std::string line(limit, '\0');
    std::size_t got = 0;
    int failure = 0;
    {
        EchoOff quiet;
        if (quiet.error() != 0) {
            return fail(osError("read", "/dev/stdin", quiet.error()));
        }
        TAVRIN_TRY(writeStderr(prompt));
        // A canonical terminal hands over at most one line per read.
        while (got < limit && (got == 0 || line[got - 1] != '\n')) {
            int error = 0;
            const long n = detail::readSome(STDIN_FILENO, line.data() + got, limit - got, error);
            if (n < 0) {
                failure = error;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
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
