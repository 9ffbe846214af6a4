// tavrin-sandbox: a local stand-in for the Corvane customer API, for trying
// tavrin-ctl end to end on one machine and for the workflow tests.
//
//   tavrin-sandbox [--port N] [--dir DIR] [--api-key KEY] [--quiet]
//                  [--scenario FILE] [--seed N] [--operation-seconds MIN..MAX]
//                  [--log FILE] [--threads N]
//
// It serves HTTPS on 127.0.0.1 only, with a certificate authority made at
// start-up, and prints three lines once it accepts connections:
//   url: https://127.0.0.1:PORT
//   ca: /path/to/ca.pem
//   api key: KEY
// and a fourth, "seed: N", when a scenario or real-time operations draw
// from one. Then, for a person, a scenario's rules with their windows from
// now, and shell lines to paste that point tavrin-ctl at it.
// SIGINT or SIGTERM stops it; a directory it made itself is then removed.

#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "build_info.hpp"
#include "files.hpp"
#include "http_call.hpp"
#include "json.hpp"
#include "media.hpp"
#include "pki.hpp"
#include "scenario.hpp"
#include "start_lines.hpp"
#include "world.hpp"

namespace {

constexpr std::string_view kInspection = "/_sandbox/operations";

constexpr const char* kUsage =
    "usage: tavrin-sandbox [--port N] [--dir DIR] [--api-key KEY] [--quiet]\n"
    "                      [--scenario FILE] [--seed N] [--operation-seconds MIN..MAX]\n"
    "                      [--log FILE] [--threads N] [--version]\n"
    "  --port N       port on 127.0.0.1, 0 to 65535 (default 0: a free one)\n"
    "  --dir DIR      where to write ca.pem, made if missing (default: a new\n"
    "                 temporary directory, removed when the sandbox stops)\n"
    "  --api-key KEY  the bearer key to accept (default: a new random one)\n"
    "  --quiet        do not log requests on standard error\n"
    "  --scenario FILE  faults and timings to play, YAML or JSON (below)\n"
    "  --seed N       seed for the scenario's draws and the operations' times\n"
    "                 (default: the file's seed, else a random one, printed as\n"
    "                 \"seed: N\")\n"
    "  --operation-seconds MIN..MAX\n"
    "                 managed requests and rentals take that long in real time\n"
    "                 (drawn per operation, 0 to 86400 seconds) instead of one\n"
    "                 step per read\n"
    "  --log FILE     append one JSON line per request to FILE (bytes of a path\n"
    "                 or key that are not UTF-8 are written as U+FFFD)\n"
    "  --threads N    requests served at once, 1 to 1024 (default 64)\n"
    "  --version      print the version, commit and build date, and exit\n"
    "\n"
    "GET /_sandbox/operations with the sandbox's key lists every managed request\n"
    "created, with its idempotency key.\n"
    "\n"
    "A scenario holds rules; each applies to the requests its route matches\n"
    "(all when it has none) while its window is open:\n"
    "\n"
    "  seed: 7\n"
    "  rules:\n"
    "    - route: POST /api/v1/managed_requests   # * is one segment, ** the rest\n"
    "      from: 0.5          # seconds after start (default 0)\n"
    "      for: 10            # seconds (default: until the sandbox stops)\n"
    "      rate_limit: {per_second: 0.5, burst: 2}   # else 429 with Retry-After\n"
    "      latency: {min: 0.05, max: 0.3}            # or one number of seconds\n"
    "      faults:            # shares of the requests, adding up to 1 at most\n"
    "        - {kind: status, status: 503, share: 0.2}\n"
    "        - {kind: drop, share: 0.05}       # closed before any answer\n"
    "        - {kind: reset, share: 0.05}      # reset after the headers\n"
    "        - {kind: truncate, share: 0.05}   # half the body, then closed\n"
    "        - {kind: stall_headers, seconds: 5, share: 0.05}\n"
    "        - {kind: stall_body, seconds: 5, share: 0.05}\n"
    "\n"
    "A status fault or a drop happens before the request is served; a reset, a\n"
    "truncated body or a stalled body after it (a submission made its operation,\n"
    "the answer is lost or late). A stall ends early when its client leaves.\n"
    "\n"
    "per_second is 0 (the bucket never refills) or at least 0.001; burst is at\n"
    "least 1, or 0 with per_second 0 to limit every request. Retry-After is at\n"
    "most an hour and never points past the end of the rule's window.\n"
    "\n"
    "Shipped scenarios (rate-limit-storm.yaml, flaky-network.yaml,\n"
    "slow-service.yaml) are installed in share/tavrin-sandbox/scenarios/ under\n"
    "the installation prefix (sandbox/scenarios/ in the source tree). Their\n"
    "windows count from the start; the sandbox prints each rule's window in\n"
    "seconds from then.\n"
    "\n"
    "To try waiting, Ctrl-C and timeouts, make operations take real time:\n"
    "  tavrin-sandbox --operation-seconds 20..40\n"
    "then, with the lines it prints pasted into another shell:\n"
    "  id=$(tavrin-ctl requests submit --body-file prompt.json | jq -r .id)\n"
    "  tavrin-ctl requests wait \"$id\"      # Ctrl-C stops only the waiting\n";

// Where the shipped scenarios are beside this executable once installed
// (PREFIX/bin/../share/...), for --help to name; empty when not installed.
std::string installedScenarios() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const std::filesystem::path dir =
        self.parent_path().parent_path() / "share" / "tavrin-sandbox" / "scenarios";
    return std::filesystem::is_directory(dir, ec) ? dir.string() : std::string();
}

struct Options {
    int port = 0;
    std::string dir;
    std::string apiKey;
    bool quiet = false;
    std::string scenario;
    std::optional<std::uint64_t> seed;
    std::optional<std::pair<double, double>> operationSeconds;
    std::string log;
    int threads = 64;
};

template <typename T>
bool whole(std::string_view v, T& out) {
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return !v.empty() && ec == std::errc() && ptr == v.data() + v.size();
}

// "MIN..MAX" or one number, in seconds.
std::optional<std::pair<double, double>> parseSeconds(std::string_view v) {
    const std::size_t dots = v.find("..");
    double low = 0;
    double high = 0;
    if (!whole(v.substr(0, dots), low)) return std::nullopt;
    high = low;
    if (dots != std::string_view::npos && !whole(v.substr(dots + 2), high)) return std::nullopt;
    if (!std::isfinite(low) || !std::isfinite(high) || low < 0 || high < low || high > 86400) {
        return std::nullopt;
    }
    return std::pair{low, high};
}

// The options, or what is wrong with them.
std::expected<Options, std::string> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        auto wrong = [&](std::string_view what) {
            return std::unexpected(std::string(arg) + " " + std::string(what));
        };
        if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--port") {
            const auto v = value();
            if (!v) return wrong("needs a value");
            if (!whole(*v, o.port) || o.port < 0 || o.port > 65535) {
                return wrong("must be 0 to 65535");
            }
        } else if (arg == "--threads") {
            const auto v = value();
            if (!v) return wrong("needs a value");
            if (!whole(*v, o.threads) || o.threads < 1 || o.threads > 1024) {
                return wrong("must be 1 to 1024");
            }
        } else if (arg == "--seed") {
            const auto v = value();
            if (!v) return wrong("needs a value");
            std::uint64_t seed = 0;
            if (!whole(*v, seed)) return wrong("must be a whole number from 0 to 2^64-1");
            o.seed = seed;
        } else if (arg == "--operation-seconds") {
            const auto v = value();
            if (!v) return wrong("needs a value");
            o.operationSeconds = parseSeconds(*v);
            if (!o.operationSeconds) {
                return wrong("must be seconds from 0 to 86400, as MIN..MAX or one number");
            }
        } else if (arg == "--dir" || arg == "--api-key" || arg == "--scenario" || arg == "--log") {
            const auto v = value();
            if (!v || v->empty()) return wrong("needs a value");
            std::string& slot = arg == "--dir"        ? o.dir
                                : arg == "--api-key"  ? o.apiKey
                                : arg == "--scenario" ? o.scenario
                                                      : o.log;
            slot = *v;
        } else {
            return std::unexpected(
                (arg.starts_with('-') ? "unknown option " : "unexpected argument ") +
                std::string(arg));
        }
    }
    return o;
}

// Like mkdir -p, but every directory it makes is private: the CA's key
// material goes there.
std::optional<std::string> makeDirectories(const std::string& dir) {
    std::string path;
    std::size_t from = 0;
    while (from <= dir.size()) {
        std::size_t slash = dir.find('/', from);
        if (slash == std::string::npos) slash = dir.size();
        path = dir.substr(0, slash);
        from = slash + 1;
        if (path.empty()) continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot make " + path + ": " + std::strerror(errno);
        }
    }
    return std::nullopt;
}

// Whether the client has closed its side of the connection (or it broke).
bool clientGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits that end early when the sandbox stops, so a long stall never holds
// up the exit, and when the client leaves, so a stall nobody waits for does
// not keep a thread from the clients still there.
class Pauses {
  public:
    // False when the client on fd left before the time was up.
    bool pause(double seconds, int fd = -1) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(seconds));
        std::unique_lock lock(mutex_);
        while (true) {
            // Checked first, so a stall cut short by the stop still knows
            // whether anyone was left to answer.
            if (fd >= 0 && clientGone(fd)) return false;
            const Clock::time_point now = Clock::now();
            if (stopping_ || now >= until) break;
            woken_.wait_for(lock,
                            std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
        }
        return true;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
};

// The connection's socket, for the faults the library has no words for.
int socketOf(const httplib::Request& req) { return req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1; }

// Resets the connection once the client has the headers. The socket is
// closed without lingering (which sends the reset) by putting a fresh one in
// its place, so the library still owns a descriptor to close.
void resetConnection(int fd) {
    if (fd < 0) return;
    // A reset throws away what is still unsent or unacknowledged.
    for (int i = 0; i < 1000; ++i) {
        int pending = 0;
        if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare < 0) return;
    ::dup2(spare, fd);
    ::close(spare);
}

// A path for a line of standard error: control bytes (a decoded %0A) are
// put back as they were sent, so one request stays one line.
std::string printable(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// UTC with milliseconds, as the log's time.
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// One JSON line per request, whole lines even with many threads.
class RequestLog {
  public:
    struct Line {
        std::string method;
        std::string path;
        std::optional<std::string> idempotencyKey;
        std::optional<std::int64_t> account;
        std::optional<int> status;  // none: nothing was sent
        std::optional<std::string> fault;
        std::optional<std::int64_t> operation;
    };

    explicit RequestLog(bool quiet) : quiet_(quiet) {}

    // Appends to `file`, never through a link and never to a FIFO or a
    // device; `failed` is called once should a write fail later.
    std::expected<void, std::string> open(const std::string& file,
                                          std::function<void(const std::string&)> failed) {
        auto opened = sandbox::openLog(file);
        if (!opened) return std::unexpected(opened.error());
        file_ = std::move(*opened);
        path_ = file;
        failed_ = std::move(failed);
        return {};
    }

    // Both logs from the one line, so they agree on what was sent.
    void write(const Line& l) {
        if (!quiet_) {
            const std::string sent =
                l.status ? std::to_string(*l.status) : std::string("nothing sent");
            const std::string fault = l.fault ? " (" + *l.fault + ")" : std::string();
            std::fprintf(stderr, "sandbox: %s %s -> %s%s\n", printable(l.method).c_str(),
                         printable(l.path).c_str(), sent.c_str(), fault.c_str());
        }
        if (file_.get() < 0) return;
        using sandbox::json::Value;
        auto optional = [](const auto& v) { return v ? Value(*v) : Value(nullptr); };
        Value v = Value::object();
        v.set("time", timestamp());
        v.set("method", l.method);
        v.set("path", l.path);
        v.set("idempotency_key", optional(l.idempotencyKey));
        v.set("account", optional(l.account));
        v.set("status", optional(l.status));
        v.set("fault", optional(l.fault));
        v.set("operation", optional(l.operation));
        const std::string text = sandbox::json::dump(v) + "\n";
        std::lock_guard lock(mutex_);
        // A log that lost a line would let a test count too few requests:
        // the first failed write stops the sandbox instead.
        if (broken_) return;
        if (!sandbox::writeAll(file_.get(), text)) {
            broken_ = true;
            failed_("cannot write the log " + path_ + ": " + std::strerror(errno));
        }
    }

  private:
    bool quiet_ = false;
    sandbox::Fd file_;
    std::string path_;
    std::function<void(const std::string&)> failed_;
    bool broken_ = false;
    std::mutex mutex_;
};

// A directory made for this run and removed with it.
class OwnedDir {
  public:
    OwnedDir() = default;
    explicit OwnedDir(std::string path) : path_(std::move(path)) {}
    ~OwnedDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    OwnedDir(const OwnedDir&) = delete;
    OwnedDir& operator=(const OwnedDir&) = delete;

  private:
    std::string path_;
};

void send(httplib::Response& res, const sandbox::Reply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType);
}

const char* codeForStatus(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 404:
            return "not_found";
        case 405:
            return "method_not_allowed";
        case 413:
            return "payload_too_large";
        case 414:
            return "uri_too_long";
        case 415:
            return "unsupported_media_type";
        case 416:
            return "range_not_satisfiable";
        case 429:
            return "rate_limited";
        case 502:
            return "bad_gateway";
        case 503:
            return "service_unavailable";
        case 504:
            return "gateway_timeout";
        default:
            return status >= 500 ? "internal_error" : "bad_request";
    }
}

// The reply with its body broken after the headers, by a reset, a cut or a
// stall: the body goes out through a provider that stops short or waits.
void sendBroken(httplib::Response& res, sandbox::Reply reply, const sandbox::Fault& fault, int fd,
                Pauses& pauses) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t half = body->size() / 2;
    switch (fault.kind) {
        case sandbox::FaultKind::Reset:
            res.set_content_provider(body->size(), reply.contentType,
                                     [fd](std::size_t, std::size_t, httplib::DataSink&) {
                                         resetConnection(fd);
                                         return false;
                                     });
            return;
        case sandbox::FaultKind::Truncate:
            res.set_content_provider(
                body->size(), reply.contentType,
                [body, half](std::size_t, std::size_t, httplib::DataSink& sink) {
                    sink.write(body->data(), half);
                    return false;
                });
            return;
        default: {
            const double seconds = fault.seconds;
            res.set_content_provider(body->size(), reply.contentType,
                                     [body, half, seconds, fd, &pauses](std::size_t, std::size_t,
                                                                        httplib::DataSink& sink) {
                                         if (!sink.write(body->data(), half)) return false;
                                         if (!pauses.pause(seconds, fd)) return false;
                                         return sink.write(body->data() + half,
                                                           body->size() - half);
                                     });
            return;
        }
    }
}

// Read-only, for tests and scripts that count what their retries created.
void serveInspection(const httplib::Request& req, httplib::Response& res, sandbox::World& world,
                     const std::string& apiKey) {
    if (req.get_header_value("Authorization") != "Bearer " + apiKey) {
        send(res, sandbox::errorReply(401, "unauthorized", "missing or unknown API key"));
    } else if (req.method != "GET") {
        send(res, sandbox::errorReply(405, "method_not_allowed", "this path takes only GET"));
    } else {
        res.status = 200;
        res.set_content(world.operationsJson(), "application/json");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is read or made: the CA's key and the bearer key are
    // in this process's memory.
    sandbox::forbidCoreDumps();
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            if (const std::string dir = installedScenarios(); !dir.empty()) {
                std::printf("Installed here: %s/\n", dir.c_str());
            }
            return 0;
        }
        // As tavrin-ctl version prints it, so one script reads both.
        if (std::string_view(argv[i]) == "--version") {
            std::printf("tavrin-sandbox version %s\ncommit: %s\nbuild date: %s\n",
                        sandbox::build::kVersion, sandbox::build::kCommit,
                        sandbox::build::kBuildDate);
            return 0;
        }
    }
    const auto options = parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "tavrin-sandbox: %s\n", options.error().c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }

    // A broken scenario stops everything before anything is made or bound.
    std::optional<sandbox::Scenario> scenario;
    if (!options->scenario.empty()) {
        auto loaded = sandbox::loadScenario(options->scenario);
        if (!loaded) {
            std::fprintf(stderr, "tavrin-sandbox: %s\n", loaded.error().c_str());
            return 1;
        }
        scenario = std::move(*loaded);
    }
    RequestLog requestLog(options->quiet);

    // Signals are taken by one thread with sigwait, so server threads (which
    // inherit this mask) are never interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A file size limit makes the log's write fail and be said, not kill.
    signal(SIGXFSZ, SIG_IGN);

    std::string dir = options->dir;
    std::optional<OwnedDir> owned;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavrin-sandbox-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "tavrin-sandbox: cannot make a temporary directory: %s\n",
                         std::strerror(errno));
            return 1;
        }
        dir = pattern;
        owned.emplace(dir);
    } else if (auto failed = makeDirectories(dir)) {
        std::fprintf(stderr, "tavrin-sandbox: %s\n", failed->c_str());
        return 1;
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec);
    if (ec) {
        std::fprintf(stderr, "tavrin-sandbox: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    dir = absolute.string();
    // Held open, the certificates are made in it by name: a link planted in
    // its place, or named ca.pem inside it, gets nothing.
    auto dirFd = sandbox::openDirectory(dir);
    if (!dirFd) {
        std::fprintf(stderr, "tavrin-sandbox: %s\n", dirFd.error().c_str());
        return 1;
    }

    auto pki = sandbox::makePki(*dirFd, dir);
    if (!pki) {
        std::fprintf(stderr, "tavrin-sandbox: %s\n", pki.error().c_str());
        return 1;
    }
    std::string apiKey = options->apiKey;
    if (apiKey.empty()) {
        auto random = sandbox::randomHex(16);
        if (!random) {
            std::fprintf(stderr, "tavrin-sandbox: %s\n", random.error().c_str());
            return 1;
        }
        apiKey = "sk_sandbox_" + *random;
    }

    // One seed for the scenario's draws and the operations' durations, so
    // a run is replayed by giving it again.
    const bool seeded = scenario || options->operationSeconds;
    std::uint64_t seed = 0;
    if (options->seed) {
        seed = *options->seed;
    } else if (scenario && scenario->seed) {
        seed = *scenario->seed;
    } else if (seeded) {
        auto random = sandbox::randomHex(6);
        if (!random) {
            std::fprintf(stderr, "tavrin-sandbox: %s\n", random.error().c_str());
            return 1;
        }
        seed = std::stoull(*random, nullptr, 16);
    }

    sandbox::World world(apiKey);
    if (options->operationSeconds) {
        world.takeRealTime(options->operationSeconds->first, options->operationSeconds->second,
                           seed);
    }
    std::optional<sandbox::Director> director;
    // Kept to tell the rules' windows once the sandbox listens.
    const std::optional<sandbox::Scenario> shownScenario = scenario;
    if (scenario) director.emplace(std::move(*scenario), seed);
    Pauses pauses;
    const auto started = std::chrono::steady_clock::now();

    httplib::SSLServer server(pki->serverCert.get(), pki->serverKey.get());
    if (!server.is_valid()) {
        std::fputs("tavrin-sandbox: cannot set up TLS\n", stderr);
        return 1;
    }
    // An idle kept-alive connection holds a thread, so the pool is sized for
    // the connections a busy client keeps open.
    const int threads = options->threads;
    server.new_task_queue = [threads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(threads));
    };
    // Room for a 32 MiB document in a multipart body; larger uploads are
    // refused by the limits of each endpoint before this one.
    server.set_payload_max_length(40u * 1024 * 1024);
    // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would
    // let a second sandbox share a port that is already taken. TCP_NODELAY:
    // an answer leaves in more than one write (headers, body, TLS records),
    // and with Nagle's algorithm the second waited for the client's delayed
    // acknowledgement, some 40 ms an answer. Set on the listening socket,
    // every accepted connection inherits it.
    server.set_tcp_nodelay(true);
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    // Clients that poll reuse their connection; let them.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(30);

    auto lineFor = [](const httplib::Request& req) {
        RequestLog::Line line;
        line.method = req.method;
        line.path = req.path;
        if (req.has_header("Idempotency-Key")) {
            line.idempotencyKey = req.get_header_value("Idempotency-Key");
        }
        std::int64_t account = 0;
        if (whole(req.get_header_value("X-Account-ID"), account)) line.account = account;
        return line;
    };

    auto handler = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == kInspection) {
            serveInspection(req, res, world, apiKey);
            if (!options->quiet) {
                std::fprintf(stderr, "sandbox: %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                             res.status);
            }
            return;
        }

        RequestLog::Line line = lineFor(req);
        const int fd = socketOf(req);

        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const sandbox::Decision d =
            director ? director->decide(req.method, req.path, elapsed) : sandbox::Decision{};
        if (d.latency > 0) pauses.pause(d.latency, fd);
        if (d.retryAfter) {
            sandbox::Reply limited = sandbox::errorReply(
                429, "rate_limited", "too many requests; retry after Retry-After seconds");
            limited.headers.emplace_back("Retry-After", std::to_string(*d.retryAfter));
            send(res, limited);
            line.status = 429;
            line.fault = "rate_limit";
            requestLog.write(line);
            return;
        }
        const std::optional<sandbox::Fault> fault = d.fault;
        if (fault) line.fault = sandbox::describe(*fault);
        if (fault && fault->kind == sandbox::FaultKind::Status) {
            send(res, sandbox::errorReply(fault->status, codeForStatus(fault->status),
                                          "the sandbox's scenario failed this request"));
            line.status = fault->status;
            requestLog.write(line);
            return;
        }
        if (fault && fault->kind == sandbox::FaultKind::Drop) {
            // Both directions shut: the client sees the connection end with
            // no answer, and what the library then writes goes nowhere.
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            requestLog.write(line);
            return;
        }
        // A client that gave up during the stall gets nothing; the request
        // is still served, as a slow service would.
        const bool stayed = !(fault && fault->kind == sandbox::FaultKind::StallHeaders) ||
                            pauses.pause(fault->seconds, fd);

        sandbox::Reply reply =
            req.path.starts_with(sandbox::kApiPrefix)
                ? world.handle(sandbox::toCall(req))
                : sandbox::errorReply(404, "not_found", "the API lives under /api/v1/");
        if (reply.account) line.account = reply.account;
        line.operation = reply.createdOperation;
        if (stayed) line.status = reply.status;
        requestLog.write(line);

        if (!fault || fault->kind == sandbox::FaultKind::StallHeaders) {
            send(res, reply);
            return;
        }
        sendBroken(res, std::move(reply), *fault, fd, pauses);
    };
    // Every path, a newline in it included ("." stops at one).
    constexpr const char* kEveryPath = "[\\s\\S]*";
    server.Get(kEveryPath, handler);
    server.Post(kEveryPath, handler);
    server.Patch(kEveryPath, handler);
    server.Delete(kEveryPath, handler);
    server.Put(kEveryPath, handler);
    server.Options(kEveryPath, handler);
    // Whatever the library refuses by itself (a broken form, an oversized
    // body, an unknown method) still gets an error record and a log line;
    // what the handler answered has its body already.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [&requestLog, &lineFor](const httplib::Request& req, httplib::Response& res) {
            if (res.body.empty() && !res.has_header("Content-Type")) {
                send(res, sandbox::errorReply(res.status, codeForStatus(res.status),
                                              "the request could not be served"));
                RequestLog::Line line = lineFor(req);
                line.status = res.status;
                requestLog.write(line);
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send(res, sandbox::errorReply(500, "internal_error", "the sandbox failed"));
        });

    int port = options->port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "tavrin-sandbox: cannot listen on 127.0.0.1:%d\n", options->port);
        return 1;
    }
    // Last of the checks, so a start that fails leaves no empty log behind.
    // A write that fails later is said once and stops the sandbox, which
    // then ends with status 1.
    std::atomic<bool> logFailed = false;
    if (!options->log.empty()) {
        auto opened = requestLog.open(options->log, [&logFailed](const std::string& why) {
            std::fprintf(stderr, "tavrin-sandbox: %s; stopping\n", why.c_str());
            logFailed = true;
            ::kill(::getpid(), SIGTERM);
        });
        if (!opened) {
            std::fprintf(stderr, "tavrin-sandbox: cannot append to the log: %s\n",
                         opened.error().c_str());
            return 1;
        }
    }

    // A signal can come before the accept loop runs, when stop() would find
    // nothing to stop; the stopper waits for the loop (or for its end).
    std::atomic<bool> listenEnded = false;
    std::thread stopper([&server, &listenEnded, &pauses, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        pauses.stop();
        while (!server.is_running() && !listenEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.stop();
    });

    std::printf("url: https://127.0.0.1:%d\nca: %s\napi key: %s\n", port, pki->caFile.c_str(),
                apiKey.c_str());
    if (seeded) std::printf("seed: %llu\n", static_cast<unsigned long long>(seed));
    // For a person, after the lines scripts read: each rule's window from
    // now, and lines that point a shell's tavrin-ctl here.
    if (shownScenario) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("scenario: %s (windows in seconds from now)\n%s", options->scenario.c_str(),
                    sandbox::ruleLines(*shownScenario, elapsed).c_str());
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port);
    std::fputs(sandbox::pasteLines(url, pki->caFile, apiKey).c_str(), stdout);
    std::fflush(stdout);

    server.listen_after_bind();
    // The loop returns after stop(), or when accepting fails; either way
    // the stopper must end.
    listenEnded = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return logFailed ? 1 : 0;
}
