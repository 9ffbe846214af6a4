/*
 * Runs loopback servers and proxies for end-to-end tests and starts the program under test against
 * them. A Listener accepts sockets and gives each a worker thread, which wraps it in a Connection
 * and calls the serve method of the TestServer, RawServer, TunnelProxy or SocksProxy that owns it.
 * Those methods record what arrives under their own mutex and wait on the listener when they hold
 * a connection open, so stopping releases them. TLS servers and the child's environment share one
 * lazily made set of certificates. runProcess feeds and drains a child from a single poll loop.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Only for its gzip coder.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavrin::test {

namespace {

// Test servers write to sockets the client may already have closed; that
// must fail the write, not end the test binary.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
    // Connection::write passes MSG_NOSIGNAL to send, but SSL_write and the write to a child's
    // stdin have no such flag, so the signal is ignored for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error("test harness: " + what);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Passing a negative char to tolower is undefined, so bytes above 127 are made
               // unsigned first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Owns a file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    int get() const { return fd_; }
    // Closes what is held, then takes over `fd`. Without an argument the object ends up empty and
    // get() gives -1, which runProcess reads as a stream that has ended. Never pass the descriptor
    // already held: it would be closed and its dead number kept.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace

// ---------------------------------------------------------------- certificates

namespace {

// The free function is a template argument, so the deleter holds no state and each alias below is
// tied to the function that matches its type.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// Callers reduce the OpenSSL result to a bool themselves, because success looks different from
// call to call: non-null for constructors, 1 for setters, and above 0 for X509_sign, which returns
// the signature size.
void check(bool ok, const char* what) {
    if (!ok) {
        die(std::string("OpenSSL: ") + what);
    }
}

PkeyPtr newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context tells OpenSSL which certificates the value refers to: "hash" is computed from the
// key of `cert`, and "keyid" is copied from the subject key identifier of `issuer`. Both must
// therefore be in place before the extension that needs them is added.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// Builds and signs one certificate. With a null issuer it is self-signed: its own subject becomes
// the issuer and its own key signs. `issuer` and `issuerKey` must be given together or both be
// null, or the issuer name and the signature would not belong to each other.
X509Ptr newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                EVP_PKEY* issuerKey, bool authority,
                const char* altNames = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:service.example",
                bool expired = false) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The stored version counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    const long day = 24L * 3600;
    // Times are relative to now. A good certificate starts an hour back, so it is already valid
    // when made, and lasts 7 days; an expired one ran from 30 days ago until yesterday.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -30 * day : -3600) != nullptr,
          "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -day : 7 * day) != nullptr,
          "not after");
    NamePtr name(X509_NAME_new());
    check(name != nullptr &&
              X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                         0) == 1,
          "name");
    check(X509_set_subject_name(cert.get(), name.get()) == 1, "subject");
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // The identifier is a hash of the public key, so this has to come after X509_set_pubkey.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // With null the extension is left out altogether, and the common name is the only place
        // that names the host.
        if (altNames != nullptr) {
            addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
        }
    }
    // Signing comes last because the signature covers everything set above; a field changed
    // afterwards would make it invalid.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "signing");
    return cert;
}

// Either pointer may be null, and that part is then skipped. The key is written without a cipher,
// so serverContext can load it with no passphrase.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    check(bio != nullptr, "opening a PEM file");
    if (cert != nullptr) {
        check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    }
    if (key != nullptr) {
        check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
              "writing a key");
    }
}

// One authority signs all server certificates, and all of them are issued for the same server key.
// That is why a single keyFile fits whichever certificate serverContext picks.
struct PkiFiles {
    TempDir dir;
    TestPki pki;

    PkiFiles() {
        PkeyPtr caKey = newKey();
        X509Ptr ca = newCert(caKey.get(), "tavrin test authority", 1, nullptr, nullptr, true);
        PkeyPtr serverKey = newKey();
        X509Ptr server = newCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
        pki.caFile = dir.file("ca.pem");
        pki.certFile = dir.file("server.pem");
        pki.keyFile = dir.file("server-key.pem");
        // Signed by the trusted authority, but wrong: another name, expired.
        X509Ptr other = newCert(serverKey.get(), "other.example", 3, ca.get(), caKey.get(), false,
                                "DNS:other.example");
        X509Ptr expired = newCert(serverKey.get(), "127.0.0.1", 4, ca.get(), caKey.get(), false,
                                  "IP:127.0.0.1,IP:::1,DNS:localhost", true);
        pki.otherNameCertFile = dir.file("other-name.pem");
        pki.expiredCertFile = dir.file("expired.pem");
        writePem(pki.otherNameCertFile, other.get(), nullptr);
        writePem(pki.expiredCertFile, expired.get(), nullptr);
        // The name in the common name alone.
        X509Ptr ipInName =
            newCert(serverKey.get(), "127.0.0.1", 5, ca.get(), caKey.get(), false, nullptr);
        X509Ptr localhostInName =
            newCert(serverKey.get(), "localhost", 6, ca.get(), caKey.get(), false, nullptr);
        pki.commonNameOnlyCertFile = dir.file("common-name-only.pem");
        pki.localhostCommonNameOnlyCertFile = dir.file("localhost-common-name-only.pem");
        writePem(pki.commonNameOnlyCertFile, ipInName.get(), nullptr);
        writePem(pki.localhostCommonNameOnlyCertFile, localhostInName.get(), nullptr);
        // It vouches for the IPv4 address and nothing else, so a client that checked it against
        // another name, such as localhost, would refuse it. TunnelProxy presents this one.
        X509Ptr addressOnly =
            newCert(serverKey.get(), "127.0.0.1", 7, ca.get(), caKey.get(), false, "IP:127.0.0.1");
        pki.addressOnlyCertFile = dir.file("address-only.pem");
        writePem(pki.addressOnlyCertFile, addressOnly.get(), nullptr);
        writePem(pki.caFile, ca.get(), nullptr);
        writePem(pki.certFile, server.get(), nullptr);
        writePem(pki.keyFile, nullptr, serverKey.get());
    }
};

}  // namespace

const TestPki& testPki() {
    // Made on the first call, which may come from several threads at once since initialisation of
    // a local static is synchronised, and kept until the process exits. If making it throws, the
    // next call tries again.
    static const PkiFiles files;
    return files.pki;
}

// ---------------------------------------------------------------- RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // The first match wins when a name is repeated; headerCount shows whether it was.
    for (const Header& h : headers) {
        if (equalsIgnoreCase(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const Header& h) { return equalsIgnoreCase(h.name, name); }));
}

// ---------------------------------------------------------------- listener

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
// `port`. Clients can connect as soon as this returns, even before anything calls accept, because
// the kernel queues them. SOCK_CLOEXEC keeps the socket out of the children runProcess starts.
Fd listenLoopback(int& port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        die("socket: " + std::string(std::strerror(errno)));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        die("bind/listen: " + std::string(std::strerror(errno)));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Loads the chosen certificate together with the one shared key. A new ServerCert value needs a
// case here and a file in PkiFiles issued for that same key.
SslCtxPtr serverContext(ServerCert which = ServerCert::Good) {
    const TestPki& pki = testPki();
    const std::string* certFile = &pki.certFile;
    switch (which) {
        case ServerCert::Good:
            break;
        case ServerCert::OtherName:
            certFile = &pki.otherNameCertFile;
            break;
        case ServerCert::Expired:
            certFile = &pki.expiredCertFile;
            break;
        case ServerCert::CommonNameOnly:
            certFile = &pki.commonNameOnlyCertFile;
            break;
        case ServerCert::LocalhostCommonNameOnly:
            certFile = &pki.localhostCommonNameOnlyCertFile;
            break;
        case ServerCert::AddressOnly:
            certFile = &pki.addressOnlyCertFile;
            break;
    }
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    check(ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx.get(), certFile->c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx.get(), pki.keyFile.c_str(), SSL_FILETYPE_PEM) == 1,
          "server TLS context");
    return ctx;
}

// One accepted connection, plain or TLS. The listener owns the socket.
class Connection {
  public:
    // A null context makes a plain connection: ssl_ stays empty, and the other methods branch on
    // it. The peer's port is asked for now, since the socket may no longer be connected later; it
    // stays 0 if the call fails.
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx != nullptr) {
            ssl_.reset(SSL_new(ctx));
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            peerPort_ = ntohs(peer.sin_port);
        }
    }

    // Called on the connection's own worker thread, so a client that stalls in the handshake does
    // not hold up the accept loop. A plain connection has nothing to do and succeeds.
    bool handshake() {
        if (!ssl_) {
            return true;
        }
        return SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_accept(ssl_.get()) == 1;
    }

    // Some bytes appended to `into`; false at the end of the stream or on error.
    bool read(std::string& into) {
        char buffer[16384];
        long n = 0;
        if (ssl_) {
            n = SSL_read(ssl_.get(), buffer, static_cast<int>(sizeof buffer));
        } else {
            n = static_cast<long>(::recv(fd_, buffer, sizeof buffer, 0));
        }
        if (n <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            // Capping a chunk at 1 MiB keeps the cast to int for SSL_write in range. The loop also
            // absorbs partial writes: 2,500,000 bytes go out as 1,048,576 twice and then 402,848
            // if each call takes its whole chunk. An empty view writes nothing and succeeds.
            const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1 << 20);
            long n = 0;
            if (ssl_) {
                n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(chunk));
            } else {
                n = static_cast<long>(::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL));
            }
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the connection abruptly: the peer sees a reset, not an end.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Ends the connection so that the peer sees the end of the stream.
    void close() {
        // Sends the TLS closing alert before the TCP end, so the client sees a finished stream and
        // not a truncated one. The descriptor itself stays open, because the Listener owns it.
        if (ssl_) {
            SSL_shutdown(ssl_.get());
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

    int peerPort() const { return peerPort_; }
    int fd() const { return fd_; }
    // TLS bytes already read from the socket and not yet taken.
    bool buffered() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

  private:
    int fd_;
    SslPtr ssl_;
    int peerPort_ = 0;
};

// Accepts connections on 127.0.0.1 and serves each on a thread of its own.
// Stopping shuts every socket down, which wakes any thread blocked on one.
class Listener {
  public:
    using Serve = std::function<void(Connection&)>;

    Listener(bool tls, Serve serve, ServerCert cert = ServerCert::Good) : serve_(std::move(serve)) {
        if (tls) {
            ctx_ = serverContext(cert);
        }
        socket_ = listenLoopback(port_);
        // Started last and in the body, since the thread reads ctx_ and socket_ set just above,
        // and uses members such as mutex_ and workers_ that are declared after acceptor_. By now
        // they are all initialised.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Can be called again: the servers' destructors stop the listener explicitly, and ~Listener
    // then finds stopping_ set and returns at once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            // Set under the lock that acceptLoop holds while it registers a connection. So a new
            // connection is either in sockets_ already and shut down below, or acceptLoop sees the
            // flag and closes it itself.
            stopping_ = true;
            ::shutdown(socket_.get(), SHUT_RDWR);
            for (const Fd& fd : sockets_) {
                ::shutdown(fd.get(), SHUT_RDWR);
            }
        }
        stopped_.notify_all();
        // The joins run without the lock, because the acceptor and workers leaving waitForStop
        // need it to finish. The acceptor goes first: it alone adds to workers_, so after this
        // join the loop below walks a vector that no longer changes.
        acceptor_.join();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        // Closed only now that all workers have ended. Closed earlier, a number could be reused
        // for another file while a Connection was still reading from it.
        sockets_.clear();
    }

    // Waits for the listener to stop, at most `limit` when given; true when
    // it is stopping.
    bool waitForStop(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        // The predicate covers both spurious wake-ups and a stop that came before the wait. With a
        // limit this serves as a sleep that a stop cuts short: false means the time ran out, and a
        // limit of zero just reports the present state.
        std::unique_lock lock(mutex_);
        if (limit) {
            return stopped_.wait_for(lock, *limit, [this] { return stopping_; });
        }
        stopped_.wait(lock, [this] { return stopping_; });
        return true;
    }

    int port() const { return port_; }

    // Entries stay in sockets_ after their connection ends, so this counts those accepted so far,
    // including ones whose handshake failed. After stop it is 0.
    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return sockets_.size();
    }

    // Counts completed TLS handshakes; it stays 0 on a plain listener.
    std::size_t handshakeCount() const { return handshakes_.load(); }

  private:
    void acceptLoop() {
        while (true) {
            // Waits without the lock, since this can block indefinitely. stop wakes it by shutting
            // the listening socket down.
            const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(mutex_);
            if (stopping_) {
                // Accepted just as stop ran, so it never got into sockets_ and nobody else would
                // close it.
                if (fd >= 0) {
                    ::close(fd);
                }
                return;
            }
            if (fd < 0) {
                // An interrupted call or a client that left while still queued says nothing about
                // the next one, so the loop goes on; other errors end it.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            // Answers go out in several writes; none may wait for an ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Registered before its thread starts, and under the lock, so stop can always reach a
            // socket some worker is blocked on. The worker captures the plain number, because the
            // Fd objects move when the vector grows.
            sockets_.emplace_back(fd);
            workers_.emplace_back([this, fd] {
                Connection connection(fd, ctx_.get());
                if (connection.handshake()) {
                    // Counted before serve_ runs, so a test that has its answer in hand already
                    // finds the handshake in the count.
                    if (ctx_) {
                        ++handshakes_;
                    }
                    // Nothing closes the socket when this returns; it stays open towards the
                    // client until the listener stops. A serve function that wants the client to
                    // see an end must call Connection::close itself.
                    serve_(connection);
                }
            });
        }
    }

    Serve serve_;
    SslCtxPtr ctx_;
    Fd socket_;
    int port_ = 0;
    std::thread acceptor_;

    // Guards stopping_, sockets_ and workers_. stop reads the last two without it, but only after
    // joining the acceptor.
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<Fd> sockets_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> handshakes_{0};
};

// One request read off a connection.
struct Incoming {
    std::string raw;  // the header block and body as received
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    // Set only when the head and the announced body have arrived. If the stream ends within the
    // body, method, target and headers are already filled in and `raw` holds what came, but this
    // stays false.
    bool complete = false;
    bool chunked = false;  // a chunked body, which is not read
};

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Reads the next request; `pending` carries bytes already read past the
// previous one. Incomplete when the stream ends first.
Incoming readRequest(Connection& connection, std::string& pending) {
    Incoming in;
    std::size_t end = std::string::npos;
    // Looks in `pending` before reading, so a request that arrived together with the previous one
    // is served without touching the socket, where a read might block for good. Each search starts
    // from the beginning and so finds an end marker split over two reads.
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!connection.read(pending)) {
            in.raw = std::move(pending);
            pending.clear();
            return in;
        }
    }
    // These views point into `pending` and become invalid once it is read into or erased. Whatever
    // is kept is copied into strings before the body is read below.
    const std::string_view head = std::string_view(pending).substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" they are at 3
    // and 10, which leaves the 6 characters "/a?b=1". With a single space both searches give the
    // same position, and the rest of the line becomes the target.
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.rfind(' ');
    if (space1 != std::string_view::npos) {
        in.method = std::string(requestLine.substr(0, space1));
        in.target = std::string(requestLine.substr(
            space1 + 1, space2 > space1 ? space2 - space1 - 1 : std::string_view::npos));
    }
    std::size_t length = 0;
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // On the last line lineEnd is npos, so the computed length is huge and substr cuts it at
        // the end of the head; the loop then stops. As lineEnd has already moved on, the
        // `continue` below cannot repeat a line.
        const std::string_view line = head.substr(start, lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        Header header{std::string(line.substr(0, colon)),
                      std::string(trimBlanks(line.substr(colon + 1)))};
        if (equalsIgnoreCase(header.name, "Content-Length")) {
            // Text that is not a number gives 0, and of several such headers the last one counts.
            length = static_cast<std::size_t>(std::strtoull(header.value.c_str(), nullptr, 10));
        }
        if (equalsIgnoreCase(header.name, "Transfer-Encoding")) {
            in.chunked = true;
        }
        in.headers.push_back(std::move(header));
    }
    // A head of 60 bytes with a Content-Length of 10 makes 60 + 4 + 10 = 74; bytes after that stay
    // in `pending` for the next call. For a chunked body only the head is taken, so the caller
    // must not go on to read another request from this connection.
    const std::size_t total = end + 4 + (in.chunked ? 0 : length);
    while (pending.size() < total) {
        if (!connection.read(pending)) {
            in.raw = std::move(pending);
            pending.clear();
            return in;
        }
    }
    in.raw = pending.substr(0, total);
    in.body = pending.substr(end + 4, total - end - 4);
    pending.erase(0, total);
    in.complete = true;
    return in;
}

std::string reasonPhrase(int status) {
    static const std::map<int, std::string> phrases{
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {409, "Conflict"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    const auto it = phrases.find(status);
    // A status that is not in the table, such as 418, still gets a phrase.
    return it != phrases.end() ? it->second : "Status";
}

std::string gzipCoded(const std::string& data) {
    httplib::detail::gzip_compressor compressor;
    std::string out;
    // The `true` marks this as the last input, so the single call also finishes the gzip stream.
    // Output may come in several pieces, which is why the callback appends.
    const bool ok = compressor.compress(data.data(), data.size(), true,
                                        [&out](const char* chunk, std::size_t n) {
                                            out.append(chunk, n);
                                            return true;
                                        });
    if (!ok) {
        die("gzip coding failed");
    }
    return out;
}

// A standing answer, copied for each matching request and so never used up, unlike those in a
// Script.
struct Route {
    std::string method;
    std::string target;
    Answer answer;
};

// Answers to be given once each, in order. The entry stays when its queue has run empty, and
// answerFor then passes over it.
struct Script {
    std::string method;
    std::string target;
    std::deque<Answer> answers;
};

std::string callName(std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target);
}

}  // namespace

// ---------------------------------------------------------------- TestServer

struct TestServer::Impl {
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<Script> scripts;
    // Switched on by the first expect and never off again. Until then, unmatched requests get the
    // fallback without being listed as unexpected.
    bool strict = false;
    std::vector<std::string> unexpected;
    Answer fallback{404, R"({"error":{"code":"no_canned_answer"}})"};
    std::vector<RecordedRequest> requests;
    // Last: stopped first, while everything its threads use is still there.
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
    Answer answerFor(const Incoming& in);
};

// Call with the mutex held: it takes answers out of scripts and appends to `unexpected`. Scripts
// come before routes, and within each the full target comes before the path alone, so
// "/items?page=2" is tried first and then "/items". A script for the path therefore beats a route
// for the full target.
Answer TestServer::Impl::answerFor(const Incoming& in) {
    const std::string_view target = in.target;
    const std::string_view path = target.substr(0, target.find('?'));
    for (const std::string_view wanted : {target, path}) {
        for (Script& script : scripts) {
            if (script.method == in.method && script.target == wanted && !script.answers.empty()) {
                Answer next = std::move(script.answers.front());
                script.answers.pop_front();
                return next;
            }
        }
    }
    for (const std::string_view wanted : {target, path}) {
        for (const Route& route : routes) {
            if (route.method == in.method && route.target == wanted) {
                return route.answer;
            }
        }
    }
    if (strict) {
        unexpected.push_back(callName(in.method, in.target));
    }
    return fallback;
}

// Answers requests on one kept-alive connection until the client leaves, a write fails, the server
// stops or an answer asks for the end. `pending` lives across turns, so bytes read too far are not
// lost.
void TestServer::Impl::serve(Connection& connection) {
    std::string pending;
    while (true) {
        Incoming in = readRequest(connection, pending);
        if (!in.complete) {
            return;
        }
        Answer answer;
        {
            // Recording the request and choosing its answer under one lock keeps the order of
            // `requests` in step with the order in which scripted answers are taken, even across
            // connections. The lock is released before the callback, the delay and the writes, so
            // a slow answer holds up no other client and the callback may use the server.
            std::lock_guard lock(mutex);
            requests.push_back(
                RecordedRequest{in.method, in.target, in.headers, in.body, connection.peerPort()});
            // The chunked body was not read, and its bytes would be taken for the next request. So
            // the answer is a fixed 501, and closeAfter below starts out true.
            answer = in.chunked ? Answer(501, "") : answerFor(in);
        }
        if (answer.onArrival) {
            answer.onArrival();
        }
        if (answer.delay.count() > 0 && listener->waitForStop(answer.delay)) {
            return;
        }

        const std::string payload = answer.gzip ? gzipCoded(answer.body) : answer.body;
        // Answers with these statuses carry no body, and no Content-Length is sent for them. A
        // HEAD request is different: it keeps the length of the body but does not get the bytes.
        const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           reasonPhrase(answer.status) + "\r\n";
        if (!answer.contentType.empty()) {
            head += "Content-Type: " + answer.contentType + "\r\n";
        }
        bool closeAfter = in.chunked;
        for (const auto& [name, value] : answer.headers) {
            head += name + ": " + value + "\r\n";
            // A test that puts "Connection: close" among the headers gets a server that acts on
            // it, since closeAfter ends the connection after the answer.
            if (equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close")) {
                closeAfter = true;
            }
        }
        if (answer.gzip) {
            head += "Content-Encoding: gzip\r\n";
        }
        if (!bodiless) {
            head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
        }
        head += "\r\n";

        std::string_view body = payload;
        if (bodiless || in.method == "HEAD") {
            body = {};
        }
        // Content-Length above still announces the whole payload. With 100 bytes and a stall after
        // 10, the client is told 100, gets 10 and waits for the rest until the server stops. A
        // value of 0 sends the head alone.
        if (answer.stallAfter) {
            body = body.substr(0, std::min(body.size(), *answer.stallAfter));
        }
        if (!connection.write(head) || !connection.write(body)) {
            return;
        }
        if (answer.stallAfter) {
            listener->waitForStop();
            return;
        }
        if (closeAfter) {
            connection.close();
            return;
        }
    }
}

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    // serve uses impl.listener, which is assigned only after the Listener is built. That is early
    // enough, because clients learn the port through this object, whose constructor has not
    // returned yet. Impl is on the heap, so the captured reference keeps its address.
    impl.listener = std::make_unique<Listener>(
        true, [&impl](Connection& connection) { impl.serve(connection); });
}

// Stopped while impl_->listener is still set, because workers that are waiting do so through that
// pointer.
TestServer::~TestServer() { impl_->listener->stop(); }

// A second call for the same method and target replaces the answer, so a test can change it
// midway; requests whose answer was already chosen keep the old one. The comparison is exact,
// including case and query.
void TestServer::on(std::string method, std::string target, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    for (Route& route : impl_->routes) {
        if (route.method == method && route.target == target) {
            route.answer = std::move(answer);
            return;
        }
    }
    impl_->routes.push_back(Route{std::move(method), std::move(target), std::move(answer)});
}

void TestServer::setDefault(Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(answer);
}

// Calls for the same method and target queue up. After two for "GET /a", a third such request
// falls through to the routes and, if none matches, gets the fallback and is listed by
// unexpectedCalls.
void TestServer::expect(std::string method, std::string target, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->strict = true;
    for (Script& script : impl_->scripts) {
        if (script.method == method && script.target == target) {
            script.answers.push_back(std::move(answer));
            return;
        }
    }
    impl_->scripts.push_back(Script{std::move(method), std::move(target), {}});
    impl_->scripts.back().answers.push_back(std::move(answer));
}

std::vector<std::string> TestServer::unexpectedCalls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unexpected;
}

std::vector<std::string> TestServer::missingCalls() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> missing;
    for (const Script& script : impl_->scripts) {
        // One entry for each answer nobody fetched, so a call missing twice is listed twice.
        for (std::size_t i = 0; i < script.answers.size(); ++i) {
            missing.push_back(callName(script.method, script.target));
        }
    }
    return missing;
}

std::size_t TestServer::connectionCount() const { return impl_->listener->connectionCount(); }

std::size_t TestServer::handshakeCount() const { return impl_->listener->handshakeCount(); }

int TestServer::port() const { return impl_->listener->port(); }

std::string TestServer::url() const {
    return "https://" + loopbackName() + ":" + std::to_string(port());
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t TestServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

RecordedRequest TestServer::lastRequest() const {
    std::lock_guard lock(impl_->mutex);
    // back() on an empty vector is undefined, so an empty record stands for no request yet.
    return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

// ---------------------------------------------------------------- RawServer

struct RawServer::Impl {
    RawOptions options;
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
};

void RawServer::Impl::serve(Connection& connection) {
    std::string pending;
    // One exchange per connection: whatever the client sent beyond its first request stays in
    // `pending` and is dropped.
    Incoming in = readRequest(connection, pending);
    // Recorded even when the request broke off, so a test can see how far the client got. A
    // connection that sent nothing leaves no entry.
    if (!in.raw.empty()) {
        std::lock_guard lock(mutex);
        received.push_back(in.raw);
    }
    if (!in.complete) {
        return;
    }
    if (!options.reply.empty() && !connection.write(options.reply)) {
        return;
    }
    // An empty reply means silence: the request is read, and the connection then stays open
    // without an answer until the server stops. The same wait follows a reply that is not to be
    // closed after.
    if (options.reply.empty() || !options.closeAfterReply) {
        listener->waitForStop();
        return;
    }
    if (options.resetAfterReply) {
        connection.reset();
        return;
    }
    connection.close();
}

RawServer::RawServer(RawOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    // In place before the Listener exists, because it takes `tls` and `cert` from here and the
    // workers read the rest without a lock. The options must not change afterwards.
    impl.options = std::move(options);
    impl.listener = std::make_unique<Listener>(
        impl.options.tls, [&impl](Connection& connection) { impl.serve(connection); },
        impl.options.cert);
}

RawServer::~RawServer() { impl_->listener->stop(); }

int RawServer::port() const { return impl_->listener->port(); }

std::string RawServer::url() const {
    return "https://" + loopbackName() + ":" + std::to_string(port());
}

std::vector<std::string> RawServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::size_t RawServer::connectionCount() const { return impl_->listener->connectionCount(); }

// ---------------------------------------------------------------- TunnelProxy

static void relay(Connection& connection, const Fd& upstream, std::string toUpstream);

struct TunnelProxy::Impl {
    bool tls = false;
    int targetPort = 0;
    mutable std::mutex mutex;
    std::vector<std::string> connects;
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
};

void TunnelProxy::Impl::serve(Connection& connection) {
    std::string pending;
    Incoming in = readRequest(connection, pending);
    if (!in.complete) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        // Keeps the request line alone, such as "CONNECT service.example:443 HTTP/1.1". It is
        // noted before the method is checked or the target dialled, so refused attempts show up
        // too.
        connects.push_back(in.raw.substr(0, in.raw.find("\r\n")));
    }
    Fd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    // The host in the request is never looked up: whatever name the client asks for, the tunnel
    // leads to targetPort on 127.0.0.1. Other methods and a failed connect share the 502 below.
    if (in.method != "CONNECT" || upstream.get() < 0 ||
        ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        connection.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    if (!connection.write("HTTP/1.1 200 Connection established\r\n\r\n")) {
        return;
    }
    // A client may send its first tunnel bytes right behind the CONNECT head. They are then
    // already in `pending` and have to go upstream first.
    relay(connection, upstream, std::move(pending));
}

// Both ways on this one thread until either side ends: a TLS connection takes
// no reads and writes from two threads at once.
static void relay(Connection& connection, const Fd& upstream, std::string toUpstream) {
    while (true) {
        // Done before waiting, since bytes handed in by the caller would otherwise sit here while
        // both sides wait for each other. The socket blocks, so send takes everything unless it
        // fails, and a short count counts as a failure.
        if (!toUpstream.empty()) {
            if (::send(upstream.get(), toUpstream.data(), toUpstream.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(toUpstream.size())) {
                return;
            }
            toUpstream.clear();
        }
        pollfd fds[2] = {{connection.fd(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        // poll sees only the socket, not bytes that OpenSSL has already decrypted, so waiting
        // while some are left could hang. When the wait is skipped, revents stays 0 for upstream
        // and this turn serves the client alone. There is no time limit: stopping the listener
        // shuts the client's socket down, which wakes the poll.
        if (!connection.buffered() && ::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // A hang-up or error also leads to a read, whose result then ends the relay.
        if (connection.buffered() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!connection.read(toUpstream)) {
                return;
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[16384];
            const ssize_t n = ::recv(upstream.get(), buffer, sizeof buffer, 0);
            if (n <= 0 ||
                !connection.write(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

TunnelProxy::TunnelProxy(bool tls, int targetPort) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.tls = tls;
    impl.targetPort = targetPort;
    // The certificate choice has an effect only when `tls` is set.
    impl.listener = std::make_unique<Listener>(
        tls, [&impl](Connection& connection) { impl.serve(connection); }, ServerCert::AddressOnly);
}

TunnelProxy::~TunnelProxy() { impl_->listener->stop(); }

std::string TunnelProxy::url() const {
    // Always the numeric address, not loopbackName, because the proxy's certificate names only
    // 127.0.0.1.
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->listener->port());
}

std::vector<std::string> TunnelProxy::connects() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connects;
}

// ---------------------------------------------------------------- SocksProxy

struct SocksProxy::Impl {
    int targetPort = 0;
    std::chrono::milliseconds grantAfter{0};
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::unique_ptr<Listener> listener;

    void serve(Connection& connection);
};

void SocksProxy::Impl::serve(Connection& connection) {
    std::string in;
    // Reads until `in` holds at least n bytes.
    const auto need = [&](std::size_t n) {
        while (in.size() < n) {
            if (!connection.read(in)) {
                return false;
            }
        }
        return true;
    };
    // Valid only for positions that `need` has already secured. The unsigned type matters for
    // lengths: a byte of 200 would be negative as a signed char.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    // Greeting: version 5, the methods offered; only "none" is taken.
    if (!need(2) || byte(0) != 5 || !need(2 + byte(1)) ||
        in.find('\0', 2) >= 2 + static_cast<std::size_t>(byte(1))) {
        // 0xff tells the client that no offered method will do. The bytes 5, 2, 0, 2 offer two
        // methods, and the zero found at position 2 is below 4, so they pass; 5, 1, 2 has no zero
        // and ends up here.
        connection.write(std::string("\x05\xff", 2));
        return;
    }
    // Removes the greeting, so that positions in the request below count from 0 again.
    in.erase(0, 2 + byte(1));
    // The length is given because the text contains a zero byte, where a plain C string would end.
    if (!connection.write(std::string("\x05\x00", 2))) {
        return;
    }
    // Request: CONNECT to a name (3) or an IPv4 address (1).
    if (!need(5) || byte(0) != 5 || byte(1) != 1) {
        return;
    }
    std::string host;
    std::size_t end = 0;
    if (byte(3) == 3) {
        // Byte 4 is the length of the name, the name starts at 5 and the port follows it. For
        // "localhost" the length is 9, so the port is at 14 and 15 and 16 bytes are needed.
        end = 5 + byte(4);
        if (!need(end + 2)) {
            return;
        }
        host = in.substr(5, byte(4));
    } else if (byte(3) == 1) {
        // The four address bytes are at 4 to 7, and the port is at 8 and 9.
        end = 8;
        if (!need(end + 2)) {
            return;
        }
        host = std::to_string(byte(4)) + "." + std::to_string(byte(5)) + "." +
               std::to_string(byte(6)) + "." + std::to_string(byte(7));
    } else {
        return;
    }
    // The port has its high byte first: 1 and 187 give 1 * 256 + 187 = 443.
    const int port = byte(end) * 256 + byte(end + 1);
    {
        std::lock_guard lock(mutex);
        // Noted before the wait below, so a test can see the request while its grant is still held
        // back.
        requests.push_back(host + ":" + std::to_string(port));
    }
    in.erase(0, end + 2);
    if (listener->waitForStop(grantAfter)) {
        return;
    }
    // The recorded host is not dialled; as in TunnelProxy, each connection goes to targetPort on
    // this machine.
    Fd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    if (upstream.get() < 0 ||
        ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Reply code 5 means connection refused. After the four leading bytes come an IPv4 address
        // and a port, all zero, which makes 10 in total.
        connection.write(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
        return;
    }
    if (!connection.write(std::string("\x05\x00\x00\x01\x7f\0\0\x01\0\0", 10))) {
        return;
    }
    // Bytes the client sent right behind its request are the start of the relayed stream.
    relay(connection, upstream, std::move(in));
}

SocksProxy::SocksProxy(int targetPort, std::chrono::milliseconds grantAfter)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.targetPort = targetPort;
    impl.grantAfter = grantAfter;
    impl.listener = std::make_unique<Listener>(
        false, [&impl](Connection& connection) { impl.serve(connection); });
}

SocksProxy::~SocksProxy() { impl_->listener->stop(); }

std::string SocksProxy::url() const {
    // The scheme socks5h asks the client to leave name lookup to the proxy, so requests() shows
    // the name and not an address resolved beforehand.
    return "socks5h://127.0.0.1:" + std::to_string(impl_->listener->port());
}

std::vector<std::string> SocksProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int freePort() {
    int port = 0;
    // Closed again on return, so nothing holds the port for the caller, unlike in deadPort.
    Fd fd = listenLoopback(port);
    return port;
}

int deadPort() {
    // Bound but never listening, and kept bound for the life of the test
    // binary: connections are refused, and no parallel test can take it.
    static std::mutex mutex;
    // Gains one descriptor per call and is not emptied before exit. As the earlier ports are still
    // bound, each call gives a different one.
    static std::vector<Fd> held;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("dead port: " + std::string(std::strerror(errno)));
    }
    std::lock_guard lock(mutex);
    held.push_back(std::move(fd));
    return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------- processes

namespace {

// This type and SpawnAttr pair init with destroy, so the objects are released even when die throws
// halfway. They must not be copied, or destroy would run twice on the same contents.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

void makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    // With O_CLOEXEC no child inherits these ends by accident, not even one started from another
    // thread at the same time. The copies made onto 0, 1 and 2 do not carry the flag. A child that
    // held the write end of its own stdin would never see the end of its input.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        die("pipe: " + std::string(std::strerror(errno)));
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// A pseudo-terminal: the controlling side to read, the terminal side for
// the child, in raw mode so output bytes arrive unchanged.
void openTerminal(Fd& controller, Fd& terminal) {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test binary. The other
    // side can be opened only after grantpt and unlockpt.
    controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (controller.get() < 0 || ::grantpt(controller.get()) != 0 ||
        ::unlockpt(controller.get()) != 0) {
        die("pseudo-terminal: " + std::string(std::strerror(errno)));
    }
    const char* name = ::ptsname(controller.get());
    if (name == nullptr) {
        die("ptsname: " + std::string(std::strerror(errno)));
    }
    terminal.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.get() < 0) {
        die("open " + std::string(name) + ": " + std::strerror(errno));
    }
    termios mode{};
    ::tcgetattr(terminal.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal.get(), TCSANOW, &mode);
}

}  // namespace

ToolResult runProcess(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, std::string_view input,
                      const std::string& cwd, bool stderrTerminal, const StartOptions& start) {
    // This process keeps inWrite, outRead and errRead. The other three are for the child and are
    // closed here once it has started.
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    makePipe(inRead, inWrite);
    makePipe(outRead, outWrite);
    if (stderrTerminal) {
        openTerminal(errRead, errWrite);
    } else {
        makePipe(errRead, errWrite);
    }

    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&files.actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&files.actions, errWrite.get(), 2);
    // Actions run in the order they were added, so closing after the three copies lets a test
    // start the child without its stdin, stdout or stderr.
    for (const int fd : start.closed) {
        posix_spawn_file_actions_addclose(&files.actions, fd);
    }
    if (!cwd.empty()) {
        // Takes effect before the program is executed, so a relative program path would be looked
        // up from `cwd`.
        posix_spawn_file_actions_addchdir_np(&files.actions, cwd.c_str());
    }

    // The child gets default signal handling and an empty mask, whatever
    // this process set up for itself.
    SpawnAttr attr;
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and this binary ignores SIGPIPE. Without the
    // reset, the child would get a write error where it would normally be ended by the signal.
    sigaddset(&defaults, SIGPIPE);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setsigmask(&attr.attr, &noMask);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which must stay unchanged until posix_spawn
    // returns. Both arrays end with a null pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
    // posix_spawn returns the error number and does not report through errno.
    if (rc != 0) {
        die("cannot start " + program + ": " + std::strerror(rc));
    }
    if (start.started) {
        // Runs while the child may already be working but before any of its output is read, so a
        // callback that blocks for long can leave the child stuck on a full pipe.
        start.started(pid);
    }
    // Without this, the loop below would never end: as long as a write end is open here, reading
    // the child's output cannot reach its end. With the read end of stdin gone too, writing to a
    // child that has exited fails.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    // No input means an immediate end of file, so a child that reads stdin does not wait.
    if (input.empty()) {
        inWrite.reset();
    }

    ToolResult result;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool killed = false;
    // Ends when both outputs have ended, whether or not the input was used up, so a child that
    // never reads its stdin is no problem.
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        auto watch = [&](const Fd& fd, short events) {
            if (fd.get() >= 0) {
                // Closed descriptors are left out, so positions in the array shift from turn to
                // turn. That is why the loop below recognises streams by descriptor and not by
                // index.
                fds[count++] = pollfd{fd.get(), events, 0};
            }
        };
        watch(inWrite, POLLOUT);
        watch(outRead, POLLIN);
        watch(errRead, POLLIN);
        // Returns after a second at the latest, so the deadline below is also checked while the
        // child is silent.
        const int ready = ::poll(fds, count, 1000);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // The kill does not leave the loop: output already written is still collected until both
        // streams end. The flag keeps the signal from being sent again.
        if (!killed && std::chrono::steady_clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        for (nfds_t i = 0; i < count && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == inWrite.get()) {
                // The pipe is non-blocking, so a large input goes in as far as it fits and the
                // loop returns to draining the outputs. A blocking write could deadlock with a
                // child that is itself stuck writing.
                const ssize_t n = ::write(inWrite.get(), input.data(), input.size());
                if (n > 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                }
                // EAGAIN only means the pipe is full. Any other error, such as a child that closed
                // its stdin, drops the rest of the input; once all is written, closing tells the
                // child that the input is complete.
                if ((n < 0 && errno != EAGAIN) || input.empty()) {
                    inWrite.reset();
                }
                continue;
            }
            Fd& fd = fds[i].fd == outRead.get() ? outRead : errRead;
            std::string& sink = fds[i].fd == outRead.get() ? result.out : result.err;
            char buffer[65536];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A pseudo-terminal ends with EIO once the child side closed.
                fd.reset();
            }
        }
    }
    // A child may close its outputs early and still be reading. It has to see the end of its
    // input, or the wait below could last forever.
    inWrite.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 stands for a child that did not exit by itself; `signal` then says what ended it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
    }
    return result;
}

namespace {

// Starts from three variables only, so settings of the person or machine running the tests do not
// leak into the child. `env` is applied on top: a value overrides, and an entry without one
// removes the variable, which is how a test runs without HOME. The map keeps each name unique.
std::vector<std::string> toolEnvironment(const std::string& home, const EnvVars& env) {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> vars{
        {"SSL_CERT_FILE", testPki().caFile},
        {"HOME", home},
        {"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
    };
    for (const auto& [name, value] : env) {
        if (value) {
            vars[name] = *value;
        } else {
            vars.erase(name);
        }
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : vars) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// The program under test: the native one, or the Windows one through wine.
ToolResult runProgramUnderTest(const std::vector<std::string>& args,
                               const std::vector<std::string>& environment, std::string_view input,
                               const std::string& cwd, bool stderrTerminal,
                               const StartOptions& start = {}) {
    // A configured Windows program takes precedence over the native one. The environment is used
    // twice here: windowsArguments takes HOME from it for the launcher, and windowsEnvironment
    // adds what wine needs.
    if (!windowsProgram().empty()) {
        return runProcess(wineProgram(), windowsArguments(args, environment),
                          windowsEnvironment(environment), input, cwd, stderrTerminal, start);
    }
    return runProcess(TAVRIN_BINARY, args, environment, input, cwd, stderrTerminal, start);
}

}  // namespace

ToolResult runToolOnTerminal(const std::vector<std::string>& args, const EnvVars& env,
                             std::string_view input) {
    // A new home for each run, so files one run leaves there are not seen by the next. It has to
    // live until the child has ended.
    TempDir home;
    EnvVars withTerm{{"TERM", "xterm"}};
    // Applied over the default, so a test can choose another TERM or, with an entry that has no
    // value, take it away.
    for (const auto& [name, value] : env) {
        withTerm[name] = value;
    }
    return runProgramUnderTest(args, toolEnvironment(home.path(), withTerm), input, {}, true);
}

ToolResult runToolWith(const std::vector<std::string>& args, const EnvVars& env,
                       std::string_view input, const std::string& cwd, const StartOptions& start) {
    TempDir home;
    return runProgramUnderTest(args, toolEnvironment(home.path(), env), input, cwd, false, start);
}

ToolResult runTool(const std::vector<std::string>& args, const EnvVars& env, std::string_view input,
                   const std::string& cwd) {
    TempDir home;
    return runProgramUnderTest(args, toolEnvironment(home.path(), env), input, cwd, false);
}

namespace {

// An unset variable and an empty one look the same to callers, and both mean not configured.
std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

const std::string& windowsProgram() {
    // Read once, so changing the variable later in the run has no effect. A non-empty value
    // switches runProgramUnderTest and loopbackName over to the Windows program.
    static const std::string program = fromEnvironment("TAVRIN_TEST_WINDOWS_EXE");
    return program;
}

const std::string& windowsLauncher() {
    static const std::string launcher = fromEnvironment("TAVRIN_TEST_WINDOWS_LAUNCHER");
    return launcher;
}

std::string loopbackName() { return windowsProgram().empty() ? "127.0.0.1" : "localhost"; }

std::string wineProgram() {
    const std::string wine = fromEnvironment("TAVRIN_TEST_WINE");
    return wine.empty() ? "/usr/bin/wine" : wine;
}

std::vector<std::string> windowsArguments(const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment) {
    // Wine gives every program its own USERPROFILE, so the launcher sets the
    // one the test chose as HOME, or takes it away when HOME is unset.
    const auto home = std::find_if(environment.begin(), environment.end(),
                                   [](const std::string& e) { return e.starts_with("HOME="); });
    if (home == environment.end()) {
        return launcherArguments(windowsLauncher(), {"--unset", "USERPROFILE"}, args);
    }
    // Position 5 skips "HOME=", and Z: is the drive on which wine shows the Unix root, so
    // HOME=/tmp/h becomes USERPROFILE=Z:/tmp/h.
    return launcherArguments(windowsLauncher(), {"--set", "USERPROFILE=Z:" + home->substr(5)},
                             args);
}

std::vector<std::string> launcherArguments(const std::string& launcher,
                                           const std::vector<std::string>& options,
                                           const std::vector<std::string>& args) {
    // Gives the launcher, its options, "--", the program and then the arguments. The "--" marks
    // where the launcher's own options stop. Wine itself is not in the list, because runProcess
    // gets it as the program to start.
    std::vector<std::string> all{launcher};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back("--");
    all.push_back(windowsProgram());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<std::string> windowsEnvironment(std::vector<std::string> environment) {
    // The prefix and the server wine keeps warm come from the test run; a
    // cold start per process would cost a second each. Arguments reach the
    // program as UTF-8 only in a UTF-8 locale.
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINESERVER"}) {
        // toolEnvironment does not pass these on, so they are copied from this process; one that
        // is unset here is left out and not set to an empty value.
        if (const char* value = std::getenv(name); value != nullptr) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.emplace_back("LC_ALL=C.UTF-8");
    return environment;
}

}  // namespace tavrin::test
