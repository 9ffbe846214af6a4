/*
 * Hashes through one OpenSSL EVP context per object, where a failed set-up or update clears a flag
 * that makes later steps do nothing and finishHex fail.
 */
#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace tavrin::platform {

namespace {

std::string hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0xA7 gives "a", then "7".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Declared after context because members are initialised in that order and this one uses it.
    bool good = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (state_->good && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
        state_->good = false;
    }
}

Result<std::string> Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool good =
        state_->good && EVP_DigestFinal_ex(state_->context, digest, &length) == 1 && length == 32;
    // Cleared on success too, since a finalised context takes no more data: later updates are
    // skipped and a second finishHex fails.
    state_->good = false;
    if (!good) {
        return fail("SHA-256 failed");
    }
    return hex(digest, length);
}

}  // namespace tavrin::platform
