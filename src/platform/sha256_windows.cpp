/*
 * Hashes through Windows' BCrypt, with a provider and a hash handle held per object. The
 * constructor opens both, update feeds the hash and finishHex closes it into hexadecimal digits. A
 * failure in any step clears a shared flag, which stops the later ones and surfaces only in
 * finishHex.
 */
#ifdef _WIN32

#include "platform/windows_support.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <cstddef>

#include "platform/sha256.hpp"

namespace tavrin::platform {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool good = false;

    State() {
        // The hash is created only if the provider opened; a handle never obtained stays null,
        // which the destructor checks.
        good = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM,
                                                            nullptr, 0)) &&
               BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    }
    ~State() {
        // The hash is destroyed before the provider it came from.
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            ::BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // The length is a ULONG: a larger piece goes in several calls.
    constexpr std::size_t kMaxPiece = 1u << 30;
    // 2.5 GiB goes as pieces of 1, 1 and 0.5 GiB; an empty view makes no call.
    while (state_->good && !bytes.empty()) {
        const auto piece = static_cast<ULONG>(std::min(bytes.size(), kMaxPiece));
        // The API takes a non-const pointer but only reads.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        state_->good = BCRYPT_SUCCESS(::BCryptHashData(state_->hash, data, piece, 0));
        bytes.remove_prefix(piece);
    }
}

Result<std::string> Sha256::finishHex() {
    unsigned char digest[32];
    const bool good =
        state_->good && BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest, sizeof digest, 0));
    // A finished hash cannot be reused, so success clears this as well.
    state_->good = false;
    if (!good) {
        return fail("SHA-256 failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

}  // namespace tavrin::platform

#endif  // _WIN32
