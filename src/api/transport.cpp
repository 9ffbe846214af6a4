#include "api/transport.hpp"

#include <curl/curl.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/proxy.hpp"
#include "core/build_info.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace tavrin::api {

namespace {

constexpr long kOverallLimitMs = 60'000;
constexpr long kConnectLimitMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxIdleSeconds = 90;
// How long the transport waits for any transfer to have something to do
// before looking at them all again: cancellation, the context's deadline and
// the handshake limit are noticed within about this much.
constexpr int kLapMs = 1000;
// With libcurl's default of 16 KiB, an HTTP/2 answer whose header block is
// larger waits a second or more per lap; this holds the largest block
// accepted (100 KiB) at once.
constexpr long kReceiveBufferBytes = 256 * 1024;
// A declared body at least this large has its buffer prepared in one step
// rather than faulted in page by page as it arrives.
constexpr std::size_t kLargeBody = 1024 * 1024;
// A JSON answer is checked a megabyte at a time as it arrives: little is left
// once it is whole, and reading is held up seldom enough that the socket's
// buffer takes what comes meanwhile; a check after every piece kept the
// sender waiting and made the whole slower.
constexpr std::size_t kCheckStride = 1024 * 1024;

const std::string& userAgent() {
    static const std::string agent = "tavrin-ctl/" + std::string(build::Version);
    return agent;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

using text::equalsIgnoreCase;

// Ends the exchanges that outlive their time whatever libcurl is doing. A
// server that floods empty HTTP/2 DATA frames keeps libcurl in its receive
// loop, where neither `sweep` nor the progress callback runs, for as long
// as the frames come. A thread of its own, asleep until the earliest
// deadline, shuts down the connections of the exchanges past their deadline
// or cancelled, from outside that loop: libcurl then reads the end of the
// stream and returns, and the exchange fails as a timeout does. Other
// exchanges multiplexed on such a connection fail as on a broken one.
//
// Only sockets libcurl closes through `close` are ever shut down (the one a
// connection uses, confirmed when an exchange starts on it), and both happen
// under one lock, so no number a closed socket left behind is touched.
class Watchdog {
  public:
    using Clock = std::chrono::steady_clock;

    Watchdog() = default;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // From the exchange's launch until it is finished or dropped.
    void watch(std::uint64_t id, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
        try {
            std::lock_guard lock(mutex_);
            watched_[id] = Watched{deadline, cancelled, {}, false};
            if (!thread_.joinable() && !stopping_) {
                thread_ = std::thread([this] { run(); });
            }
        } catch (const std::exception&) {
            // No memory or no thread: the exchange keeps the limits the
            // transport's own laps give it.
            return;
        }
        wake_.notify_one();
    }

    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        watched_.erase(id);
    }

    // The exchange is about to send its request on the connection whose
    // socket has these ports; one of `candidates` (sockets it opened) or a
    // connection already confirmed is it.
    void startedOn(std::uint64_t id, int localPort, int peerPort,
                   std::span<const curl_socket_t> candidates) {
        std::lock_guard lock(mutex_);
        const auto watched = watched_.find(id);
        if (watched == watched_.end()) {
            return;
        }
        const auto matches = [&](const platform::SocketPorts& ports) {
            return localPort > 0 && ports.local == localPort &&
                   (peerPort <= 0 || ports.peer == peerPort);
        };
        // A confirmed connection's ports were read once: a reused one costs
        // no system call per request.
        std::optional<curl_socket_t> found;
        std::optional<platform::SocketPorts> foundPorts;
        for (const auto& [socket, ports] : connections_) {
            if (matches(ports)) {
                found = socket;
                break;
            }
        }
        for (std::size_t i = 0; !found && i < candidates.size(); ++i) {
            const auto ports = platform::socketPorts(static_cast<std::int64_t>(candidates[i]));
            if (matches(ports)) {
                found = candidates[i];
                foundPorts = ports;
            }
        }
        if (!found) {
            return;
        }
        try {
            if (foundPorts) {
                connections_.emplace(*found, *foundPorts);
            }
            watched->second.sockets.push_back(*found);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (watched->second.cut) {
            platform::shutdownSocket(static_cast<std::int64_t>(*found));
        }
    }

    // libcurl's closing of any socket of a connection.
    int close(curl_socket_t socket) {
        std::lock_guard lock(mutex_);
        connections_.erase(socket);
        for (auto& [id, watched] : watched_) {
            std::erase(watched.sockets, socket);
        }
        return platform::closeSocket(static_cast<std::int64_t>(socket)) == 0 ? 0 : 1;
    }

  private:
    struct Watched {
        Clock::time_point deadline;
        const std::atomic<bool>* cancelled = nullptr;
        std::vector<curl_socket_t> sockets;
        bool cut = false;
    };

    void run() {
        platform::blockSignalsInThisThread();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> next;
            const auto sooner = [&next](Clock::time_point when) {
                next = next ? std::min(*next, when) : when;
            };
            for (auto& [id, watched] : watched_) {
                if (watched.cut) {
                    continue;
                }
                const bool cancelled = watched.cancelled != nullptr && watched.cancelled->load();
                if (now >= watched.deadline || cancelled) {
                    watched.cut = true;
                    for (const curl_socket_t socket : watched.sockets) {
                        platform::shutdownSocket(static_cast<std::int64_t>(socket));
                    }
                    continue;
                }
                sooner(watched.deadline);
                if (watched.cancelled != nullptr) {
                    // A cancel flag is set without a word to anyone: looked at
                    // once a lap, as the transport itself does.
                    sooner(now + kCancelLap);
                }
            }
            if (next) {
                wake_.wait_until(lock, *next);
            } else {
                wake_.wait(lock);
            }
        }
    }

    static constexpr std::chrono::milliseconds kCancelLap{1000};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stopping_ = false;
    std::map<std::uint64_t, Watched> watched_;
    // Sockets confirmed as a connection's, with their ports.
    std::map<curl_socket_t, platform::SocketPorts> connections_;
};

int onSocketClosed(void* user, curl_socket_t socket) noexcept {
    return static_cast<Watchdog*>(user)->close(socket);
}

// What one exchange has seen so far; the callbacks fill it.
struct Transfer {
    const Context* context = nullptr;
    CURL* handle = nullptr;
    std::size_t limit = 0;  // cap + 1: the most bytes ever kept
    std::string body;
    HeaderLines headers;
    bool reserved = false;
    bool checkJson = false;
    // Checked while the next pieces are awaited.
    json::Validation json;
    std::size_t checkedTo = 0;
    bool tooLarge = false;
    bool failed = false;  // the buffer could not grow

    // The handshake limit. The sockets libcurl opened for this exchange (none
    // when it reuses a connection), whether the TLS peer is behind an HTTP
    // proxy's tunnel (these two where TLS messages go unreported), and since
    // when the handshake under way has run.
    std::array<curl_socket_t, 4> sockets{};
    std::size_t socketsOpened = 0;
    bool viaTunnel = false;
    std::optional<std::chrono::steady_clock::time_point> handshakeFrom;
    bool established = false;  // TLS is done; the request goes out next

    // The names each TLS connection set up in this exchange must carry: an
    // HTTPS proxy's first, then the service's.
    std::vector<std::string> tlsNames;
    std::size_t tlsSetups = 0;

    // Told which connection the exchange goes out on.
    Watchdog* watchdog = nullptr;
    std::uint64_t id = 0;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.headers.read(std::string_view(data, n), t.limit);
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        // The declared length sizes the buffer once; without it, growth is
        // bounded so that the old and new buffers together stay small.
        if (!t.reserved) {
            t.reserved = true;
            if (t.headers.contentLength > 0) {
                t.body.reserve(std::min(t.headers.contentLength, t.limit));
                if (t.body.capacity() >= kLargeBody) {
                    platform::prepareForFilling(t.body.data(), t.body.capacity());
                }
            }
        }
        const std::size_t take = std::min(n, t.limit - t.body.size());
        const std::size_t needed = t.body.size() + take;
        if (needed > t.body.capacity()) {
            std::size_t grown = std::max(needed, t.body.capacity() * 2);
            if (grown > t.limit / 2) {
                grown = t.limit;
            }
            t.body.reserve(std::max(grown, needed));
        }
        t.body.append(data, take);
    } catch (const std::bad_alloc&) {
        t.failed = true;
        return 0;
    }
    if (t.checkJson && t.headers.done && t.headers.status >= 200 && t.headers.status <= 299 &&
        t.body.size() - t.checkedTo >= kCheckStride) {
        t.checkedTo = t.body.size();
        t.json.advance(t.body);
    }
    if (t.body.size() >= t.limit) {
        // Past the cap: a short count stops the transfer here.
        t.tooLarge = true;
        return 0;
    }
    return n;
}

// The connect limit covers TCP and TLS together; the handshake alone gets
// less, so a peer that accepts and then stalls is given up on sooner.
constexpr std::chrono::seconds kHandshakeLimit{10};

int onSocketMade(void* user, curl_socket_t socket, curlsocktype purpose) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN) {
        t.sockets[t.socketsOpened++ % t.sockets.size()] = socket;
        // A new connection, also one replacing a dead reused one within this
        // exchange: its handshake is still to come, and is limited again.
        t.established = false;
        t.handshakeFrom.reset();
    }
    return CURL_SOCKOPT_OK;
}

int onEstablished(void* user, char*, char*, int peerPort, int localPort) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    t.established = true;
    t.handshakeFrom.reset();
    if (t.watchdog != nullptr) {
        const std::size_t known = std::min(t.socketsOpened, t.sockets.size());
        t.watchdog->startedOn(t.id, localPort, peerPort,
                              std::span<const curl_socket_t>(t.sockets.data(), known));
    }
    return CURL_PREREQFUNC_OK;
}

#ifndef _WIN32
// With OpenSSL, libcurl reports every TLS message it sends, the handshake's
// too, and each header block it sends. The first TLS message after none was
// under way starts a handshake: an HTTPS proxy's, or the service's, which
// through a SOCKS proxy begins only once the proxy has reached the service.
// The CONNECT request going out ends the proxy's handshake, and the request
// callback the service's. Anything else is of no interest and shown nowhere.
int onDebug(CURL*, curl_infotype type, char*, std::size_t, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (t.established) {
        return 0;
    }
    if (type == CURLINFO_SSL_DATA_OUT && !t.handshakeFrom) {
        t.handshakeFrom = std::chrono::steady_clock::now();
    } else if (type == CURLINFO_HEADER_OUT) {
        t.handshakeFrom.reset();
    }
    return 0;
}
#endif

// Checked about once a second, from the progress callback. Without the TLS
// messages (Schannel reports none), libcurl tells neither when TCP is up nor
// when the handshake began; so the clock starts at the first call that finds
// the peer reachable, which is never early. Through an HTTP(S) proxy that is
// when the proxy has answered CONNECT: the service's handshake starts only
// then, and until then the proxy may still be reaching the service, which the
// connect limit covers, as it covers the handshake with an HTTPS proxy
// itself. A SOCKS proxy's negotiation cannot be told apart, so there the
// clock starts once TCP to the proxy is up.
bool handshakeOverdue(Transfer& t) {
    const auto now = std::chrono::steady_clock::now();
    if (t.handshakeFrom) {
        return now - *t.handshakeFrom > kHandshakeLimit;
    }
#ifdef _WIN32
    bool reachable = false;
    if (t.viaTunnel) {
        long code = 0;
        curl_easy_getinfo(t.handle, CURLINFO_HTTP_CONNECTCODE, &code);
        reachable = code >= 200 && code < 300;
    } else {
        const std::size_t known = std::min(t.socketsOpened, t.sockets.size());
        for (std::size_t i = 0; i < known && !reachable; ++i) {
            reachable = platform::socketConnected(static_cast<std::int64_t>(t.sockets[i]));
        }
    }
    if (reachable) {
        t.handshakeFrom = now;
    }
#endif
    return false;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t uploadTotal,
               curl_off_t uploaded) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (t.context->done()) {
        return 1;
    }
    if (t.context->uploadProgress != nullptr && *t.context->uploadProgress && uploadTotal > 0) {
        try {
            (*t.context->uploadProgress)(static_cast<std::uint64_t>(uploaded),
                                         static_cast<std::uint64_t>(uploadTotal));
        } catch (const std::bad_alloc&) {
            // Progress is only shown; the transfer goes on without it.
        }
    }
    if (!t.established && t.socketsOpened > 0 && handshakeOverdue(t)) {
        return 1;
    }
    return 0;
}

#ifndef _WIN32
// libcurl's own host check falls back to the certificate's common name;
// OpenSSL, told the name or address, takes it from subjectAltName alone and
// refuses the certificate while verifying it.
CURLcode onTlsSetup(CURL*, void* tlsContext, void* user) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    if (t.tlsNames.empty()) {
        return CURLE_SSL_CERTPROBLEM;
    }
    std::string_view name = t.tlsNames[std::min(t.tlsSetups, t.tlsNames.size() - 1)];
    ++t.tlsSetups;
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(tlsContext));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    try {
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
            const std::string address(name.substr(1, name.size() - 2));
            return X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) == 1
                       ? CURLE_OK
                       : CURLE_SSL_CERTPROBLEM;
        }
        // A name written with the root's final dot is the same name, and
        // "127.0.0.1." is still that address, known only by an address entry.
        if (name.ends_with('.')) {
            name.remove_suffix(1);
        }
        const std::string text(name);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str()) == 1) {
            return CURLE_OK;
        }
        return X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1
                   ? CURLE_OK
                   : CURLE_SSL_CERTPROBLEM;
    } catch (const std::bad_alloc&) {
        return CURLE_OUT_OF_MEMORY;
    }
}
#endif

// How one exchange reaches the service: the proxy URL (empty: direct),
// whether that proxy tunnels with CONNECT, and the names of the peers TLS is
// spoken with, in order.
struct Route {
    std::string proxy;
    bool viaTunnel = false;
    std::vector<std::string> tlsNames;
};

// What is left of the exchange's limits since it started: the overall limit,
// or less when the context's deadline comes sooner, and the connect limit
// within it. A second attempt of the same exchange gets only what the first
// left over. None when either has run out or the context was cancelled.
struct Limits {
    long overallMs = 0;
    long connectMs = 0;
};

std::optional<Limits> limitsLeft(const Context& context,
                                 std::chrono::steady_clock::time_point started) {
    const auto now = std::chrono::steady_clock::now();
    const long spentMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
    Limits limits{kOverallLimitMs - spentMs, kConnectLimitMs - spentMs};
    if (context.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*context.deadline - now);
        limits.overallMs = std::min<long>(limits.overallMs, static_cast<long>(left.count()));
    }
    if (limits.overallMs <= 0 || limits.connectMs <= 0 || context.done()) {
        return std::nullopt;
    }
    limits.connectMs = std::min(limits.connectMs, limits.overallMs);
    return limits;
}

// What the request's headers decide about the exchange.
struct HeaderList {
    Slist lines;
    bool idempotencyKey = false;
};

bool sendsBody(const HttpRequest& request) {
    const bool readOnly = request.method == "GET" || request.method == "HEAD";
    return request.body.has_value() || !readOnly;
}

// Headers in the caller's order. "Name;" is libcurl's way to send an empty
// value; "Name:" removes a header libcurl would add by itself. None when
// memory ran out.
std::optional<HeaderList> buildHeaders(const HttpRequest& request) {
    HeaderList list;
    auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.lines.get(), line.c_str());
        if (next == nullptr) {
            return false;
        }
        (void)list.lines.release();
        list.lines.reset(next);
        return true;
    };
    bool contentTypeSet = false;
    for (const auto& [name, value] : request.headers) {
        if (equalsIgnoreCase(name, "Content-Type")) {
            contentTypeSet = true;
        }
        if (equalsIgnoreCase(name, "Idempotency-Key")) {
            list.idempotencyKey = true;
        }
        if (!add(value.empty() ? name + ";" : name + ": " + value)) {
            return std::nullopt;
        }
    }
    // Bodies go out whole with their length; never wait for a 100-continue.
    if (!add("Expect:")) {
        return std::nullopt;
    }
    if (sendsBody(request) && !contentTypeSet && !add("Content-Type:")) {
        return std::nullopt;
    }
    return list;
}

// Where trust comes from, for the service and an HTTPS proxy alike.
// SSL_CERT_FILE and SSL_CERT_DIR are honoured as given. With neither, the
// system's hashed directory is used rather than its bundle: the same roots
// on Debian, but only the one issuer file needed is read, instead of parsing
// every certificate of the bundle in each process. An authority added to
// the bundle alone is found by reading the bundle too, once the directory
// has not known an issuer. A system without such a directory (Windows) has
// the TLS library use its own store.
struct Trust {
    explicit Trust(const TrustChoice& choice)
        : certFile(choice.certFile),
          certDir(choice.certDir),
          systemDir(certFile.empty() && certDir.empty()
                        ? std::string(platform::systemCertificateDirectory())
                        : std::string()) {}

    std::string certFile;
    std::string certDir;
    std::string systemDir;
    std::string systemBundle;  // set for the second try

    bool canAddBundle() const {
        return !systemDir.empty() && systemBundle.empty() &&
               !platform::systemCertificateBundle().empty();
    }
};

void configureTrust(CURL* h, const Trust& trust) {
    if (!trust.certFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, trust.certFile.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, trust.certFile.c_str());
    }
    if (!trust.certDir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, trust.certDir.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, trust.certDir.c_str());
    }
    if (!trust.systemDir.empty()) {
        const char* bundle = trust.systemBundle.empty() ? nullptr : trust.systemBundle.c_str();
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle);
        curl_easy_setopt(h, CURLOPT_CAPATH, trust.systemDir.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, trust.systemDir.c_str());
    }
}

// Whether the exchange failed only because no trusted authority was found
// for a certificate, during the handshake: nothing of the request has gone
// out, so trying again with more authorities repeats nothing.
bool issuerUnknown(CURL* h, CURLcode code, const Transfer& t) {
#ifdef _WIN32
    (void)h;
    (void)code;
    (void)t;
    return false;
#else
    if (code != CURLE_PEER_FAILED_VERIFICATION || t.established || t.headers.done) {
        return false;
    }
    long results[2] = {X509_V_OK, X509_V_OK};
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &results[0]);
    curl_easy_getinfo(h, CURLINFO_PROXY_SSL_VERIFYRESULT, &results[1]);
    for (const long result : results) {
        switch (result) {
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                return true;
            default:
                break;
        }
    }
    return false;
#endif
}

// Sets every option of one exchange on a handle, reset first.
void configure(CURL* h, const HttpRequest& request, CURLU* url, const Route& route,
               const Trust& trust, const HeaderList& headers, const Limits& limits, Transfer& t) {
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_CURLU, url);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    if (sendsBody(request)) {
        // A method other than GET without a body still declares length 0.
        static const char empty[] = "";
        const std::string_view body = request.body.value_or(std::string_view(empty, 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? empty : body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.lines.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent().c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Started beside a connection still being set up, an exchange waits to
    // learn whether it multiplexes rather than opening one of its own; many
    // started at once then share one HTTP/2 connection (`sweep` keeps the
    // limits of those waiting).
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.overallMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    // libcurl sends a request again when a reused connection turns out to be
    // dead, whatever its method. A request that must not run twice therefore
    // never goes out on a reused connection.
    const bool readOnly = request.method == "GET" || request.method == "HEAD";
    if (!readOnly && !headers.idempotencyKey) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);

    // The proxy is decided here; libcurl must not consult the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    configureTrust(h, trust);
#ifndef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onTlsSetup);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
#endif

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &onSocketMade);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onEstablished);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // A connection keeps the closing callback of the exchange that opened
    // it, and may outlive that exchange: the watchdog is the transport's.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosed);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.watchdog));
}

// What the finished transfer amounts to for the caller.
HttpResponse classify(CURL* h, CURLcode code, Transfer& t) {
    HttpResponse response;
    if (t.tooLarge) {
        response.outcome = Outcome::TooLarge;
        return response;
    }
    // libcurl takes a connection closed within the header block for the end
    // of an answer without a body; an answer whose headers never ended is
    // no answer.
    if (code != CURLE_OK || t.failed || !t.headers.done) {
        response.outcome = t.headers.done ? Outcome::ReadFailed : Outcome::NoResponse;
        return response;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.outcome = Outcome::Response;
    response.status = status;
    response.body = std::move(t.body);
    response.retryAfter = std::move(t.headers.retryAfter);
    response.json = std::move(t.json);
    return response;
}

// One exchange in the transport's hands, from start until handed over. It
// stays at one address: libcurl's callbacks hold its transfer.
struct Exchange {
    // A copy: the caller's context may be a temporary. What it points to
    // (the cancel flag, the progress hook) is the caller's to keep.
    Context context;
    Transport::Id id = 0;
    HttpRequest request;
    std::size_t cap = 0;
    Url url;
    Route route;
    std::optional<HeaderList> headers;
    std::optional<Trust> trust;
    std::chrono::steady_clock::time_point started;
    Transfer transfer;
    CURL* handle = nullptr;                      // while in flight
    std::optional<Result<HttpResponse>> result;  // once finished
};

// Checks the request and decides its route before anything goes out. The
// answer of a request that cannot go out; none when it can.
std::optional<Result<HttpResponse>> prepare(Exchange& exchange, const ProxyEnv& proxyEnv) {
    const HttpRequest& request = exchange.request;
    if (request.url.find('\0') != std::string::npos) {
        return fail("request URL contains a NUL byte");
    }
    exchange.url.reset(curl_url());
    if (!exchange.url) {
        return HttpResponse{};
    }
    CURLU* url = exchange.url.get();
    if (const CURLUcode rc =
            curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
        return fail(curl_url_strerror(rc));
    }
    if (request.method.empty()) {
        return fail("empty request method");
    }
    for (char c : request.method) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f ||
            std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
            return fail("invalid request method");
        }
    }

    // A value that could end its header line is refused before anything
    // goes out.
    for (const auto& [name, value] : request.headers) {
        if (!validHeaderValue(value)) {
            return HttpResponse{};
        }
    }

    char* rawHost = nullptr;
    char* rawPort = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &rawHost, 0) != CURLUE_OK ||
        curl_url_get(url, CURLUPART_PORT, &rawPort, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        curl_free(rawHost);
        return HttpResponse{};
    }
    const CurlText host(rawHost);
    const CurlText port(rawPort);
    auto proxy = proxyFor(proxyEnv, host.get(), port.get());
    if (!proxy) {
        return HttpResponse{};
    }
    Route& route = exchange.route;
    route.proxy = std::move(*proxy);
    route.viaTunnel = route.proxy.starts_with("http://") || route.proxy.starts_with("https://");
    if (route.proxy.starts_with("https://")) {
        Url proxyUrl(curl_url());
        char* proxyHost = nullptr;
        if (!proxyUrl ||
            curl_url_set(proxyUrl.get(), CURLUPART_URL, route.proxy.c_str(), 0) != CURLUE_OK ||
            curl_url_get(proxyUrl.get(), CURLUPART_HOST, &proxyHost, 0) != CURLUE_OK) {
            return HttpResponse{};
        }
        route.tlsNames.emplace_back(CurlText(proxyHost).get());
    }
    route.tlsNames.emplace_back(host.get());
    return std::nullopt;
}

}  // namespace

void HeaderLines::read(std::string_view line, std::size_t limit) noexcept {
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer may come before the final one.
        done = false;
        contentLength = 0;
        retryAfter.clear();
        status = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
                 ++i) {
                // libcurl hands over three digits; more never overflow here.
                code = std::min(code * 10 + (line[i] - '0'), 100000L);
            }
            status = code;
        }
        return;
    }
    if (line == "\r\n" || line == "\n") {
        if (status >= 200) {
            done = true;
        }
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), "retry-after")) {
        std::string_view value = line.substr(colon + 1);
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        while (!value.empty() && blank(value.back())) value.remove_suffix(1);
        try {
            retryAfter.assign(value.substr(0, 64));
        } catch (const std::bad_alloc&) {
            retryAfter.clear();
        }
        return;
    }
    if (colon != std::string_view::npos &&
        equalsIgnoreCase(line.substr(0, colon), "content-length")) {
        std::size_t length = 0;
        bool digits = false;
        for (std::size_t i = colon + 1; i < line.size(); ++i) {
            const char c = line[i];
            if (c >= '0' && c <= '9') {
                digits = true;
                if (length > limit) {
                    break;  // large enough to cap the reservation
                }
                length = length * 10 + static_cast<std::size_t>(c - '0');
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                digits = false;
                break;
            }
        }
        contentLength = digits ? length : 0;
    }
}

bool validHeaderValue(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7f) {
            return false;
        }
    }
    return true;
}

// One libcurl multi handle carries every exchange. Its pool keeps the
// connections, a share keeps the TLS sessions, and easy handles are kept for
// the next exchange once free.
struct Transport::Impl {
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    bool begin();
    void launch(Exchange& exchange);
    void finish(Exchange& exchange, CURLcode code);
    void advance();
    void pause(int milliseconds);
    void sweep();
    void failInFlight();
    CURL* takeHandle();
    void release(CURL* handle);

    // First, so that it is gone last: libcurl closes the pool's sockets
    // through it while the multi handle is cleaned up.
    Watchdog watchdog;
    bool tried = false;
    bool globalReady = false;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::vector<CURL*> idle;
    std::map<Id, std::unique_ptr<Exchange>> exchanges;
    Id next = 1;
};

Transport::Impl::~Impl() {
    for (auto& [id, exchange] : exchanges) {
        if (exchange->handle != nullptr) {
            curl_multi_remove_handle(multi, exchange->handle);
            curl_easy_cleanup(exchange->handle);
        }
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
    }
    for (CURL* handle : idle) {
        curl_easy_cleanup(handle);
    }
    if (share != nullptr) {
        curl_share_cleanup(share);
    }
    if (globalReady) {
        curl_global_cleanup();
    }
}

// Made at the first exchange: a command that sends nothing never starts
// libcurl or TLS.
bool Transport::Impl::begin() {
    if (!tried) {
        tried = true;
        globalReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (globalReady) {
            multi = curl_multi_init();
            share = curl_share_init();
        }
        if (multi != nullptr) {
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
            curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        }
        if (share != nullptr) {
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    return multi != nullptr;
}

CURL* Transport::Impl::takeHandle() {
    if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
    }
    CURL* handle = curl_easy_init();
    if (handle != nullptr && share != nullptr) {
        // Kept through every reset.
        curl_easy_setopt(handle, CURLOPT_SHARE, share);
    }
    return handle;
}

void Transport::Impl::release(CURL* handle) {
    // Nothing of the exchange may stay attached to a pooled handle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    try {
        idle.push_back(handle);
    } catch (const std::bad_alloc&) {
        curl_easy_cleanup(handle);
    }
}

// Sends the exchange, or again after a first try: finished at once when its
// time has run out or no handle can carry it.
void Transport::Impl::launch(Exchange& exchange) {
    const auto limits = limitsLeft(exchange.context, exchange.started);
    if (!limits) {
        exchange.result = HttpResponse{};
        return;
    }
    Transfer& t = exchange.transfer;
    t = Transfer{};
    t.context = &exchange.context;
    t.limit = exchange.cap + 1;
    t.checkJson = exchange.request.checkJson;
    t.viaTunnel = exchange.route.viaTunnel;
    t.tlsNames = exchange.route.tlsNames;
    t.watchdog = &watchdog;
    t.id = exchange.id;
    (void)userAgent();  // made before a handle is taken, which nothing may lose
    CURL* handle = takeHandle();
    if (handle == nullptr) {
        exchange.result = HttpResponse{};
        return;
    }
    t.handle = handle;
    configure(handle, exchange.request, exchange.url.get(), exchange.route, *exchange.trust,
              *exchange.headers, *limits, t);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void*>(&exchange));
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        release(handle);
        exchange.result = HttpResponse{};
        return;
    }
    exchange.handle = handle;
    watchdog.watch(exchange.id,
                   std::chrono::steady_clock::now() + std::chrono::milliseconds(limits->overallMs),
                   exchange.context.cancelled);
}

void Transport::Impl::finish(Exchange& exchange, CURLcode code) {
    CURL* handle = std::exchange(exchange.handle, nullptr);
    curl_multi_remove_handle(multi, handle);
    watchdog.forget(exchange.id);
    const bool again =
        exchange.trust->canAddBundle() && issuerUnknown(handle, code, exchange.transfer);
    if (!again) {
        exchange.result = classify(handle, code, exchange.transfer);
    }
    release(handle);
    if (again) {
        try {
            exchange.trust->systemBundle = std::string(platform::systemCertificateBundle());
            launch(exchange);
        } catch (const std::bad_alloc&) {
            exchange.result = HttpResponse{};
        }
    }
}

// Moves every transfer on as far as it goes without waiting, and settles
// those that have ended.
void Transport::Impl::advance() {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
        failInFlight();
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* handle = message->easy_handle;
        const CURLcode code = message->data.result;
        char* exchange = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &exchange);
        finish(*reinterpret_cast<Exchange*>(exchange), code);
    }
}

// Waits until any transfer has something to do, or libcurl's next timer, or
// the lap (at most `milliseconds`) ends.
void Transport::Impl::pause(int milliseconds) {
    if (curl_multi_poll(multi, nullptr, 0, milliseconds, nullptr) != CURLM_OK) {
        failInFlight();
    }
}

// libcurl neither times out nor calls the progress callback of an exchange
// waiting for another's connection; its cancellation, deadline and limits
// are kept here instead, once a lap. For the others this only comes first.
void Transport::Impl::sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, exchange] : exchanges) {
        if (exchange->handle == nullptr) {
            continue;
        }
        const auto spent = now - exchange->started;
        const bool overdue = spent >= std::chrono::milliseconds(kOverallLimitMs) ||
                             (!exchange->transfer.established &&
                              spent >= std::chrono::milliseconds(kConnectLimitMs));
        if (overdue || exchange->context.done()) {
            finish(*exchange, CURLE_OPERATION_TIMEDOUT);
        }
    }
}

void Transport::Impl::failInFlight() {
    for (auto& [id, exchange] : exchanges) {
        if (exchange->handle != nullptr) {
            CURL* handle = std::exchange(exchange->handle, nullptr);
            curl_multi_remove_handle(multi, handle);
            watchdog.forget(id);
            release(handle);
            exchange->result = HttpResponse{};
        }
    }
}

Transport::Transport() : impl_(std::make_unique<Impl>()) {}

Transport::~Transport() = default;

Transport::Id Transport::start(const Context& context, HttpRequest request, std::size_t cap,
                               const ProxyEnv& proxy, const TrustChoice& trust) {
    Impl& impl = *impl_;
    const Id id = impl.next++;
    try {
        auto owned = std::make_unique<Exchange>();
        Exchange& exchange = *owned;
        exchange.id = id;
        exchange.context = context;
        exchange.request = std::move(request);
        exchange.cap = cap;
        impl.exchanges.emplace(id, std::move(owned));
        if (auto refused = prepare(exchange, proxy)) {
            exchange.result = std::move(*refused);
            return id;
        }
        if (!impl.begin()) {
            exchange.result = HttpResponse{};
            return id;
        }
        exchange.headers = buildHeaders(exchange.request);
        if (!exchange.headers) {
            exchange.result = HttpResponse{};
            return id;
        }
        exchange.trust.emplace(trust);
        exchange.started = std::chrono::steady_clock::now();
        impl.launch(exchange);
    } catch (const std::bad_alloc&) {
        // Building the request ran out of memory: nothing went out.
        if (const auto it = impl.exchanges.find(id); it != impl.exchanges.end()) {
            it->second->result = HttpResponse{};
        }
    }
    return id;
}

std::vector<Transport::Done> Transport::wait(
    std::span<const Id> ids, std::optional<std::chrono::steady_clock::time_point> until) {
    Impl& impl = *impl_;
    std::vector<Done> done;
    try {
        // Room for every answer first, so that none is taken out of its
        // exchange and then lost to a failed allocation.
        done.reserve(ids.size());
        for (bool moved = false;; moved = true) {
            bool inFlight = false;
            for (const Id id : ids) {
                const auto it = impl.exchanges.find(id);
                if (it == impl.exchanges.end()) {
                    continue;
                }
                if (it->second->result) {
                    done.push_back(Done{id, std::move(*it->second->result)});
                    impl.exchanges.erase(it);
                } else {
                    inFlight = true;
                }
            }
            if (!done.empty() || !inFlight) {
                return done;
            }
            // Whatever finished on the last lap is handed over before waiting.
            if (moved) {
                int lap = kLapMs;
                if (until) {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                        *until - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        return done;
                    }
                    lap = static_cast<int>(std::min<std::int64_t>(lap, left.count()));
                }
                impl.pause(lap);
            }
            impl.advance();
            impl.sweep();
        }
    } catch (const std::bad_alloc&) {
        return done;
    }
}

void Transport::abandon(Id id) {
    Impl& impl = *impl_;
    const auto it = impl.exchanges.find(id);
    if (it == impl.exchanges.end()) {
        return;
    }
    if (CURL* handle = it->second->handle; handle != nullptr) {
        curl_multi_remove_handle(impl.multi, handle);
        impl.watchdog.forget(id);
        impl.release(handle);
    }
    impl.exchanges.erase(it);
}

}  // namespace tavrin::api
