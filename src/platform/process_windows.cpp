#ifdef _WIN32

#include "platform/windows_support.hpp"

#include <algorithm>
#include <cwchar>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows_rules.hpp"

namespace tavrin::platform {

using windows::toWide;
using windows::UniqueHandle;
using windows::win32Error;

namespace {

// Like a shell running a foreground job: while the child shares the console,
// Ctrl-C and Ctrl-Break are its business; we only wait and report how it
// ended. A handler, not the ignore flag: that flag would be inherited and
// the child could not be interrupted either.
BOOL WINAPI leaveInterruptToChild(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

class ConsoleInterruptsIgnored {
  public:
    ConsoleInterruptsIgnored() : installed_(::SetConsoleCtrlHandler(leaveInterruptToChild, TRUE)) {}
    ~ConsoleInterruptsIgnored() {
        if (installed_) {
            ::SetConsoleCtrlHandler(leaveInterruptToChild, FALSE);
        }
    }
    ConsoleInterruptsIgnored(const ConsoleInterruptsIgnored&) = delete;
    ConsoleInterruptsIgnored& operator=(const ConsoleInterruptsIgnored&) = delete;

  private:
    bool installed_;
};

// A started child that is waited for on every path; one that is still
// running when we leave early is ended first, so none outlives the command.
class Child {
  public:
    explicit Child(HANDLE process) : process_(process) {}
    ~Child() {
        if (running_) {
            kill();
            ::WaitForSingleObject(process_.get(), INFINITE);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void kill() const { ::TerminateProcess(process_.get(), 1); }

    // Waits up to `ms` milliseconds; true once the child has ended.
    bool wait(DWORD ms) {
        if (::WaitForSingleObject(process_.get(), ms) == WAIT_TIMEOUT) {
            return false;
        }
        running_ = false;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.get(), &code);
        end_ = ChildEnd{true, code};
        return true;
    }
    const ChildEnd& end() const { return end_; }

  private:
    UniqueHandle process_;
    bool running_ = true;
    ChildEnd end_;
};

constexpr DWORD kContextPollMs = 50;

bool canEnd(const Context& context) { return context.deadline || context.cancelled != nullptr; }

// An inheritable copy of one of our standard handles for the child; none
// when we have no such handle (started without a console).
UniqueHandle inheritableCopy(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return {};
    }
    return UniqueHandle(copy);
}

// A pipe whose write end the child inherits and whose read end stays ours.
Status makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!::CreatePipe(&reader, &writer, nullptr, 0)) {
        return fail(win32Error("pipe", "for the child's output", ::GetLastError()));
    }
    readEnd.reset(reader);
    writeEnd.reset(writer);
    if (!::SetHandleInformation(writer, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return fail(win32Error("pipe", "for the child's output", ::GetLastError()));
    }
    return {};
}

// Exactly the listed handles reach the child, none of the others that happen
// to be inheritable (sockets of pooled connections, files in use).
class InheritedHandles {
  public:
    InheritedHandles() = default;
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (initialised_) {
            ::DeleteProcThreadAttributeList(list());
        }
    }

    // The error code, if the list cannot be made.
    std::optional<DWORD> make(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.assign(size, 0);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            return ::GetLastError();
        }
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            return ::GetLastError();
        }
        return std::nullopt;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

// Copies one pipe into its stream until the pipe closes; the lock keeps two
// copiers that share a stream from interleaving within a piece.
void copyPipe(HANDLE pipe, std::ostream& sink, std::mutex& sinkLock) {
    char buffer[16384];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            return;
        }
        const std::lock_guard lock(sinkLock);
        sink.write(buffer, static_cast<std::streamsize>(got));
        sink.flush();
    }
}

// The copiers of the child's piped output, joined on every way out.
class Copiers {
  public:
    Copiers() = default;
    Copiers(const Copiers&) = delete;
    Copiers& operator=(const Copiers&) = delete;
    ~Copiers() { join(); }

    // False when no thread could be started for it.
    bool start(HANDLE pipe, std::ostream& sink) {
        try {
            threads_.emplace_back(copyPipe, pipe, std::ref(sink), std::ref(lock_));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        threads_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// Our environment block without the withheld variables, names compared as
// Windows compares them: without regard to case. Left empty when nothing is
// withheld, for the child to inherit the block as it is. The error code when
// the block cannot be made: the child is then not started at all, since
// inheriting ours would hand it what was to be withheld.
std::optional<DWORD> childEnvironment(const std::vector<std::string>& withheld,
                                      std::vector<wchar_t>& block) {
    block.clear();
    if (withheld.empty()) {
        return std::nullopt;
    }
    std::vector<std::wstring> names;
    for (const std::string& name : withheld) {
        auto wide = toWide(name);
        if (!wide) {
            return ERROR_INVALID_PARAMETER;
        }
        names.push_back(std::move(*wide));
    }
    wchar_t* const strings = ::GetEnvironmentStringsW();
    if (strings == nullptr) {
        const DWORD error = ::GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // A leading '=' is part of the name (the hidden "=C:" entries).
        const std::size_t equals = text.find(L'=', 1);
        const std::wstring_view name = text.substr(0, equals);
        const bool drop = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
            return ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), n.data(),
                                          static_cast<int>(n.size()), TRUE) == CSTR_EQUAL;
        });
        if (!drop) {
            block.insert(block.end(), text.begin(), text.end());
            block.push_back(L'\0');
        }
    }
    ::FreeEnvironmentStringsW(strings);
    if (block.empty()) {
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return std::nullopt;
}

}  // namespace

Result<ChildEnd> runProgram(const Context& context, std::string_view name,
                            const std::vector<std::string>& args, ChildOutput output,
                            const std::vector<std::string>& withheld) {
    TAVRIN_TRY_VALUE(const std::string path, findExecutable(name));
    auto application = toWide(path);
    auto commandLine = toWide(windows_rules::commandLine(name, args));
    if (!application || !commandLine) {
        return fail("exec " + path + ": an argument is not UTF-8 text");
    }

    UniqueHandle outRead, errRead;
    UniqueHandle childIn = inheritableCopy(STD_INPUT_HANDLE);
    UniqueHandle childOut, childErr;
    if (output.out != nullptr) {
        TAVRIN_TRY(makePipe(outRead, childOut));
    } else {
        childOut = inheritableCopy(STD_OUTPUT_HANDLE);
    }
    if (output.err != nullptr) {
        TAVRIN_TRY(makePipe(errRead, childErr));
    } else {
        childErr = inheritableCopy(STD_ERROR_HANDLE);
    }

    std::vector<HANDLE> inherited;
    for (const UniqueHandle* handle : {&childIn, &childOut, &childErr}) {
        if (*handle) {
            inherited.push_back(handle->get());
        }
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childIn.get();
    startup.StartupInfo.hStdOutput = childOut.get();
    startup.StartupInfo.hStdError = childErr.get();
    InheritedHandles handleList;
    DWORD flags = 0;
    std::vector<wchar_t> environment;
    if (auto error = childEnvironment(withheld, environment)) {
        return fail(win32Error("exec", path, *error));
    }
    if (!environment.empty()) {
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (!inherited.empty()) {
        if (auto error = handleList.make(inherited)) {
            return fail(win32Error("exec", path, *error));
        }
        startup.lpAttributeList = handleList.list();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // In place before the child exists, so no keystroke falls between.
    ConsoleInterruptsIgnored interrupts;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(application->c_str(), commandLine->data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, flags,
                          environment.empty() ? nullptr : environment.data(), nullptr,
                          &startup.StartupInfo, &started)) {
        return fail(win32Error("exec", path, ::GetLastError()));
    }
    ::CloseHandle(started.hThread);
    Child child(started.hProcess);
    // Only the child holds the write ends now, so the pipes close with it.
    childIn.reset();
    childOut.reset();
    childErr.reset();

    Copiers copiers;
    if ((outRead && !copiers.start(outRead.get(), *output.out)) ||
        (errRead && !copiers.start(errRead.get(), *output.err))) {
        child.kill();
        child.wait(INFINITE);
        copiers.join();
        return fail("exec " + path + ": no thread to copy the child's output");
    }
    if (canEnd(context)) {
        while (!child.wait(kContextPollMs)) {
            if (context.done()) {
                child.kill();
            }
        }
    } else {
        child.wait(INFINITE);
    }
    copiers.join();
    return child.end();
}

}  // namespace tavrin::platform

#endif  // _WIN32
