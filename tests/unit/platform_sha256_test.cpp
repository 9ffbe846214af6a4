/*
 * Checks the SHA-256 code against known digests, both through the incremental Sha256 object and
 * the one-call sha256Hex. Each input is cut into pieces of several sizes, fed through update and
 * closed with finishHex, and the digest must not depend on the cuts. A last test shows that a
 * finished object yields no second digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/sha256.hpp"

namespace tavrin::platform {
namespace {

struct Vector {
    std::string input;
    std::string_view digest;
};

// FIPS 180-2's examples and the empty input.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// The same digest whatever the pieces: single bytes, pieces that straddle
// the 64-byte blocks, empty pieces between, or all at once.
TEST(PlatformSha256, KnownDigestsFedInAnyPieces) {
    for (const Vector& v : kVectors) {
        // With pieces of 63 the cuts drift across the blocks: the second piece gives 1 byte to the
        // first block and 62 to the next. For the empty input the last size is 0, but the loop
        // below then never runs and finishHex is called without any update.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63},
                                        std::size_t{64}, std::size_t{1000}, v.input.size()}) {
            if (piece == 1 && v.input.size() > 100'000) {
                continue;  // a million calls add nothing that 7 does not show
            }
            Sha256 hash;
            std::string_view rest = v.input;
            while (!rest.empty()) {
                const std::size_t n = std::min(piece, rest.size());
                hash.update(rest.substr(0, n));
                hash.update({});
                rest.remove_prefix(n);
            }
            const auto digest = hash.finishHex();
            ASSERT_TRUE(digest.has_value()) << digest.error().message;
            EXPECT_EQ(*digest, v.digest)
                << "input of " << v.input.size() << " bytes in pieces of " << piece;
        }
        EXPECT_EQ(sha256Hex(v.input), v.digest);
    }
}

TEST(PlatformSha256, ADigestIsFinishedOnce) {
    Sha256 hash;
    hash.update("abc");
    const auto first = hash.finishHex();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, kVectors[1].digest);
    // This update reports nothing; the misuse comes to light only in the result of the second
    // finishHex.
    hash.update("abc");
    EXPECT_FALSE(hash.finishHex().has_value());
}

}  // namespace
}  // namespace tavrin::platform
