#pragma once

#include <string>

namespace tavrin::test {

// A certificate authority and a server certificate for 127.0.0.1, ::1,
// localhost and service.example (a name only reached through TunnelProxy)
// signed by it, made once per test binary in a temporary directory that is
// removed at exit. Files are PEM.
struct TestPki {
    std::string caFile;    // trust this (SSL_CERT_FILE)
    std::string certFile;  // server certificate
    std::string keyFile;   // server private key
    // Same key and authority, but for the name other.example only, or
    // expired yesterday.
    std::string otherNameCertFile;
    std::string expiredCertFile;
    // Same key and authority, the name only as the common name (127.0.0.1,
    // or localhost), without subjectAltName.
    std::string commonNameOnlyCertFile;
    std::string localhostCommonNameOnlyCertFile;
    // For 127.0.0.1 alone (TunnelProxy's).
    std::string addressOnlyCertFile;
};

// Which certificate a raw listener presents.
enum class ServerCert {
    Good,
    OtherName,
    Expired,
    CommonNameOnly,
    LocalhostCommonNameOnly,
    AddressOnly,
};
const TestPki& testPki();

}  // namespace tavrin::test
