/*
 * Runs nginx as a child process between a client and the sandbox, and reads back what it logged.
 * start() picks two ports, fills in the configuration, forks, and hands out the object only once
 * both ports accept connections. The private directory ties the parts together: the configuration
 * is written there, nginx logs there, and log() and the error text of a failed start are read from
 * there. `pid_` is positive while there is a child to stop and reap, and -1 otherwise; start() and
 * the destructor both rely on that.
 */
#include "nginx_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "json.hpp"
#include "loopback_ports.hpp"
#include "test_pki.hpp"

namespace tavrin::test {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

// A bare TCP connection, closed at once with no TLS handshake, so the check sends no request that
// could appear in log().
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The template with each @NAME@ replaced by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        const std::string mark = "@" + name + "@";
        // The search goes on behind the inserted value, so a value that contained its own mark
        // could not loop forever. The leading @ keeps names apart: "@PORT@" does not occur within
        // "@HTTP1_PORT@".
        for (std::size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

// Both servers pass everything on to the sandbox alike. One client
// connection may carry a whole run (nginx closes one after 1,000 requests
// by default). nginx checks host names, not addresses, so the sandbox's
// certificate is checked for its name localhost.
constexpr const char* kConfig = R"(daemon off;
master_process off;
pid @PREFIX@/nginx.pid;
error_log @PREFIX@/error.log;
events { worker_connections 256; }
http {
  log_format front escape=json '{"connection":$connection,"port":$server_port,"protocol":"$server_protocol","method":"$request_method","uri":"$uri","status":$status,"key":"$http_idempotency_key"}';
  access_log @PREFIX@/access.log front;
  client_body_temp_path @PREFIX@/body;
  proxy_temp_path @PREFIX@/proxy;
  fastcgi_temp_path @PREFIX@/fastcgi;
  uwsgi_temp_path @PREFIX@/uwsgi;
  scgi_temp_path @PREFIX@/scgi;
  upstream sandbox { server 127.0.0.1:@UPSTREAM_PORT@; keepalive 32; }
  ssl_certificate @CERT@;
  ssl_certificate_key @KEY@;
  keepalive_requests 100000;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_set_header Host 127.0.0.1:@UPSTREAM_PORT@;
  proxy_ssl_trusted_certificate @UPSTREAM_CA@;
  proxy_ssl_verify on;
  proxy_ssl_name localhost;
  proxy_ssl_session_reuse on;
  server {
    listen 127.0.0.1:@PORT@ ssl http2;
    location / { proxy_pass https://sandbox; }
  }
  server {
    listen 127.0.0.1:@HTTP1_PORT@ ssl;
    location / { proxy_pass https://sandbox; }
  }
}
)";

}  // namespace

// Asks for permission to execute, not just for the file to exist.
bool NginxFront::available() { return ::access(kNginx, X_OK) == 0; }

std::string NginxFront::caFile() { return testPki().caFile; }

std::string NginxFront::url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

std::string NginxFront::http1Url() const {
    return "https://127.0.0.1:" + std::to_string(http1Port_) + "/api/v1";
}

std::expected<std::unique_ptr<NginxFront>, std::string> NginxFront::start(
    int upstreamPort, const std::string& upstreamCa) {
    // The constructor is private, so std::make_unique cannot call it. Owning the object from here
    // on means that each early return also removes the directory.
    std::unique_ptr<NginxFront> front(new NginxFront());
    const std::string& prefix = front->prefix_.path();
    std::string why;
    // A free port may be taken before nginx binds it: try others then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        front->port_ = freePort();
        front->http1Port_ = freePort();
        // Written again on each attempt, because the ports change.
        const std::string conf = front->prefix_.write(
            "nginx.conf", fill(kConfig, {{"PREFIX", prefix},
                                         {"PORT", std::to_string(front->port_)},
                                         {"HTTP1_PORT", std::to_string(front->http1Port_)},
                                         {"UPSTREAM_PORT", std::to_string(upstreamPort)},
                                         {"UPSTREAM_CA", upstreamCa},
                                         {"CERT", testPki().certFile},
                                         {"KEY", testPki().keyFile}}));
        std::vector<std::string> args{
            kNginx, "-p", prefix, "-c", conf, "-e", prefix + "/error.log"};
        // The pointers refer to the strings in `args`, which must stay unchanged until the exec.
        // The array is built before the fork because the child may not allocate memory.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Taken before the fork for the child to compare with. If the test dies before the child
        // has asked for its death signal, that signal does not come; the child then sees another
        // parent and exits by itself.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            return std::unexpected("fork failed");
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            const int devnull = ::open("/dev/null", O_RDWR);
            // Without this nginx would keep the test's own input and output open, and a reader of
            // that output would wait for nginx to end as well.
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            // A signal mask survives exec. If the test's thread had SIGTERM blocked, nginx would
            // start with it blocked, and the destructor would wait for an end that does not come.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        front->pid_ = pid;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < giveUp) {
            int status = 0;
            // An exit during the wait means that the start failed. The call has already reaped the
            // child, so `pid_` is cleared to keep a signal from going to a process that later gets
            // the same number.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                front->pid_ = -1;
                break;
            }
            // Both servers have to answer, since a caller may use either URL as soon as it has the
            // object.
            if (accepts(front->port_) && accepts(front->http1Port_)) {
                return front;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        why = front->prefix_.read("error.log");
        // Still positive only when the ten seconds ran out with nginx alive. It is killed and
        // reaped here, so that a further attempt does not leave it behind.
        if (front->pid_ > 0) {
            ::kill(front->pid_, SIGKILL);
            ::waitpid(front->pid_, nullptr, 0);
            front->pid_ = -1;
        }
        // Other ports help only against a port that is taken; for any other reason the loop ends
        // at once and the log text goes into the error.
        if (why.find("Address already in use") == std::string::npos) {
            break;
        }
    }
    return std::unexpected("nginx did not start: " + why);
}

NginxFront::~NginxFront() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Waits until nginx is gone, because the members are destroyed after this body and the
        // directory must not be removed while nginx still writes there. A wait interrupted by a
        // signal is taken up again.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<NginxFront::Logged> NginxFront::log() const {
    std::vector<Logged> out;
    // Read from the start on each call, so a later call returns the earlier entries again. A log
    // that cannot be opened gives an empty list.
    std::ifstream in(prefix_.file("access.log"));
    for (std::string line; std::getline(in, line);) {
        const auto v = sandbox::json::parse(line);
        Logged entry;
        if (!v) {
            // Kept, so that a test looking at statuses sees it is wrong.
            entry.uri = line;
            out.push_back(std::move(entry));
            continue;
        }
        // A missing or non-numeric member becomes -1, which no real port or status equals.
        auto integer = [&v](std::string_view key) -> std::int64_t {
            const auto* m = v->find(key);
            return m != nullptr && m->integer() ? *m->integer() : -1;
        };
        auto text = [&v](std::string_view key) {
            const auto* m = v->find(key);
            return m != nullptr && m->string() ? std::string(*m->string()) : std::string();
        };
        entry.connection = integer("connection");
        entry.port = static_cast<int>(integer("port"));
        entry.protocol = text("protocol");
        entry.method = text("method");
        entry.uri = text("uri");
        entry.status = static_cast<int>(integer("status"));
        entry.idempotencyKey = text("key");
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tavrin::test
