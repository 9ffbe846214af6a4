/*
 * Generates a small P-256 certificate authority with OpenSSL, plus a set of server certificates
 * signed by it, and writes everything as PEM files into a temporary directory. The PkiFiles
 * constructor drives the work: newCert() builds and signs each certificate in memory, and
 * writePem() stores it under a path recorded in the TestPki. The server certificates share one
 * key, so a single key file fits them all. testPki() keeps the result in a function static, so
 * generation happens on the first call and later calls return the same paths.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "harness_base.hpp"
#include "scratch.hpp"

namespace tavrin::test {

namespace {

using detail::check;
using detail::Deleter;

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

PkeyPtr newKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context hands OpenSSL the subject and issuer certificates, from which values such as "hash"
// and "keyid:always" are computed. Whatever those values depend on must therefore be set on the
// certificates before this is called. X509_add_ext stores a copy, so ext still frees its own
// object.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "certificate extension");
}

// A null issuer makes the certificate self-signed: it names itself as issuer and is signed with
// its own key. The issuer and issuerKey arguments belong together, since a signature by any other
// key would not verify against the issuer named.
X509Ptr newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                EVP_PKEY* issuerKey, bool authority,
                const char* altNames = "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:service.example",
                bool expired = false) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // X.509 versions are encoded from zero, so 2 means v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    const long day = 24L * 3600;
    // Both limits are offsets in seconds from now. A normal certificate runs from an hour ago to
    // seven days ahead, an expired one from thirty days ago to one day ago, so its period is
    // well-formed but over.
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
    // For a self-signed certificate the issuer name is read back from the certificate itself, so
    // the subject name has to be in place by now.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    // "hash" digests the public key, so this must follow X509_set_pubkey. The authority gets this
    // identifier too, which "keyid:always" below needs to find in the signer.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // With null altNames the host name stands in the common name alone.
        if (altNames != nullptr) {
            addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
        }
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, hence the test for more than zero.
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "signing");
    return cert;
}

// Either pointer may be null and is then left out of the file. The key is written without a
// cipher, so reading it needs no passphrase. The file is closed when bio goes out of scope.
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

// Holds the directory together with the paths into it, so the paths are good for as long as this
// object lives.
struct PkiFiles {
    TempDir dir;
    TestPki pki;

    PkiFiles() {
        PkeyPtr caKey = newKey();
        X509Ptr ca = newCert(caKey.get(), "tavrin test authority", 1, nullptr, nullptr, true);
        PkeyPtr serverKey = newKey();
        // Each certificate from this authority gets its own serial number, since issuer and serial
        // together identify a certificate.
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
    static const PkiFiles files;
    return files.pki;
}

}  // namespace tavrin::test
