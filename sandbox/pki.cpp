/*
 * Builds a two-level certificate chain in memory with OpenSSL: a self-signed CA and a server
 * certificate signed with the CA's key. makePki makes both keys, then the CA, then the server
 * certificate, which takes its issuer name and signature from the CA, and last writes both
 * certificates out as PEM. No key is written: the server key goes back to the caller, and the CA
 * key is freed when makePki returns, so nothing more can be signed with it. The OpenSSL objects
 * created here sit in unique_ptrs, so an early return frees them.
 */
#include "pki.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <utility>

namespace sandbox {

namespace {

struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// EVP_EC_gen returns null on failure, which leaves the pointer empty for makePki to check.
KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL which certificates to compute from: "hash" needs the subject's
    // key, "keyid" the issuer's identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    // X509_add_ext stores a copy at the end of the list, so ext still owns its object and frees
    // it.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for the key, valid from an hour ago (clock skew) for two
// days; self-signed when no issuer is given.
CertPtr newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                EVP_PKEY* issuerKey) {
    CertPtr cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    // The version field counts from zero: 2 means X.509 version 3, the one that has extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    // The key has to be in place before the extensions, because the subject key identifier is a
    // hash of it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tavrin sandbox"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject must be complete before it is
    // copied as the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    // The subject identifier goes first: for the CA, the authority identifier is looked up in the
    // same certificate, and "always" makes a missing one an error.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
              addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // The server certificate may not sign others. Clients match the host they dialled against
        // the alternative names, so each loopback form is listed.
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage,
                          "critical,digitalSignature,keyEncipherment") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name,
                          "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, or 0 on failure.
    if (!ok || X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

std::expected<void, std::string> writePem(const Fd& dir, const std::string& directory,
                                          const std::string& name, X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    char* data = nullptr;
    if (!pem || PEM_write_bio_X509(pem.get(), cert) != 1) {
        return std::unexpected("cannot write certificates into " + directory);
    }
    // data points into the BIO's own buffer, so pem has to outlive the call to writeInto.
    const long size = BIO_get_mem_data(pem.get(), &data);
    return writeInto(dir, name, std::string_view(data, static_cast<std::size_t>(size)),
                     directory + "/" + name);
}

}  // namespace

std::expected<Pki, std::string> makePki(const Fd& dir, const std::string& directory) {
    KeyPtr caKey = newKey();
    KeyPtr serverKey = newKey();
    if (!caKey || !serverKey) {
        return std::unexpected("cannot make keys");
    }
    // Serials from the clock, so that a client that cached an earlier
    // sandbox's certificate does not mistake this one for it.
    const long serial = static_cast<long>(std::time(nullptr));
    CertPtr ca = newCert(caKey.get(), "tavrin sandbox CA", serial, nullptr, nullptr);
    if (!ca) {
        return std::unexpected("cannot make the CA certificate");
    }
    // The next serial keeps the two certificates apart, since both carry the same issuer name.
    CertPtr server = newCert(serverKey.get(), "127.0.0.1", serial + 1, ca.get(), caKey.get());
    if (!server) {
        return std::unexpected("cannot make the server certificate");
    }
    Pki pki;
    pki.caFile = directory + "/ca.pem";
    // The list only borrows the certificates, so the server's may not be moved into pki before
    // this loop has run.
    for (const auto& [name, cert] :
         {std::pair<std::string, X509*>{"ca.pem", ca.get()}, {"server.pem", server.get()}}) {
        if (auto written = writePem(dir, directory, name, cert); !written) {
            return std::unexpected(written.error());
        }
    }
    pki.serverCert = std::move(server);
    pki.serverKey = std::move(serverKey);
    return pki;
}

}  // namespace sandbox
