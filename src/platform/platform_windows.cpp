/*
 * Implements the platform layer on Win32 and the C runtime: start and end of the process, text
 * conversion, sockets, and reading, locking and publishing files. Paths are UTF-8 outside and pass
 * through toWide before a wide call. New content goes to a temporary file beside its target,
 * created with an owner-only DACL, and is closed before it is moved to the final name; if a step
 * fails, the temporary file is deleted. C runtime failures are told through errno and osError,
 * Win32 failures through GetLastError and win32Error, and the two kinds of code must not be mixed.
 */
#ifdef _WIN32

#include "platform/windows_support.hpp"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tlhelp32.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/platform.hpp"
#include "platform/windows_rules.hpp"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Some SDK headers lack this console mode flag, so it is supplied here.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace tavrin::platform {

namespace windows {

// Strict: malformed UTF-8 gives nullopt instead of replacement characters, so a damaged path
// cannot come to name another file. Empty input is answered first because MultiByteToWideChar
// treats a length of 0 as an error.
std::optional<std::wstring> toWide(std::string_view utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int length = static_cast<int>(utf8.size());
    // The first call only measures, the second converts. With an explicit length no terminator is
    // counted: the two bytes of "é" need one wchar_t, a four-byte character needs two.
    const int needed =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (needed <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(),
                              needed) != needed) {
        return std::nullopt;
    }
    return wide;
}

// Lenient where toWide is strict: an unpaired surrogate becomes U+FFFD, so such a name does not
// survive the way there and back. Failure and empty input both give an empty string.
std::string toUtf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    const int written = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, utf8.data(), needed,
                                              nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(std::max(written, 0)));
    return utf8;
}

std::string systemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to memory of its own, hence the cast of
    // &buffer and the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed
    // for placeholders such as %1.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (length > 0 && buffer != nullptr) {
        message = toUtf8(std::wstring_view(buffer, length));
    }
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // System texts usually end in a full stop and a line break, which would spoil a message built
    // around them.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    if (message.empty()) {
        message = "error " + std::to_string(code);
    }
    return message;
}

// Has the shape of osError, but code must be a GetLastError value, not an errno.
std::string win32Error(std::string_view op, std::string_view path, DWORD code) {
    std::string message(op);
    message += ' ';
    message += path;
    message += ": ";
    message += systemMessage(code);
    return message;
}

}  // namespace windows

using windows::toUtf8;
using windows::toWide;
using windows::UniqueHandle;
using windows::win32Error;

namespace {

// The console's output code page as it was before we set UTF-8, put back
// when the program ends so the console is left as we found it.
UINT savedOutputCodePage = 0;

// Registered with atexit by initialiseProcess; 0 means that the code page was never changed.
void restoreOutputCodePage() {
    if (savedOutputCodePage != 0) {
        ::SetConsoleOutputCP(savedOutputCodePage);
    }
}

// GetConsoleMode succeeds only for a console, so a stream redirected to a file or pipe gives
// false.
bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// An unset variable and an empty one look the same to the caller.
std::string variable(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value != nullptr ? toUtf8(value) : std::string();
}

// The CRT descriptor of a file opened for reading; -1 with errno set.
int openRead(const std::string& path) {
    auto wide = toWide(path);
    if (!wide) {
        // Callers report errno after a failure, so a path that cannot be converted has to set it
        // too.
        errno = EILSEQ;
        return -1;
    }
    // Binary mode keeps CR LF pairs and Ctrl-Z as they are in the file; NOINHERIT keeps the
    // descriptor out of child processes.
    return ::_wopen(wide->c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// The largest piece one CRT read or write is asked to move.
constexpr std::size_t kMaxChunk = 1u << 30;

// Goes by attributes alone, and those of a symbolic link are its own, so a link to a file counts
// even when its target is gone.
bool isRegularFile(const std::string& path) {
    auto wide = toWide(path);
    if (!wide) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// A DACL of one entry, full control for the user running the program,
// protected from what the directory would pass on: the file is the owner's
// alone wherever it is created.
class PrivateFileSecurity {
  public:
    PrivateFileSecurity() = default;
    // Not copyable, because attributes_ points at descriptor_ and that at the bytes of acl_; a
    // copy would still point into the first object.
    PrivateFileSecurity(const PrivateFileSecurity&) = delete;
    PrivateFileSecurity& operator=(const PrivateFileSecurity&) = delete;

    // The attributes to create the file with, or the error code.
    std::optional<DWORD> make() {
        HANDLE rawToken = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
            return ::GetLastError();
        }
        UniqueHandle token(rawToken);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        // The call above is expected to fail; it is made for the size, since a SID varies in
        // length.
        if (size == 0) {
            return ::GetLastError();
        }
        user_.assign(size, 0);
        if (!::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
            return ::GetLastError();
        }
        // The SID lies inside user_, which must not be resized while sid is in use.
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        // ACCESS_ALLOWED_ACE already contains the first DWORD of the SID, so that is taken off
        // again. For a SID of 28 bytes: 8 + 12 - 4 + 28 = 44.
        const DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                                 sizeof(DWORD) + ::GetLengthSid(sid));
        acl_.assign(aclSize, 0);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        // The order matters: the list must exist before its entry, and the descriptor before its
        // DACL and control bits. The chain stops at the first failure, so GetLastError belongs to
        // that call.
        if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return ::GetLastError();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return std::nullopt;
    }
    // To be used only after make() has returned nullopt, and only while this object lives.
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  private:
    // Storage that the descriptor depends on: it keeps a pointer to the ACL, not a copy.
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Writes all of data; the error code of the first failure.
std::optional<DWORD> writeHandle(HANDLE handle, std::string_view data) {
    // A returned value means failure, the reverse of Status. Empty data succeeds without a call.
    while (!data.empty()) {
        // The cap keeps the count within a DWORD: 3 GiB goes out in three pieces if each is
        // written in full.
        const DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxChunk));
        DWORD written = 0;
        if (!::WriteFile(handle, data.data(), want, &written, nullptr)) {
            return ::GetLastError();
        }
        data.remove_prefix(written);
    }
    return std::nullopt;
}

// A file just created, removed again on every way out but success.
class NewFileGuard {
  public:
    // Takes over the handle, which the caller must not close itself.
    NewFileGuard(std::wstring path, HANDLE handle) : path_(std::move(path)), handle_(handle) {}
    NewFileGuard(const NewFileGuard&) = delete;
    NewFileGuard& operator=(const NewFileGuard&) = delete;
    ~NewFileGuard() {
        // The file was opened without sharing, so it could not be deleted while this handle is
        // open.
        handle_.close();
        if (!path_.empty()) {
            ::DeleteFileW(path_.c_str());
        }
    }
    HANDLE handle() const { return handle_.get(); }
    const std::wstring& path() const { return path_; }
    // Lets the caller see the result of closing, which the destructor has no way to report.
    bool close() { return handle_.close(); }
    // An empty path tells the destructor that there is nothing to delete. Needed once the file has
    // been moved or someone else removes it.
    void keep() { path_.clear(); }

  private:
    std::wstring path_;
    UniqueHandle handle_;
};

}  // namespace

void initialiseProcess() {
    // A standard handle the process was started without needs nothing here:
    // the C runtime keeps descriptors 0 to 2 reserved for them, so no file
    // takes their numbers (sockets have none), writing to them fails, and a
    // child is handed no handle in their place.
    // Bytes pass as they are: no CR added before LF, no Ctrl-Z end of input.
    // A stream a program without a console lacks has no descriptor to set.
    for (FILE* stream : {stdin, stdout, stderr}) {
        if (const int fd = ::_fileno(stream); fd >= 0) {
            (void)::_setmode(fd, _O_BINARY);
        }
    }
    // Everything we write is UTF-8; a console must show it as such.
    if (isConsole(::GetStdHandle(STD_OUTPUT_HANDLE)) ||
        isConsole(::GetStdHandle(STD_ERROR_HANDLE))) {
        // GetConsoleOutputCP gives 0 on failure. The old page is saved only after the change
        // succeeded, so the exit handler never undoes something that was not done.
        const UINT current = ::GetConsoleOutputCP();
        if (current != CP_UTF8 && current != 0 && ::SetConsoleOutputCP(CP_UTF8)) {
            savedOutputCodePage = current;
            std::atexit(restoreOutputCodePage);
        }
    }
}

void finishProcess(int status) {
    flushStandardOutput();
    std::fflush(nullptr);
    std::exit(status);  // puts the console's code page back
}

// The narrow argv is in the process's ANSI code page, which may not hold every character, so the
// command line is split again from its wide form. argv serves only if that fails.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
    int count = 0;
    // The array and its strings are one block, freed by the single LocalFree below.
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(toUtf8(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

// A name that is not valid UTF-8 is treated like an unset variable.
std::string environmentVariable(const std::string& name) {
    auto wide = toWide(name);
    return wide ? variable(wide->c_str()) : std::string();
}

// Works on the text of the path, which need not exist. Each failure returns the path as it was
// given.
std::string absolutePath(const std::string& path) {
    auto wide = toWide(path);
    if (!wide || wide->empty()) {
        return path;
    }
    // Asked with no buffer, the function counts the terminator; when it succeeds it does not. For
    // "C:\a" needed is 5 and length is 4.
    const DWORD needed = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return path;
    }
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
    // A length of needed or more means the buffer was too small after all, as when the current
    // directory changed between the two calls.
    if (length == 0 || length >= needed) {
        return path;
    }
    full.resize(length);
    // Trailing separators go, except the one of a drive's root ("C:\").
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) {
        full.pop_back();
    }
    return toUtf8(full);
}

// Windows keeps its root certificates in a system store, not in a directory or a bundle file, so
// neither function has a path to give.
std::string_view systemCertificateDirectory() { return {}; }

std::string_view systemCertificateBundle() { return {}; }

// Only the success of getpeername counts, as it fails on a socket without a peer; the address is
// thrown away. The cast turns -1 into INVALID_SOCKET.
bool socketConnected(std::int64_t socket) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    return static_cast<SOCKET>(socket) != INVALID_SOCKET &&
           ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer),
                         &length) == 0;
}

namespace {

// Ports are stored in network byte order: the bytes 0x01 0xBB are 443. Other address families give
// 0.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

}  // namespace

// The two ends are asked for separately, so a socket that is bound but not connected still reports
// its local port. A failed query leaves its field at the default.
SocketPorts socketPorts(std::int64_t socket) {
    SocketPorts ports;
    const auto s = static_cast<SOCKET>(socket);
    if (s == INVALID_SOCKET) {
        return ports;
    }
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ports.local = portOf(address);
    }
    // getsockname has overwritten both; length must again hold the full size of the buffer,
    // because the call reads it before writing it.
    address = {};
    length = sizeof address;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        ports.peer = portOf(address);
    }
    return ports;
}

// Stops traffic both ways but does not free the socket; closeSocket is still needed for that.
void shutdownSocket(std::int64_t socket) {
    if (static_cast<SOCKET>(socket) != INVALID_SOCKET) {
        ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    }
}

// Returns a Winsock error code, not an errno. An invalid socket counts as closed already and gives
// 0.
int closeSocket(std::int64_t socket) {
    if (static_cast<SOCKET>(socket) == INVALID_SOCKET ||
        ::closesocket(static_cast<SOCKET>(socket)) == 0) {
        return 0;
    }
    return ::WSAGetLastError();
}

// Windows has no signal mask for each thread, so there is nothing to block.
void blockSignalsInThisThread() {}

Result<std::string> homeDirectory() {
    std::string profile = variable(L"USERPROFILE");
    // Covers both unset and empty, which variable() does not tell apart.
    if (profile.empty()) {
        return fail("%userprofile% is not defined");
    }
    return profile;
}

// The first candidate that is a regular file wins, so the order from executableCandidates decides
// between programs of the same name.
Result<std::string> findExecutable(std::string_view name) {
    const std::string searchPath = variable(L"PATH");
    for (const std::string& candidate : windows_rules::executableCandidates(name, searchPath)) {
        if (isRegularFile(candidate)) {
            return candidate;
        }
    }
    // A separator or a drive colon makes the name a path, so the message leaves out %PATH%:
    // "bin\x" gets this one, plain "x" the next.
    if (name.find_first_of("\\/:") != std::string_view::npos) {
        return fail("exec: \"" + std::string(name) + "\": executable file not found");
    }
    return fail("exec: \"" + std::string(name) + "\": executable file not found in %PATH%");
}

long detail::readSome(int fd, char* data, std::size_t size, int& error) {
    // _read returns an int and refuses a size above INT_MAX, so larger requests are cut to
    // kMaxChunk and the caller reads again.
    const int n = ::_read(fd, data, static_cast<unsigned>(std::min(size, kMaxChunk)));
    // Copied at once, before another call can change it; it has a meaning only when n is negative.
    error = errno;
    return n;
}

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    // The member is set to -1 before closing, so even after a failed close the number is not
    // closed twice, when it might belong to another file.
    return ::_close(std::exchange(fd_, -1));
}

// The kind is checked on the open descriptor, not on the path, so the file tested is the file read
// even if the name is given to another meanwhile.
Result<std::string> readRegularFile(const std::string& path, std::size_t limit, bool* overLimit) {
    UniqueFd fd(openRead(path));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    struct _stat64 st {};
    if (::_fstat64(fd.get(), &st) != 0) {
        return fail(osError("stat", path, errno));
    }
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        return fail("read " + path + ": not a regular file");
    }
    return detail::readWhole(fd.get(), limit, path, overLimit);
}

// Missing stands for every failure to look, including a path that is not valid UTF-8 and one that
// access rights hide.
EntryKind entryKind(const std::string& path) {
    auto wide = toWide(path);
    struct _stat64 st {};
    if (!wide || ::_wstat64(wide->c_str(), &st) != 0) {
        return EntryKind::Missing;
    }
    return (st.st_mode & _S_IFMT) == _S_IFDIR ? EntryKind::Directory : EntryKind::Other;
}

// Unlike readRegularFile, this does not check what kind of file was opened.
Result<UniqueFd> detail::openForReading(const std::string& path) {
    UniqueFd fd(openRead(path));
    if (!fd) {
        return fail(osError("open", path, errno));
    }
    return fd;
}

// Input longer than limit is cut there without an error.
Result<std::string> readStdin(std::size_t limit) {
    return detail::readUpTo(0, limit, "standard input");
}

// Goes on after a short write until all is out. On an error the pieces already written stay
// written.
Status writeAll(int fd, std::string_view data, std::string_view pathForErrors) {
    while (!data.empty()) {
        const auto want = static_cast<unsigned>(std::min(data.size(), kMaxChunk));
        const int n = ::_write(fd, data.data(), want);
        if (n < 0) {
            return fail(osError("write", pathForErrors, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status writeStdout(std::string_view first, std::string_view second) {
    // No gathering write here: a short pair is joined so it still goes out
    // in one call; a long response is not copied for the sake of its newline.
    constexpr std::size_t kJoinLimit = 64 * 1024;
    // Pairs of up to 65536 bytes are joined: 65535 + 1 goes out in one call, 65536 + 1 in two.
    if (!second.empty() && first.size() + second.size() <= kJoinLimit) {
        std::string joined;
        joined.reserve(first.size() + second.size());
        joined.append(first).append(second);
        return writeAll(1, joined, "standard output");
    }
    TAVRIN_TRY(writeAll(1, first, "standard output"));
    return writeAll(1, second, "standard output");
}

Status randomBytes(std::span<unsigned char> out) {
    while (!out.empty()) {
        const auto want = static_cast<ULONG>(std::min(out.size(), kMaxChunk));
        // The flag selects the system's own generator, which requires the null algorithm handle,
        // so no provider has to be opened.
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, out.data(), want, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            // An NTSTATUS is neither an errno nor a Win32 code, so it is shown in hex; ten
            // characters and the terminator fit in 16.
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
            return fail(std::string("read random bytes: status ") + code);
        }
        out = out.subspan(want);
    }
    return {};
}

// True for junctions as well as symbolic links; a path that cannot be looked up gives false.
bool isSymbolicLink(const std::string& path) {
    auto wide = toWide(path);
    if (!wide) {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return false;
    }
    // Reparse points are also how cloud-synchronised files are kept; only
    // links and junctions redirect elsewhere.
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(wide->c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::FindClose(search);
    // dwReserved0 holds the reparse tag only for an entry with the reparse attribute, which is why
    // that was tested first.
    return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
           found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

namespace {

// A new temporary file beside `target`, created exclusively under a name
// nobody else has, the owner's alone; `handle` is open for writing.
Status createPrivateTemp(const std::string& target, std::string& created, std::wstring& wideCreated,
                         HANDLE& handle) {
    // On success the raw handle belongs to the caller; both callers hand it to a NewFileGuard at
    // once, so that no way out leaks it.
    const std::string stem = detail::tempStem(target);
    PrivateFileSecurity security;
    if (auto error = security.make()) {
        return fail(win32Error("open", stem + "*", *error));
    }
    handle = INVALID_HANDLE_VALUE;
    // Only a name that is already taken leads to another attempt; each other error ends the
    // search.
    for (int attempt = 0; attempt < detail::kTempAttempts && handle == INVALID_HANDLE_VALUE;
         ++attempt) {
        TAVRIN_TRY_VALUE(created, detail::randomTempName(stem));
        auto wide = toWide(created);
        if (!wide) {
            return fail(osError("open", stem + "*", EILSEQ));
        }
        wideCreated = std::move(*wide);
        // CREATE_NEW refuses an existing name, and the DACL is in place from the moment the file
        // exists, so it is never open to others first. Share mode 0 keeps further opens out until
        // the handle is closed.
        handle = ::CreateFileW(wideCreated.c_str(), GENERIC_WRITE, 0, security.attributes(),
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                return fail(win32Error("open", stem + "*", error));
            }
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(win32Error("open", stem + "*", ERROR_FILE_EXISTS));
    }
    return {};
}

}  // namespace

// Waits until the lock is free. nullopt means that the directory does not exist; a missing file is
// created.
Result<std::optional<FileLock>> FileLock::acquire(const std::string& path) {
    auto wide = toWide(path);
    if (!wide) {
        return fail(osError("open", path, EILSEQ));
    }
    PrivateFileSecurity security;
    if (auto error = security.make()) {
        return fail(win32Error("open", path, *error));
    }
    // Shared with the other runs, which wait on its lock; a link under the
    // name is opened as itself and refused, not followed.
    UniqueHandle handle(
        ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        return fail(win32Error("open", path, error));
    }
    // Asked of the handle rather than the path, so the answer is about the very file that will be
    // locked.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) {
        return fail(win32Error("open", path, ::GetLastError()));
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        ::GetFileType(handle.get()) != FILE_TYPE_DISK) {
        return fail("open " + path + ": not a regular file");
    }
    // Zeroed, it stands for offset 0, and the lock covers one byte from there. A range past the
    // end may be locked, so an empty file serves. All runs must use the same byte to exclude each
    // other.
    OVERLAPPED whole{};
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        return fail(win32Error("lock", path, ::GetLastError()));
    }
    // From here on lock owns the handle; the release below stops the UniqueHandle from closing it
    // too.
    FileLock lock(reinterpret_cast<std::intptr_t>(handle.get()));
    (void)handle.release();
    return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() {
    if (handle_ == -1) {
        return;
    }
    // The range given to UnlockFileEx has to be the one locked in acquire: one byte at offset 0.
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    // Released at once: closing alone frees it only when the system gets to it.
    OVERLAPPED whole{};
    ::UnlockFileEx(handle, 0, 1, 0, &whole);
    ::CloseHandle(handle);
}

// The target keeps its old content until the new file has been written and closed without error.
Status replaceFilePrivately(const std::string& target, std::string_view data) {
    auto wideTarget = toWide(target);
    if (!wideTarget) {
        return fail(osError("open", detail::tempStem(target) + "*", EILSEQ));
    }
    std::string created;
    std::wstring wideCreated;
    HANDLE handle = INVALID_HANDLE_VALUE;
    TAVRIN_TRY(createPrivateTemp(target, created, wideCreated, handle));
    NewFileGuard temp(std::move(wideCreated), handle);
    if (auto error = writeHandle(temp.handle(), data)) {
        return fail(win32Error("write", created, *error));
    }
    // Closed before the move, which the unshared handle would block, and checked because a late
    // write error may show only here.
    if (!temp.close()) {
        return fail(win32Error("close", created, ::GetLastError()));
    }
    // The moved file keeps the owner-only DACL it was created with. WRITE_THROUGH makes the call
    // wait until the move has reached the disk.
    if (!::MoveFileExW(temp.path().c_str(), wideTarget->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(win32Error("rename", created + " " + target, ::GetLastError()));
    }
    temp.keep();
    return {};
}

// NotCreated means that no data was written or that the name was taken; WriteFailed is a failure
// in writing, closing or publishing.
NewFile writeNewFile(const std::string& path, std::string_view data) {
    auto wide = toWide(path);
    // Refused before anything is written when the name is taken already.
    if (!wide || ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) {
        return NewFile::NotCreated;
    }
    std::string created;
    std::wstring wideCreated;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (!createPrivateTemp(path, created, wideCreated, handle)) {
        return NewFile::NotCreated;
    }
    NewFileGuard temp(std::move(wideCreated), handle);
    // The two tests run opposite ways: writeHandle returns a value on failure, close returns true
    // on success. The guard then deletes the file.
    if (writeHandle(temp.handle(), data) || !temp.close()) {
        return NewFile::WriteFailed;
    }
    temp.keep();  // publishing removes the temporary name on every outcome
    return detail::newFileOutcome(publishNewFile(created, path));
}

// Once temp converts, its name is gone afterwards, moved on success and deleted otherwise, so
// callers must not clean it up again.
Published publishNewFile(const std::string& temp, const std::string& target) {
    auto wideTemp = toWide(temp);
    auto wideTarget = toWide(target);
    if (!wideTemp) {
        return Published::Failed;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces anything.
    if (wideTarget &&
        ::MoveFileExW(wideTemp->c_str(), wideTarget->c_str(), MOVEFILE_WRITE_THROUGH)) {
        return Published::Done;
    }
    // Read before DeleteFileW, which may replace the last error. An unconvertible target made no
    // call, so it gets a code of its own.
    const DWORD error = wideTarget ? ::GetLastError() : ERROR_INVALID_NAME;
    ::DeleteFileW(wideTemp->c_str());
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Published::Exists
                                                                       : Published::Failed;
}

// Windows writes no core dump of its own accord; a crash report is the
// user's choice.
void forbidCoreDumps() {}

// Asking can change the console: where escape sequences are not yet interpreted, this switches
// them on.
bool stderrIsInteractiveTerminal() {
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
        return false;
    }
    // Cursor movement needs the console to read escape sequences; one that
    // cannot (before Windows 10) gets plain lines.
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        !::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return false;
    }
    // An unset TERM comes back empty and so counts as interactive.
    return variable(L"TERM") != "dumb";
}

// Only a hint for speed on Linux; the buffer is just as usable without it.
void prepareForFilling(char*, std::size_t) {}

// Walks the process list twice, first for this process's parent and then for the parent's program
// name, since the parent's entry may come before our own. Any failure gives false.
bool startedFromDesktopShell() {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return false;
    }
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    bool parentFound = false;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            parentFound = true;
            break;
        }
    }
    if (!parentFound) {
        return false;
    }
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == parent) {
            // File names ignore case on Windows, so the comparison does too. Started from a
            // command prompt, the parent would be cmd.exe and the answer false.
            return ::_wcsicmp(entry.szExeFile, L"explorer.exe") == 0;
        }
    }
    return false;
}

}  // namespace tavrin::platform

#endif  // _WIN32
