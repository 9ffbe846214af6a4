/*
 * Opens the loopback sockets, builds the TLS contexts and reads the HTTP/1 requests that the test
 * servers work with. A listener takes its socket from listenLoopback and, for TLS, its context
 * from serverContext, to which chooseHttp2 adds a protocol choice. readRequest pulls bytes through
 * Connection::read into the caller's `pending` and cuts one request off its front, so a connection
 * needs the same string for each request.
 */
#include "listener.hpp"

#include <cstdlib>
#include <cstring>

namespace tavrin::test::detail {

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

SslCtxPtr serverContext(ServerCert which) {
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
    // Each certificate is loaded with the one key in pki.keyFile, so a certificate added for a new
    // case must belong to that key.
    check(ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx.get(), certFile->c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx.get(), pki.keyFile.c_str(), SSL_FILETYPE_PEM) == 1,
          "server TLS context");
    return ctx;
}

void chooseHttp2(SSL_CTX* ctx) {
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned int inLength, void*) {
            // ALPN lists put a length byte before each name, hence the 2. The array is static
            // because `chosen` may point into it after the callback returns.
            static const unsigned char h2[] = {2, 'h', '2'};
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outLength, h2, sizeof h2, in, inLength) !=
                OPENSSL_NPN_NEGOTIATED) {
                // With no overlap the handshake goes on without a chosen protocol. The result has
                // to be tested because SSL_select_next_proto fills in a fallback name even then.
                return SSL_TLSEXT_ERR_NOACK;
            }
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
}

namespace {

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

Incoming readRequest(Connection& connection, std::string& pending) {
    Incoming in;
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!connection.read(pending)) {
            in.raw = std::move(pending);
            pending.clear();
            return in;
        }
    }
    // A view into `pending`: the body loop below can reallocate that string, so `head` must not be
    // used from there on.
    const std::string_view head = std::string_view(pending).substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2 characters.
    // With a single space the target runs to the end of the line.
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
        const std::string_view line = head.substr(start, lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        Header header{std::string(line.substr(0, colon)),
                      std::string(trimBlanks(line.substr(colon + 1)))};
        if (equalsIgnoreCase(header.name, "Content-Length")) {
            length = static_cast<std::size_t>(std::strtoull(header.value.c_str(), nullptr, 10));
        }
        if (equalsIgnoreCase(header.name, "Transfer-Encoding")) {
            in.chunked = true;
        }
        in.headers.push_back(std::move(header));
    }
    // With the blank line found at 40 and a Content-Length of 5, total is 49 and the body is the 5
    // bytes from 44. Bytes of a chunked body stay in `pending`, so the caller has to take them
    // before the next request.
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

}  // namespace tavrin::test::detail
