/*
 * Starts the sandbox executable with its standard output on a pipe, reads that pipe until the
 * login line appears, and cuts the URL, CA file and API key out of the text. Those three strings
 * then serve the accessors and client(), which talks TLS to the port found in the URL. The child's
 * pid marks a running process: stop() signals it, reaps it and clears the pid, and the destructor
 * relies on that.
 */
#include "sandbox_process.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavrin::test {

bool SandboxProcess::available() { return ::access(TAVRIN_SANDBOX, X_OK) == 0; }

std::expected<std::unique_ptr<SandboxProcess>, std::string> SandboxProcess::start(
    const std::vector<std::string>& extra) {
    std::vector<std::string> args{TAVRIN_SANDBOX, "--port", "0", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers refer into the strings of args, so args must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Both ends close on exec, but the copy that dup2 makes as descriptor 1 does not carry the
    // flag and stays open.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect no signal would come, so a changed parent
        // pid ends the child here.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(out[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
        // A signal mask survives exec; with SIGTERM blocked, stop() would wait forever.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // From here the object owns the child, so an error return below also stops and reaps it.
    std::unique_ptr<SandboxProcess> sandbox(new SandboxProcess());
    sandbox->pid_ = pid;

    // The lines come within moments, the login line to paste last; the
    // limit only keeps a broken sandbox from hanging the test run.
    std::string text;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find(" auth login --token-stdin\n") == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp) {
        pollfd p{out[0], POLLIN, 0};
        // Waking every 500 ms lets the loop look at the deadline even when nothing is printed.
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);

    // For "url: X\n" the value starts five characters after the label and ends before the newline;
    // a missing label gives an empty string.
    auto field = [&text](const std::string& label) -> std::string {
        const std::size_t at = text.find(label + ": ");
        if (at == std::string::npos) return {};
        const std::size_t from = at + label.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    };
    sandbox->url_ = field("url");
    sandbox->ca_ = field("ca");
    sandbox->key_ = field("api key");
    sandbox->startText_ = text;
    if (sandbox->url_.empty() || sandbox->ca_.empty() || sandbox->key_.empty()) {
        return std::unexpected("the sandbox printed no url, ca and api key lines, but: " + text);
    }
    return sandbox;
}

std::unique_ptr<httplib::SSLClient> SandboxProcess::client(bool withKey) const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port());
    c->set_ca_cert_path(ca_.c_str());
    c->enable_server_certificate_verification(true);
    if (withKey) {
        c->set_bearer_token_auth(key_.c_str());
    }
    return c;
}

int SandboxProcess::port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

int SandboxProcess::stop() {
    if (pid_ < 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SandboxProcess::~SandboxProcess() { stop(); }

}  // namespace tavrin::test
