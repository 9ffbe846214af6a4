#ifdef _WIN32

#include "platform/windows_support.hpp"

#include <algorithm>
#include <string>

#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace tavrin::platform {

using windows::toUtf8;
using windows::win32Error;

namespace {

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// What a console program ended by Ctrl-C exits with.
constexpr UINT kControlCExit = 0xC000013A;

// The input console's mode before echo went off; put back by the handler
// when Ctrl-C or a closed console ends the process meanwhile.
HANDLE promptInput = nullptr;
DWORD savedMode = 0;

BOOL WINAPI restoreOnEnd(DWORD) {
    ::SetConsoleMode(promptInput, savedMode);
    return FALSE;  // the next handler, in the end the system's, ends the process
}

class EchoOff {
  public:
    explicit EchoOff(HANDLE input) {
        if (!::GetConsoleMode(input, &savedMode)) {
            error_ = ::GetLastError();
            return;
        }
        promptInput = input;
        ::SetConsoleCtrlHandler(restoreOnEnd, TRUE);
        active_ = true;
        const DWORD quiet = (savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                            ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
        if (!::SetConsoleMode(input, quiet)) {
            error_ = ::GetLastError();
        }
    }
    ~EchoOff() {
        if (active_) {
            ::SetConsoleMode(promptInput, savedMode);
            ::SetConsoleCtrlHandler(restoreOnEnd, FALSE);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    DWORD error() const { return error_; }

  private:
    bool active_ = false;
    DWORD error_ = 0;
};

}  // namespace

bool stdinIsTerminal() { return isConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

std::size_t stderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return 0;
    }
    // The visible window, not the buffer, which may be far wider.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

Result<std::string> readHiddenLine(std::string_view prompt, std::size_t limit) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    std::wstring wide;
    std::string line;
    DWORD error = 0;
    {
        EchoOff quiet(input);
        if (quiet.error() != 0) {
            return fail(win32Error("read", "standard input", quiet.error()));
        }
        TAVRIN_TRY(writeStderr(prompt));
        // The console hands over UTF-16; the line ends with CR LF once Enter
        // is pressed. A wide character is at least one byte of UTF-8, so
        // reading `limit` of them is always enough.
        while (wide.size() < limit && (wide.empty() || wide.back() != L'\n')) {
            wchar_t buffer[1024];
            DWORD got = 0;
            const DWORD want =
                static_cast<DWORD>(std::min<std::size_t>(std::size(buffer), limit - wide.size()));
            if (!::ReadConsoleW(input, buffer, want, &got, nullptr)) {
                error = ::GetLastError();
                break;
            }
            if (got == 0) {
                break;
            }
            wide.append(buffer, got);
        }
    }
    (void)writeStderr("\n");
    if (error != 0 && wide.empty()) {
        return fail(win32Error("read", "standard input", error));
    }
    line = toUtf8(wide);
    if (line.size() > limit) {
        line.resize(limit);
    }
    return line;
}

namespace {

std::atomic<bool> interruptSeen{false};
HANDLE wakeEvent = nullptr;

BOOL WINAPI noteInterrupt(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    interruptSeen.store(true);
    if (wakeEvent != nullptr) {
        ::SetEvent(wakeEvent);
    }
    return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interruptSeen.store(false);
    wakeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    installed_ = ::SetConsoleCtrlHandler(noteInterrupt, TRUE) != 0;
}

InterruptWatch::~InterruptWatch() {
    if (installed_) {
        ::SetConsoleCtrlHandler(noteInterrupt, FALSE);
    }
    if (wakeEvent != nullptr) {
        ::CloseHandle(std::exchange(wakeEvent, nullptr));
    }
}

const std::atomic<bool>* InterruptWatch::flag() const { return &interruptSeen; }

void InterruptWatch::sleepUntil(std::chrono::steady_clock::time_point until) const {
    while (!interruptSeen.load()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        const DWORD ms = static_cast<DWORD>(std::min<long long>(left.count(), 60'000));
        if (wakeEvent != nullptr) {
            ::WaitForSingleObject(wakeEvent, ms);
        } else {
            ::Sleep(ms);
        }
    }
}

namespace {

std::atomic<bool> stopRequested{false};

BOOL WINAPI noteStop(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    stopRequested.store(true);
    return TRUE;
}

}  // namespace

const std::atomic<bool>& catchStopRequests() {
    // Heard even where the parent left Ctrl-C ignored, as SIGINT is elsewhere.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(noteStop, TRUE);
    return stopRequested;
}

void endAsInterrupted() {
    flushStandardOutput();
    ::ExitProcess(kControlCExit);
}

}  // namespace tavrin::platform

#endif
