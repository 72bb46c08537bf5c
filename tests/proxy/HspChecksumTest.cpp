/*
 * Compares the checksum code with digests computed by the test support helpers. Own() wraps the
 * production call and returns its text, so both flavours can be set beside Checksum() for the same
 * body. The magic, *HSP or *HS4, tells that helper which flavour to compute. The encryption check
 * is compared as raw bytes instead of hex text.
 */
#include "proxy/HspChecksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "HspTestSupport.h"

namespace {

using hsp_test::Checksum;

std::string Own(HspFlavour flavour, const std::string& body)
{
    char text[kHspChecksumTextSize];
    EXPECT_EQ(ComputeHspFlavourChecksum(flavour, text, reinterpret_cast<const unsigned char*>(body.data()),
                                        body.size()),
              1);
    return text;
}

TEST(HspChecksumTest, ConstantsAreTheDocumentedSixteenBytes)
{
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHspChecksumPrefix), kHspChecksumConstantSize),
              hsp_test::kPrefix);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kHspChecksumSuffix), kHspChecksumConstantSize),
              hsp_test::kSuffix);
}

// Bodies of many lengths (with bytes of every value) against MD5 and the
// SHA-1 prefix computed over C1, body, C2 by OpenSSL.
TEST(HspChecksumTest, BothFlavoursDigestTheBodyBetweenTheConstants)
{
    // The fixed seed gives the same bodies on each run, so a failing length can be reproduced.
    std::mt19937 random(42);
    // The lengths sit around block edges: two 16-byte constants and a 32-byte body fill one
    // 64-byte hash block exactly, while 31 stops a byte short.
    for (size_t length : {0u, 1u, 15u, 16u, 31u, 32u, 55u, 64u, 100u, 1000u}) {
        std::string body;
        for (size_t i = 0; i < length; ++i)
            body.push_back(static_cast<char>(random()));
        EXPECT_EQ(Own(HspFlavour::Md5, body), Checksum("*HSP", body)) << length;
        EXPECT_EQ(Own(HspFlavour::Sha1, body), Checksum("*HS4", body)) << length;
    }
}

TEST(HspChecksumTest, ChecksumTextIsThirtyTwoLowerCaseHexDigits)
{
    for (HspFlavour flavour : {HspFlavour::Md5, HspFlavour::Sha1}) {
        std::string text = Own(flavour, "host;10.1.2.3:23");
        ASSERT_EQ(text.size(), 32u);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
}

TEST(HspChecksumTest, EncryptionCheckIsSha1OfNonceAndPasswordBetweenTheConstants)
{
    std::string nonce = hsp_test::Unhex("0102030405060708");
    std::string digest = hsp_test::Sha1("secret-password");
    unsigned char check[kHspSha1Size];
    // ASSERT, not EXPECT, since check has no content to compare if the call fails.
    ASSERT_EQ(ComputeHspEncryptionCheck(check, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                                        reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
              1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(check), sizeof check), hsp_test::EncryptionCheck(nonce, digest));
}

}  // namespace
