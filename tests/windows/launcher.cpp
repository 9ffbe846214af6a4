// Starts a program the way a Windows parent would, for tests run under wine:
//
//   launcher [--unset NAME]... [--set NAME=VALUE]... -- PROGRAM [ARG]...
//
// The child inherits the standard handles and gets this process's
// environment with the changes; the launcher ends with the child's exit
// code. Copied to a file named explorer.exe it stands in for the desktop
// shell as the child's parent.

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

// The usual quoting of one argument for CommandLineToArgvW and the C runtime.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

bool sameName(const std::wstring& entry, const std::wstring& name) {
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> unset;
    std::vector<std::wstring> set;
    int at = 1;
    for (; at < argc; ++at) {
        const std::wstring arg = argv[at];
        if (arg == L"--") {
            ++at;
            break;
        }
        if (arg == L"--unset" && at + 1 < argc) {
            unset.emplace_back(argv[++at]);
        } else if (arg == L"--set" && at + 1 < argc) {
            set.emplace_back(argv[++at]);
        } else {
            fwprintf(stderr, L"launcher: unexpected argument %ls\n", arg.c_str());
            return 2;
        }
    }
    if (at >= argc) {
        fwprintf(stderr, L"launcher: no program\n");
        return 2;
    }

    std::vector<std::wstring> environment;
    if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            environment.emplace_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    auto drop = [&environment](const std::wstring& name) {
        std::erase_if(environment, [&name](const std::wstring& e) { return sameName(e, name); });
    };
    for (const auto& name : unset) {
        drop(name);
    }
    for (const auto& entry : set) {
        drop(entry.substr(0, entry.find(L'=')));
        environment.push_back(entry);
    }
    std::wstring block;
    for (const auto& entry : environment) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';

    std::wstring commandLine;
    for (int i = at; i < argc; ++i) {
        if (!commandLine.empty()) {
            commandLine += L' ';
        }
        commandLine += quoted(argv[i]);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(argv[at], commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process)) {
        fwprintf(stderr, L"launcher: cannot start %ls: error %lu\n", argv[at], GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
