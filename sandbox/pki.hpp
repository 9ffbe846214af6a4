#pragma once

// A throwaway certificate authority and a server certificate for the
// loopback addresses, made at start-up so that clients verify TLS for real
// against a CA they were told to trust.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>

#include "files.hpp"

namespace sandbox {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Pki {
    std::string caFile;  // the CA certificate, PEM, for clients to trust
    CertPtr serverCert;  // for 127.0.0.1, ::1 and localhost, signed by the CA
    KeyPtr serverKey;
};

// Makes the CA and the server certificate and writes ca.pem (and the server
// certificate as server.pem, for inspection) into the directory open as
// `dir`, named `directory` in messages, never through a link planted there.
std::expected<Pki, std::string> makePki(const Fd& dir, const std::string& directory);

}  // namespace sandbox
