// tavrin-sandbox: a local stand-in for the Corvane customer API, for trying
// tavrin-ctl end to end on one machine and for the workflow tests.
//
//   tavrin-sandbox [--port N] [--dir DIR] [--api-key KEY] [--quiet]
//
// It serves HTTPS on 127.0.0.1 only, with a certificate authority made at
// start-up, and prints three lines once it accepts connections:
//   url: https://127.0.0.1:PORT
//   ca: /path/to/ca.pem
//   api key: KEY
// SIGINT or SIGTERM stops it; a directory it made itself is then removed.

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "media.hpp"
#include "pki.hpp"
#include "world.hpp"

namespace {

constexpr std::string_view kPrefix = "/api/v1/";

constexpr const char* kUsage =
    "usage: tavrin-sandbox [--port N] [--dir DIR] [--api-key KEY] [--quiet]\n"
    "  --port N       port on 127.0.0.1 (default 0: a free one)\n"
    "  --dir DIR      where to write ca.pem (default: a new temporary directory,\n"
    "                 removed when the sandbox stops)\n"
    "  --api-key KEY  the bearer key to accept (default: a new random one)\n"
    "  --quiet        do not log requests on standard error\n";

struct Options {
    int port = 0;
    std::string dir;
    std::string apiKey;
    bool quiet = false;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--port") {
            const auto v = value();
            if (!v) return std::nullopt;
            auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), o.port);
            if (ec != std::errc() || ptr != v->data() + v->size() || o.port < 0 || o.port > 65535) {
                return std::nullopt;
            }
        } else if (arg == "--dir") {
            const auto v = value();
            if (!v || v->empty()) return std::nullopt;
            o.dir = *v;
        } else if (arg == "--api-key") {
            const auto v = value();
            if (!v || v->empty()) return std::nullopt;
            o.apiKey = *v;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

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

std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The form parser leaves quoted-string escapes in file names; undo them so
// the sandbox sees the name the client meant.
std::string unescapeQuoted(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out.push_back(s[i]);
    }
    return out;
}

sandbox::Call toCall(const httplib::Request& req) {
    sandbox::Call call;
    call.method = req.method;
    call.path = req.path.substr(kPrefix.size());
    call.authorization = req.get_header_value("Authorization");
    if (req.has_header("X-Account-ID")) call.accountId = req.get_header_value("X-Account-ID");
    if (req.has_header("Idempotency-Key")) {
        call.idempotencyKey = req.get_header_value("Idempotency-Key");
    }
    call.contentType = req.get_header_value("Content-Type");
    call.multipart = lowerAscii(call.contentType).starts_with("multipart/form-data");
    if (call.multipart) {
        for (const auto& [name, part] : req.files) {
            call.parts.push_back(sandbox::Upload{name, unescapeQuoted(part.filename),
                                                 part.content_type, part.content});
        }
    } else {
        call.body = req.body;
    }
    return call;
}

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
        default:
            return status >= 500 ? "internal_error" : "bad_request";
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const auto options = parseOptions(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Signals are taken by one thread with sigwait, so server threads (which
    // inherit this mask) are never interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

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
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec);
    if (ec) {
        std::fprintf(stderr, "tavrin-sandbox: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    dir = absolute.string();

    auto pki = sandbox::makePki(dir);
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

    sandbox::World world(apiKey);
    httplib::SSLServer server(pki->serverCert.get(), pki->serverKey.get());
    if (!server.is_valid()) {
        std::fputs("tavrin-sandbox: cannot set up TLS\n", stderr);
        return 1;
    }
    // Room for a 32 MiB document in a multipart body; larger uploads are
    // refused by the limits of each endpoint before this one.
    server.set_payload_max_length(40u * 1024 * 1024);
    // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would
    // let a second sandbox share a port that is already taken.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Clients that poll reuse their connection; let them.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(30);

    auto handler = [&world](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with(kPrefix)) {
            send(res, sandbox::errorReply(404, "not_found", "the API lives under /api/v1/"));
            return;
        }
        send(res, world.handle(toCall(req)));
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Put(".*", handler);
    // Whatever the library refuses by itself (a broken form, an oversized
    // body, an unknown method) still gets an error record.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) {
                send(res, sandbox::errorReply(res.status, codeForStatus(res.status),
                                              "the request could not be served"));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send(res, sandbox::errorReply(500, "internal_error", "the sandbox failed"));
        });
    if (!options->quiet) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "sandbox: %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                         res.status);
        });
    }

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

    // A signal can come before the accept loop runs, when stop() would find
    // nothing to stop; the stopper waits for the loop (or for its end).
    std::atomic<bool> listenEnded = false;
    std::thread stopper([&server, &listenEnded, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        while (!server.is_running() && !listenEnded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.stop();
    });

    std::printf("url: https://127.0.0.1:%d\nca: %s\napi key: %s\n", port, pki->caFile.c_str(),
                apiKey.c_str());
    std::fflush(stdout);

    server.listen_after_bind();
    // The loop returns after stop(), or when accepting fails; either way
    // the stopper must end.
    listenEnded = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
