#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

// The few places where the program depends on the operating system. Each
// platform supplies its own implementation file.
namespace tavrin::platform {

// Owns an open file descriptor and closes it once.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over, open, to whoever closes it instead.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports what the system said (0 when nothing was open);
    // the descriptor is gone either way, so errno must be read at once.
    int close();

  private:
    int fd_ = -1;
};

// Whether a backslash separates path elements (and a drive prefix may lead).
#ifdef _WIN32
inline constexpr bool kWindowsPaths = true;
#else
inline constexpr bool kWindowsPaths = false;
#endif

// The character that separates path elements where the program runs; both
// '/' and '\\' are read as separators on Windows.
inline constexpr char kPathSeparator = kWindowsPaths ? '\\' : '/';
inline constexpr std::string_view kPathSeparators = kWindowsPaths ? "/\\" : "/";
inline constexpr bool isPathSeparator(char c) {
    return kPathSeparators.find(c) != std::string_view::npos;
}

// Once, first thing in main: standard streams that pass bytes as they are
// (no line-end translation on Windows) and a console that shows UTF-8. A
// standard descriptor the process was started without is opened on the null
// device the other way round (input for writing, output for reading) before
// anything else can take its number: using it then fails as before, instead
// of reading from or writing into whatever file or socket would have been
// given that number.
void initialiseProcess();
// Last thing in main: writes out what the standard streams hold and ends the
// process with the status. Where nothing else is left to do at exit, the
// C++ runtime's teardown is skipped, which a short run would otherwise pay
// for in page faults.
[[noreturn]] void finishProcess(int status);

// The program's arguments as UTF-8, the program name first. Where the system
// hands them over in another encoding they are taken from it afresh.
std::vector<std::string> utf8Arguments(int argc, char** argv);

// An environment variable as UTF-8; empty when it is not set.
std::string environmentVariable(const std::string& name);

// "op path: reason", the form of every file error the program reports; the
// reason is the C library's text for the errno value.
std::string osError(std::string_view op, std::string_view path, int err);

// The path made absolute against the working directory, with "." and ".."
// elements and doubled or trailing separators removed; as given when the
// working directory cannot be told.
std::string absolutePath(const std::string& path);

// Reads a regular file of at most `limit` bytes whole. Anything else (a
// device, a pipe, a directory, a larger file) is refused without waiting or
// reading past the limit; `overLimit`, when given, tells a larger file from
// the other refusals.
Result<std::string> readRegularFile(const std::string& path, std::size_t limit,
                                    bool* overLimit = nullptr);

// What is at a path, following links; Missing also when it cannot be told.
enum class EntryKind { Missing, Directory, Other };
EntryKind entryKind(const std::string& path);

// Whether the path itself is a symbolic link (or another kind of redirection
// to elsewhere), without following it; false when nothing is there.
bool isSymbolicLink(const std::string& path);

// Replaces the file at `target` with exactly `data`, all or nothing: the data
// goes to a new file beside it, named ".tavrin-ctl-" and a random number,
// created exclusively and readable and writable by the owner only (whatever
// the umask or the directory's permissions would give), written whole and
// closed, then renamed over the target. On every failure the temporary file
// is removed and the target stays as it was. Errors: "open DIR/.tavrin-ctl-*:
// reason", "chmod TEMP: reason", "write TEMP: reason", "close TEMP: reason",
// "rename TEMP TARGET: reason".
Status replaceFilePrivately(const std::string& target, std::string_view data);

// An exclusive lock on a lock file, held until destroyed; other processes
// that ask for it wait meanwhile. The file is made owner-only when missing,
// never through a link, and is left in place: removing it would let two
// processes hold locks on two files of one name.
class FileLock {
  public:
    // Waits for the lock. None when the directory does not exist, where
    // nothing can be written either. Errors: "open PATH: reason", "lock
    // PATH: reason".
    static Result<std::optional<FileLock>> acquire(const std::string& path);

    FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;  // a descriptor; a HANDLE on Windows
};

// Writes all of data to fd; a failure names pathForErrors.
Status writeAll(int fd, std::string_view data, std::string_view pathForErrors);

// The user's home directory, or the reason it cannot be determined.
Result<std::string> homeDirectory();

// Full path of a regular executable file found on the search path. Only
// absolute entries are searched: an empty or relative one would mean the
// working directory. A name with a slash is taken as a path.
Result<std::string> findExecutable(std::string_view name);

// Reads standard input until its end or until `limit` bytes, never further,
// so whatever follows stays unread for the next reader.
Result<std::string> readStdin(std::size_t limit);

// Writes the two pieces to standard output in one system call where the
// system allows, so a response and its newline are not split.
Status writeStdout(std::string_view first, std::string_view second);

// The process's standard output and error streams, made on first use:
// making any C++ stream sets up the locale, which runs that write nothing
// through them should not pay for. Standard error writes through at once,
// after what standard output holds. (Standard input is read with readStdin.)
std::ostream& standardOutput();
std::ostream& standardError();
// Whether the stream is one of those; no stream is while they are not made.
bool isStandardOutput(const std::ostream& stream);
bool isStandardError(const std::ostream& stream);
// Writes out what standard output holds, if it was ever made.
void flushStandardOutput();
// Writes the text to standard error after what standard output holds,
// without making the streams.
Status writeStderr(std::string_view text);

// Fills the buffer from the system's cryptographically secure source.
Status randomBytes(std::span<unsigned char> out);

// SHA-256 of the data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Creates a file that must not exist yet (no entry of that name at all, links
// included), owner read and write only (0600), with exactly `data`. The data
// goes to a file without a name in the same directory where the system and
// the file system offer one (on Linux, O_TMPFILE named through /proc), or
// else to a private temporary file beside it (named as replaceFilePrivately's),
// and only the complete file is published under the name, never replacing an
// entry that appeared meanwhile; on every failure the temporary file is
// removed. So even a killed process leaves nothing under the name but the
// whole file, and where the file had no name, nothing at all. NotCreated: an
// entry of that name exists (before or at publishing), or no file can be
// created in its directory.
enum class NewFile { Written, NotCreated, WriteFailed };
NewFile writeNewFile(const std::string& path, std::string_view data);

// ---- Process and file safety

// Gives the complete file at `temp` the name `target` in one step, never
// replacing an entry already there (a file, a directory, a dangling link).
// The temporary name is gone afterwards whatever happened: published, or
// removed on failure. Exists: an entry of that name was there.
enum class Published { Done, Exists, Failed };
Published publishNewFile(const std::string& temp, const std::string& target);

// From here on the process leaves no core dump and cannot be inspected by
// other processes of the user, since its memory holds an API key. Children
// started later are not affected. Does nothing where the system has no such
// setting.
void forbidCoreDumps();

// Whether standard error is a terminal that understands cursor movement: a
// terminal device (a console that takes escape sequences, on Windows), and
// TERM is not "dumb".
bool stderrIsInteractiveTerminal();

// Advice that the memory will be written whole, soon: backed by large pages
// where the system offers them and made present at once, instead of one
// page fault per page as it fills. Only advice; nothing fails.
void prepareForFilling(char* data, std::size_t size);

// True when the program was started by double-clicking it in a desktop shell
// rather than from a console: on Windows, when its parent is explorer.exe.
bool startedFromDesktopShell();

// Where the system keeps its trusted certificate authorities as a directory
// of hashed files; empty where it keeps them in a store of its own instead.
std::string_view systemCertificateDirectory();
// The same authorities as one bundle file, which may also hold some that
// were added to it alone; empty where there is no such file.
std::string_view systemCertificateBundle();

// Whether the TCP connection of a socket (a descriptor; a SOCKET on Windows)
// is established.
bool socketConnected(std::int64_t socket);

// The local and the peer's port of a socket's connection; 0 for one that
// cannot be told.
struct SocketPorts {
    int local = 0;
    int peer = 0;
};
SocketPorts socketPorts(std::int64_t socket);

// Ends both directions of a socket's connection without closing it: a
// thread blocked on it, or about to read it, sees the end of the stream.
// Safe from another thread while the socket stays open.
void shutdownSocket(std::int64_t socket);

// Closes a socket; 0 or the system's error.
int closeSocket(std::int64_t socket);

// For a helper thread, first thing: signals meant for the process are left
// to its other threads, so that they reach the main one as before. Nothing
// to do where the system has no such signals.
void blockSignalsInThisThread();

}  // namespace tavrin::platform
