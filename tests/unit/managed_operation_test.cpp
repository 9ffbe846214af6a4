/*
 * Checks the rules that text and files must meet around a managed request: the form of keys and
 * ids, the reading of a status record, and the conditions for taking an image. A status body is
 * parsed for its state, and a digest is given out only for a succeeded PNG result. That digest is
 * then what the downloaded bytes are verified against, before a one-line JSON report names the
 * size, file and digest. Most cases sit just inside or just outside a limit, so that loosening a
 * rule by one step fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/requests/operation.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd::managed {
namespace {

TEST(IdempotencyKey, WholeTextOfEightTo128AllowedCharacters) {
    const std::string ok[] = {"abcdefgh", "A-b_C-d_", std::string(128, 'k'), "0123456789"};
    for (const auto& key : ok) {
        EXPECT_TRUE(validIdempotencyKey(key)) << key;
    }
    // Lengths 7 and 129 lie one outside the allowed 8 to 128. The last entry is built with an
    // explicit length of 9, because a plain literal would end at the zero byte and leave the valid
    // key "abcdefgh". The line breaks at either end catch a match that covers only part of the
    // text.
    const std::string bad[] = {
        "",
        "abcdefg",
        std::string(129, 'k'),
        "abcd.efgh",
        "abcd efgh",
        "abcd\xC3\xA9"
        "fgh",
        "abcdefgh\n",
        "\nabcdefgh",
        std::string("abcdefgh\0", 9),
    };
    for (const auto& key : bad) {
        EXPECT_FALSE(validIdempotencyKey(key)) << key;
    }
}

TEST(RequestId, PositiveDecimalWithoutLeadingZeros) {
    // Thirty nines are far beyond 64 bits, so an id has to be checked as text and not by
    // converting it to an integer.
    for (const std::string& id : {std::string("1"), std::string("42"), std::string(30, '9')}) {
        EXPECT_TRUE(validRequestId(id)) << id;
    }
    for (const char* id : {"", "0", "007", "-1", "+1", "12a", " 1", "1 ", "1.0"}) {
        EXPECT_FALSE(validRequestId(id)) << id;
    }
}

TEST(StatusRecord, ReadsStateAndErrorByTheRecordRules) {
    // Member names match whatever their case, and an unknown member is skipped together with its
    // nested value.
    auto r = readStatusRecord(R"({"State":"failed","ERROR":"quota","other":[1,{}]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->state, "failed");
    EXPECT_EQ(r->error, "quota");

    // A null state reads as an empty string and is no error, unlike the number refused below.
    r = readStatusRecord(R"({"state":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "");

    for (const char* bad : {"", R"({"state":1})", "[]", R"({"error":{}})"}) {
        EXPECT_FALSE(readStatusRecord(bad)) << bad;
    }
}

TEST(StatusRecord, OnlyTheThreeExactStatesEnd) {
    for (const char* s : {"succeeded", "failed", "canceled"}) {
        EXPECT_TRUE(terminalState(s)) << s;
    }
    // States are compared exactly, in contrast to member names: a capital, a second "l" or a
    // trailing space makes a state that does not end the request.
    for (const char* s : {"", "Succeeded", "cancelled", "running", "queued", "succeeded "}) {
        EXPECT_FALSE(terminalState(s)) << s;
    }
}

// Sixty-four characters is the length of a SHA-256 digest in hex, and "a" is a lower-case hex
// digit, so this passes the form check without being the digest of any data used here.
const std::string kDigest(64, 'a');

TEST(DownloadableDigest, OnlySucceededPngWithLowerHexDigest) {
    const std::string good = R"({"state":"succeeded","result":{"sha256":")" + kDigest +
                             R"(","content_type":"image/png"}})";
    auto d = downloadableDigest(good);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, kDigest);
    EXPECT_TRUE(downloadableDigest(R"({"STATE":"succeeded","Result":{"SHA256":")" + kDigest +
                                   R"(","Content_Type":"image/png"}})"));

    // The first four bodies differ from the good one in a single point each: the state, the
    // content type, upper-case digits, and 63 digits in place of 64.
    const std::string refused[] = {
        R"({"state":"running","result":{"sha256":")" + kDigest +
            R"(","content_type":"image/png"}})",
        R"({"state":"succeeded","result":{"sha256":")" + kDigest +
            R"(","content_type":"image/jpeg"}})",
        R"({"state":"succeeded","result":{"sha256":")" + std::string(64, 'A') +
            R"(","content_type":"image/png"}})",
        R"({"state":"succeeded","result":{"sha256":")" + std::string(63, 'a') +
            R"(","content_type":"image/png"}})",
        R"({"state":"succeeded","result":null})",
        R"({"state":"succeeded","result":"x"})",
        R"({"state":"succeeded","result":{"sha256":1,"content_type":"image/png"}})",
        "",
        "[]",
        "not json",
    };
    for (const auto& body : refused) {
        auto r = downloadableDigest(body);
        ASSERT_FALSE(r) << body;
        // Unfinished requests, wrong types and text that is not JSON share one message, so a
        // caller cannot tell them apart by it.
        EXPECT_EQ(r.error().message, "request has no downloadable image");
    }
}

TEST(Artifact, SignatureAndDigestMustBothHold) {
    // The length of 8 covers exactly the PNG signature; the rest need not be a real image, since
    // only signature and digest are checked.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";
    const std::string digest = platform::sha256Hex(png);
    EXPECT_EQ(platform::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(verifyArtifact(png, digest));
    EXPECT_TRUE(verifyArtifact(png.substr(0, 8), platform::sha256Hex(png.substr(0, 8))));

    // The digests of the short and the GIF data are right, so only the signature check can refuse
    // them. The two cases after that reverse it, with a good signature and a wrong or empty
    // digest.
    const std::string seven = png.substr(0, 7);
    EXPECT_FALSE(verifyArtifact(seven, platform::sha256Hex(seven)));
    const std::string gif = "GIF89a..more";
    EXPECT_FALSE(verifyArtifact(gif, platform::sha256Hex(gif)));
    EXPECT_FALSE(verifyArtifact(png, platform::sha256Hex(png + "x")));
    EXPECT_FALSE(verifyArtifact(png, ""));
}

TEST(DownloadReport, CompactInFixedOrderWithHtmlSafeEscapes) {
    EXPECT_EQ(downloadReport(12, "out.png", kDigest),
              R"({"bytes":12,"file":"out.png","sha256":")" + kDigest + R"("})");
    // The digest "d" goes through as given: the report formats its arguments and does not check
    // them.
    EXPECT_EQ(downloadReport(1, "a\\b&<c>\"\xE2\x80\xA8.png", "d"),
              R"({"bytes":1,"file":"a\\b\u0026\u003cc\u003e\"\u2028.png","sha256":"d"})");
}

}  // namespace
}  // namespace tavrin::cmd::managed
