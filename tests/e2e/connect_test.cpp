// gpu connect end to end: the rental request, the checks, --print, and the
// local ssh started with exactly six arguments: a recording stand-in first
// on PATH, and one real session against a real sshd on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.hpp"

namespace tavrin::test {
namespace {

// The usage line expected in error reports. It goes to expectReported() with each message and is
// also spelled out by the exit status test, so a change to the command's usage text has to be made
// here.
constexpr const char* kUsage = "tavrin-ctl gpu connect ID [flags]";
// A record that passes every check. Its values come back in ssh's order: port 2222 after -p, user
// ubuntu after -l, and the address last.
constexpr const char* kReady =
    R"({"id":42,"status":"running","ip":"203.0.113.7","ssh_port":2222,"ssh_user":"ubuntu"})";

// The PATH searches look for execute permission, so the mode is part of the setup. A failed chmod
// throws here, so it can't show up later as a missing ssh.
void writeExecutable(const std::string& path, const std::string& content) {
    writeFile(path, content);
    if (::chmod(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
}

// The first executable of that name on this process's PATH; empty if none.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const std::string candidate = dir + "/" + name;
        // Entries that don't start with a slash are skipped, empty ones included, so a result is
        // an absolute path that works from any working directory. The regular-file test is needed
        // as well as access(), because a directory normally has execute permission too.
        if (dir.starts_with('/') && std::filesystem::is_regular_file(candidate) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // Removes the entry together with its colon: for "/a:/b" the colon is at 2, so three
        // characters go and "/b" is left. Without a colon the rest is removed, which ends the
        // loop.
        dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    }
    return {};
}

// Placed behind bin() in the tests' PATH, so the fake ssh wins while its script still finds cat,
// env and readlink. The fixed list is used only when PATH is unset.
std::string systemPath() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

class Connect : public ToolTest {
  protected:
    void SetUp() override { std::filesystem::create_directory(bin()); }

    std::string bin() const { return dir.file("bin"); }
    // The file does two jobs: its content shows which arguments ssh got, and its mere existence
    // shows that ssh ran. The redirection creates it even when there are no arguments and
    // truncates it on each run, so it describes the latest run only.
    std::string recorded() const { return dir.file("ssh.args"); }

    // An ssh first on PATH that records its arguments one per line, echoes
    // its standard input to standard output after "in:", writes a line to
    // standard error and exits with `code`.
    void standIn(int code) const {
        // The arguments are written before cat starts, so the record is complete even if copying
        // the input goes wrong. The cat runs until end of file, so the script ends only once its
        // standard input is closed.
        writeExecutable(bin() + "/ssh",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            recorded() +
                            "'\n"
                            "printf 'in:'\n"
                            "cat\n"
                            "printf 'stand-in stderr\\n' >&2\n"
                            "exit " +
                            std::to_string(code) + "\n");
    }

    // An empty `path` means the default, bin() ahead of the system directories, so a caller can't
    // ask for an empty PATH this way. The fixture's cwd is handed to the tool on each call.
    ToolResult connect(const std::vector<std::string>& args, std::string_view input = {},
                       const std::string& path = {}) {
        EnvVars env = baseEnv();
        env["PATH"] = path.empty() ? bin() + ":" + systemPath() : path;
        std::vector<std::string> all = {"gpu", "connect"};
        all.insert(all.end(), args.begin(), args.end());
        return runTool(all, env, input, cwd);
    }

    bool standInRan() const { return std::filesystem::exists(recorded()); }

    TempDir dir;
    // Stays empty unless a test sets it. Since connect() reads it on every call, a test that
    // changes it has to clear it before going on with ordinary runs.
    std::string cwd;
};

// Seven strings are the program name plus its six arguments. The fake ssh is installed although it
// must not run: without it, the missing record at the end would prove nothing.
TEST_F(Connect, PrintShowsTheSevenStringsAndStartsNothing) {
    standIn(0);
    struct Case {
        std::string record;
        std::string line;
    };
    // The second and third records take the ends of the port range, 1 and 65535, and user names
    // with an underscore or a hyphen. The third also shows that member names match in any letter
    // case, while the address is printed as received, with its capital DB8.
    const std::vector<Case> cases = {
        {kReady, R"(["ssh","-p","2222","-l","ubuntu","--","203.0.113.7"])"},
        {R"({"status":"online","ip":"::ffff:192.0.2.1","ssh_port":1,"ssh_user":"_svc"})",
         R"(["ssh","-p","1","-l","_svc","--","::ffff:192.0.2.1"])"},
        {R"({"STATUS":"ready","IP":"2001:DB8::1","SSH_PORT":65535,"SSH_USER":"user-1"})",
         R"(["ssh","-p","65535","-l","user-1","--","2001:DB8::1"])"},
    };
    for (const auto& c : cases) {
        server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, c.record));
        const auto r = connect({"42", "--print"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(standInRan());
    const auto req = server.lastRequest();
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kTestKey);
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.header("Content-Type"));
}

TEST_F(Connect, RefusedRentalsStartNothingWithOrWithoutPrint) {
    standIn(0);
    struct Case {
        std::string record;
        std::string message;  // empty: the JSON reader's own error
    };
    // Each record is wrong in its own way. "Running" shows that the status is compared with its
    // letter case. The "starting" record also has a bad address, port and user, yet only readiness
    // is reported, so the status is judged first. "ssh-port" is not taken for ssh_port, so that
    // record has no usable port. The last two have the wrong JSON type, a string for the port and
    // an array for the record, and fail while being read.
    const std::vector<Case> cases = {
        {R"({"status":"Running","ip":"203.0.113.7","ssh_port":22,"ssh_user":"u"})",
         "rental is not ready for SSH"},
        {R"({"status":"starting","ip":"bad host","ssh_port":0,"ssh_user":"-o"})",
         "rental is not ready for SSH"},
        {R"({"status":"running","ip":"rental.example","ssh_port":22,"ssh_user":"u"})",
         "rental returned an invalid SSH endpoint"},
        {R"({"status":"running","ip":"[::1]","ssh_port":22,"ssh_user":"u"})",
         "rental returned an invalid SSH endpoint"},
        {R"({"status":"running","ip":"10.0.0.1","ssh-port":22,"ssh_user":"u"})",
         "rental returned an invalid SSH endpoint"},
        {R"({"status":"running","ip":"10.0.0.1","ssh_port":22,"ssh_user":"-oProxyCommand=x"})",
         "rental returned an invalid SSH endpoint"},
        {R"({"status":"running","ip":"10.0.0.1","ssh_port":"22","ssh_user":"u"})", ""},
        {R"([{"status":"running"}])", ""},
    };
    for (const auto& c : cases) {
        // The checks must give the same result in both modes, so --print can't be used to show an
        // endpoint that a real run would refuse. Every run fetches the record again and so gets
        // its own expected request.
        for (bool print : {false, true}) {
            server.expect("GET", "/api/v1/gpu/instances/9", Answer(200, c.record));
            std::vector<std::string> args = {"9"};
            if (print) {
                args.push_back("--print");
            }
            const auto r = connect(args);
            if (c.message.empty()) {
                EXPECT_EQ(r.status, 1) << c.record;
                EXPECT_EQ(r.out, "");
                // Only the prefix is compared, because the rest of the text comes from the JSON
                // reader and differs between the two records.
                EXPECT_TRUE(r.err.starts_with("Error: json: ")) << r.err;
            } else {
                expectReported(r, c.message, kUsage);
            }
            // No value from the service is echoed in the report.
            for (const char* value : {"ProxyCommand", "rental.example", "bad host", "[::1]"}) {
                EXPECT_EQ(r.err.find(value), std::string::npos) << r.err;
            }
        }
    }
    EXPECT_FALSE(standInRan());
}

TEST_F(Connect, RequestFailuresAndArgumentCountComeFirst) {
    standIn(0);
    // The ID has to stay one path segment: "a/b c" is sent as a%2Fb%20c. With a bare slash the
    // request would name a different resource.
    server.expect("GET", "/api/v1/gpu/instances/a%2Fb%20c",
                  Answer(404, R"({"error":{"code":"not_found"}})"));
    auto r = connect({"a/b c"});
    expectReported(r, "API returned HTTP 404 (not_found)", kUsage);

    // No answer is registered for these two runs, because the argument count is refused before
    // anything is requested. In the second, --print is a flag and isn't counted, so two arguments
    // are reported, not three.
    r = connect({});
    expectReported(r, "accepts 1 arg(s), received 0", kUsage);
    r = connect({"1", "2", "--print"});
    expectReported(r, "accepts 1 arg(s), received 2", kUsage);
    EXPECT_FALSE(standInRan());
}

TEST_F(Connect, SshGetsExactlySixArgumentsOurStdinAndOurStreams) {
    standIn(0);
    server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
    const auto r = connect({"42"}, "typed by the user\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // Both streams are compared whole, so the tool may add nothing of its own around ssh's output
    // when the session succeeds.
    EXPECT_EQ(r.out, "in:typed by the user\n");
    EXPECT_EQ(r.err, "stand-in stderr\n");
    // Comparing the whole file catches an extra or split argument as well as a wrong one. The "--"
    // ends ssh's options, so what follows is read as the host.
    EXPECT_EQ(readFile(recorded()), "-p\n2222\n-l\nubuntu\n--\n203.0.113.7\n");
}

TEST_F(Connect, NonZeroExitIsReportedAsExitStatus) {
    // Whatever status ssh ends with, the tool itself exits with 1 and gives the number only in its
    // message. 255 is included because ssh uses it for its own errors, such as a failed
    // connection.
    for (int code : {1, 3, 255}) {
        standIn(code);
        server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
        const auto r = connect({"42"});
        const std::string message = "exit status " + std::to_string(code);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "in:");
        // The order matters: ssh's own error line comes first, then the report with the usage. The
        // message appears again as the last line after a blank one, which the second check covers.
        EXPECT_TRUE(r.err.starts_with("stand-in stderr\nError: " + message + "\nUsage:\n  " +
                                      kUsage + "\n"))
            << r.err;
        EXPECT_TRUE(r.err.ends_with("\n\n" + message + "\n")) << r.err;
    }
    // An ssh ended by a signal has no exit status to report.
    writeExecutable(bin() + "/ssh", "#!/bin/sh\nkill -TERM $$\n");
    server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
    // In the script, $$ is the process started as ssh, so it ends itself with SIGTERM, number 15.
    // The report names the signal instead of an exit status.
    expectReported(connect({"42"}), "ssh ended by signal 15", kUsage);
}

TEST_F(Connect, SshThatIsNotFoundOrCannotStartIsNamed) {
    const std::string notFound = "exec: \"ssh\": executable file not found in $PATH";
    const std::string empty = dir.file("empty");
    std::filesystem::create_directory(empty);

    // Nothing called ssh on PATH.
    server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
    auto r = connect({"42"}, {}, empty);
    expectReported(r, notFound, kUsage);

    // An ssh in the working directory is never taken, whatever PATH says.
    cwd = dir.file("work");
    std::filesystem::create_directory(cwd);
    writeExecutable(cwd + "/ssh", "#!/bin/sh\ntouch '" + recorded() + "'\n");
    // An empty PATH entry traditionally means the working directory, as "." does. The four values
    // tried are an empty entry before a real directory, two empty entries, "." alone, and "."
    // before a real directory. The first is written as "" and replaced below, because connect()
    // would take an empty string as its default.
    for (const std::string& path :
         {std::string(""), std::string(":"), std::string("."), "." + std::string(":") + empty}) {
        server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
        r = connect({"42"}, {}, path.empty() ? ":" + empty : path);
        expectReported(r, notFound, kUsage);
    }
    EXPECT_FALSE(standInRan());
    cwd.clear();

    // A directory named ssh is passed over for the real one further on.
    const std::string shadow = dir.file("shadow");
    std::filesystem::create_directories(shadow + "/ssh");
    standIn(0);
    server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
    // This PATH has no system directories, so the script can't count on finding cat. Its record is
    // written before that and its last command is exit 0, so only the status and the record are
    // checked.
    r = connect({"42"}, {}, shadow + ":" + bin());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(standInRan());

    // Found but not a program the system can start.
    writeExecutable(bin() + "/ssh", "not a program\n");
    server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
    r = connect({"42"}, {}, bin());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The file has execute permission but no "#!" line, so the search accepts it and the system
    // refuses to start it. A shell would run such a file as a script; the tool must report it with
    // its full path. The system's own wording after the prefix is left open.
    EXPECT_TRUE(r.err.starts_with("Error: exec " + bin() + "/ssh: ")) << r.err;
}

TEST_F(Connect, SshGetsOurEnvironmentWithoutTheKey) {
    const std::string recordedEnv = dir.file("ssh.env");
    writeExecutable(bin() + "/ssh", "#!/bin/sh\nenv > '" + recordedEnv + "'\n");
    // Over the base environment: a key and a token, or the token alone.
    const std::vector<EnvVars> keys = {
        {{"TAVRIN_TOKEN", "secret-token-5678"}},
        {{"TAVRIN_API_KEY", std::nullopt}, {"TAVRIN_TOKEN", std::string(kTestKey)}},
    };
    for (const auto& key : keys) {
        EnvVars env = baseEnv();
        env["PATH"] = bin() + ":" + systemPath();
        env["TAVRIN_OUTPUT"] = "json";
        // The value holds a space and a second "=", so a copy that split the entry at the wrong
        // place would be noticed.
        env["CUSTOM_SETTING"] = "kept as=it is";
        for (const auto& [name, value] : key) {
            env[name] = value;
        }
        server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
        const auto r = runTool({"gpu", "connect", "42"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        // Both cases expect the same header. In the first the token has a different value, so the
        // API key must take precedence; in the second the token itself carries the test key.
        EXPECT_EQ(server.lastRequest().header("Authorization"), std::string("Bearer ") + kTestKey);

        // The added newline lets every variable be searched for as "\nNAME=", even the first line
        // of the file. It also stops a match on the tail of a longer name, such as OLD_PATH= for
        // PATH=.
        const std::string seen = "\n" + readFile(recordedEnv);
        // The values are searched for as well as the names, so a key passed on under another
        // variable name would also be caught.
        for (const char* absent :
             {"\nTAVRIN_API_KEY=", "\nTAVRIN_TOKEN=", kTestKey, "secret-token"}) {
            EXPECT_EQ(seen.find(absent), std::string::npos) << absent << " in\n" << seen;
        }
        for (const std::string& present :
             std::vector<std::string>{"\nTAVRIN_OUTPUT=json\n", "\nCUSTOM_SETTING=kept as=it is\n",
                                      "\nTAVRIN_API_URL=" + server.url() + "\n",
                                      "\nPATH=" + *env["PATH"] + "\n", "\nHOME="}) {
            EXPECT_NE(seen.find(present), std::string::npos) << present << " not in\n" << seen;
        }
    }
}

// Started without one of its standard descriptors, the program hands ssh
// the null device there, never a socket or file it opened itself.
TEST_F(Connect, ClosedStandardDescriptorReachesSshAsTheNullDevice) {
    if (!windowsProgram().empty()) {
        GTEST_SKIP() << "closed descriptors are tested on the native program";
    }
    // The script reads /proc/$$ because $$ stays the main shell's number inside $(...). With
    // /proc/self, readlink would see its own standard output, the pipe of the substitution. All
    // three links are read before the record file is opened.
    const std::string seen = dir.file("ssh.fds");
    writeExecutable(bin() + "/ssh",
                    "#!/bin/sh\n"
                    "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
                    "err=$(readlink /proc/$$/fd/2)\n"
                    "printf '0 %s\\n1 %s\\n2 %s\\n' \"$in\" \"$out\" \"$err\" > '" +
                        seen + "'\n");
    for (const int closed : {0, 1, 2}) {
        EnvVars env = baseEnv();
        env["PATH"] = bin() + ":" + systemPath();
        server.expect("GET", "/api/v1/gpu/instances/42", Answer(200, kReady));
        const auto r =
            runToolWith({"gpu", "connect", "42"}, env, {}, {}, StartOptions{{closed}, {}});
        EXPECT_EQ(r.status, 0) << closed << " closed: " << r.err;
        const std::string fds = readFile(seen);
        for (int fd = 0; fd <= 2; ++fd) {
            const std::string line = std::to_string(fd) + " ";
            const auto at = fds.find(line);
            ASSERT_NE(at, std::string::npos) << fds;
            // Takes the text between "N " and the end of the line. For "0 /dev/null\n1 pipe:[5]\n"
            // and descriptor 1, the match is at 12 and the newline at 22, so 8 characters from 14
            // give "pipe:[5]".
            const std::string target = fds.substr(at + 2, fds.find('\n', at) - at - 2);
            if (fd == closed) {
                EXPECT_EQ(target, "/dev/null") << closed << " closed";
            } else {
                EXPECT_TRUE(target.starts_with("pipe:"))
                    << closed << " closed: " << fd << " " << target;
            }
        }
        // Without this, a run in which ssh never started could pass on the previous run's record.
        std::filesystem::remove(seen);
    }
}

// ---------------------------------------------------------------- real sshd

// A process started in the background and killed when the object goes.
class Background {
  public:
    // The file actions run in the child in the order added, so descriptor 1 must be the log before
    // it is copied to 2. Sharing one open file keeps output and errors from overwriting each
    // other, and O_TRUNC gives every start a fresh log.
    Background(const std::string& program, const std::vector<std::string>& args,
               const std::string& log) {
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        // The array only points into `program` and `args`, which is enough because they outlive
        // the posix_spawn call. The list must end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&files);
    }
    ~Background() {
        // Asking running() first avoids signalling a process number that was already collected and
        // may belong to another process by now. The wait after the signal leaves no zombie and
        // means the process is gone when the destructor returns.
        if (running()) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // This also collects the process once it has ended, a thing that can be done only once.
    // Setting pid_ to -1 records that, so later calls and the destructor leave it alone.
    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
};

// Tries one TCP connection and drops it at once. If no socket could be made, connect() fails on
// the descriptor -1 and the answer is false.
bool accepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A real sshd on 127.0.0.1 with a host key and a user key made for this
// test; `problem` says why it could not start.
struct SshServer {
    // Callers must look at `problem` before using anything else: it is empty only when the daemon
    // accepted a connection.
    explicit SshServer(const TempDir& dir) {
        const std::string sshd = "/usr/sbin/sshd";
        keygen = onPath("ssh-keygen");
        // This searches the test process's own PATH, which doesn't include bin(), so the wrapper
        // script later starts the real client and not itself.
        client = onPath("ssh");
        if (!std::filesystem::exists(sshd) || keygen.empty() || client.empty()) {
            problem = "sshd, ssh or ssh-keygen is not installed (openssh-server, openssh-client)";
            return;
        }
        const passwd* me = ::getpwuid(::getuid());
        user = me != nullptr ? me->pw_name : "";
        // Allows 1 to 32 characters from lower-case letters, digits, "_" and "-", not starting
        // with a digit or "-". So "user-1" and "_svc" pass, while "1user" and "first.last" don't.
        // A user missing from the password database has an empty name and fails too.
        const bool goodName =
            !user.empty() && user.size() <= 32 &&
            user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos &&
            !(user[0] >= '0' && user[0] <= '9') && user[0] != '-';
        if (!goodName) {
            problem = "the current user's name is not a valid rental login name";
            return;
        }
        // As root, sshd insists on its empty privilege-separation directory,
        // which only a started service would have made.
        if (::geteuid() == 0 && !std::filesystem::exists("/run/sshd")) {
            // An error here isn't fatal: if sshd then refuses to start, its log ends up in
            // `problem`.
            std::error_code ignored;
            std::filesystem::create_directory("/run/sshd", ignored);
            ::chmod("/run/sshd", 0755);
        }
        // The empty passphrase lets both keys be used without a prompt, since nobody is there to
        // answer one.
        for (const char* key : {"host_key", "user_key"}) {
            const auto made = runProcess(
                keygen, {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", dir.file(key)},
                {"PATH=" + systemPath()});
            if (made.status != 0) {
                problem = "ssh-keygen failed: " + made.err;
                return;
            }
        }
        writeFile(dir.file("authorized_keys"), readFile(dir.file("user_key.pub")));
        // The port was free a moment ago; a parallel test may take it first.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Every attempt may get another port, and the port is part of both sshd_config and
            // known_hosts, so the files are written again each time.
            port = freePort();
            writeFile(dir.file("sshd_config"), "Port " + std::to_string(port) +
                                                   "\n"
                                                   "ListenAddress 127.0.0.1\n"
                                                   "HostKey " +
                                                   dir.file("host_key") +
                                                   "\n"
                                                   "AuthorizedKeysFile " +
                                                   dir.file("authorized_keys") +
                                                   "\n"
                                                   "AllowUsers " +
                                                   user +
                                                   "\n"
                                                   "PidFile none\n"
                                                   "StrictModes no\n"
                                                   "UsePAM no\n"
                                                   "PubkeyAuthentication yes\n"
                                                   "PasswordAuthentication no\n"
                                                   "KbdInteractiveAuthentication no\n"
                                                   "PermitRootLogin prohibit-password\n"
                                                   "PrintMotd no\n"
                                                   "PrintLastLog no\n"
                                                   "UseDNS no\n"
                                                   "AcceptEnv TAVRIN_*\n");
            // OpenSSH writes a host on a port other than 22 as "[address]:port". The client checks
            // host keys strictly and may not ask, so an entry that doesn't match ends the session
            // with an error.
            writeFile(dir.file("known_hosts"), "[127.0.0.1]:" + std::to_string(port) + " " +
                                                   readFile(dir.file("host_key.pub")));
            writeFile(dir.file("client_config"),
                      "Host *\n"
                      "  IdentityFile " +
                          dir.file("user_key") +
                          "\n"
                          "  IdentitiesOnly yes\n"
                          "  UserKnownHostsFile " +
                          dir.file("known_hosts") +
                          "\n"
                          "  GlobalKnownHostsFile /dev/null\n"
                          "  StrictHostKeyChecking yes\n"
                          "  BatchMode yes\n"
                          "  ConnectTimeout 20\n"
                          "  LogLevel ERROR\n"
                          "  SendEnv TAVRIN_*\n");
            log = dir.file("sshd.log");
            // With -D sshd stays in the foreground, so the process started here is the daemon
            // itself and running() can notice its end. With -e it logs to standard error, which
            // Background sends to the log file.
            daemon = std::make_unique<Background>(
                sshd, std::vector<std::string>{"-D", "-e", "-f", dir.file("sshd_config")}, log);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            problem.clear();
            while (std::chrono::steady_clock::now() < giveUp) {
                // The exit check comes before the connection attempt, so that once sshd has given
                // up, another program listening on the port isn't taken for it.
                if (!daemon->running()) {
                    problem = "sshd exited: " + readFile(log);
                    break;
                }
                if (accepting(port)) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // Only a port already in use leads to another attempt. An empty `problem` here means
            // the 20 seconds ran out with sshd still running. After the third attempt the last log
            // stays in `problem`.
            if (problem.find("Address already in use") == std::string::npos) {
                if (problem.empty()) {
                    problem = "sshd did not listen within 20 seconds: " + readFile(log);
                }
                return;
            }
            daemon.reset();
        }
    }

    std::string keygen, client, user, log, problem;
    int port = 0;
    std::unique_ptr<Background> daemon;
};

// The real client as ssh, told where the test's keys are: the six arguments
// are recorded and passed on behind -F. The rental's record (ID 7) points at
// the sshd.
void useRealClient(const SshServer& sshd, const std::string& ssh, const std::string& recorded,
                   const std::string& clientConfig, TestServer& server) {
    // The -F option must stand before the recorded arguments, because their "--" ends the options.
    // With exec the client replaces the shell, so its exit status and streams reach the tool
    // directly.
    writeExecutable(ssh,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        recorded + "'\nexec '" + sshd.client + "' -F '" + clientConfig +
                        "' \"$@\"\n");
    server.expect(
        "GET", "/api/v1/gpu/instances/7",
        Answer(200, R"({"status":"running","ip":"127.0.0.1","ssh_port":)" +
                        std::to_string(sshd.port) + R"(,"ssh_user":")" + sshd.user + R"("})"));
}

TEST_F(Connect, RealSessionRunsCommandsFromStandardInput) {
    SshServer sshd(dir);
    if (!sshd.problem.empty()) {
        GTEST_SKIP() << "no real sshd for this test: " << sshd.problem;
    }
    useRealClient(sshd, bin() + "/ssh", recorded(), dir.file("client_config"), server);
    // No command is passed and the input isn't a terminal, so the remote login shell reads its
    // commands from standard input and ends at end of file.
    const auto r = connect({"7"}, "echo hello-from-rental\n");
    EXPECT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << readFile(sshd.log);
    EXPECT_EQ(r.out, "hello-from-rental\n");
    EXPECT_EQ(readFile(recorded()),
              "-p\n" + std::to_string(sshd.port) + "\n-l\n" + sshd.user + "\n--\n127.0.0.1\n");
}

// Both ends are set to pass TAVRIN_* variables on (SendEnv, AcceptEnv), as
// a user's configuration might be: the key still never reaches the rental.
TEST_F(Connect, RealSessionGetsNoKeyFromOurEnvironment) {
    SshServer sshd(dir);
    if (!sshd.problem.empty()) {
        GTEST_SKIP() << "no real sshd for this test: " << sshd.problem;
    }
    useRealClient(sshd, bin() + "/ssh", recorded(), dir.file("client_config"), server);
    EnvVars env = baseEnv();
    env["PATH"] = bin() + ":" + systemPath();
    env["TAVRIN_TOKEN"] = "secret-token-5678";
    env["TAVRIN_OUTPUT"] = "json";
    // ${NAME-none} gives "none" only for an unset variable, so one that arrived empty would show
    // as "key=". TAVRIN_OUTPUT arriving as json proves that forwarding works, and so that the
    // other two are missing because ssh never had them.
    const auto r = runTool({"gpu", "connect", "7"}, env,
                           "echo \"key=${TAVRIN_API_KEY-none} token=${TAVRIN_TOKEN-none} "
                           "output=${TAVRIN_OUTPUT-none}\"\n");
    EXPECT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << readFile(sshd.log);
    EXPECT_EQ(r.out, "key=none token=none output=json\n");
}

}  // namespace
}  // namespace tavrin::test
