/*
 * Checks HspCryptField against the reference cipher of the test support and pins how it treats its
 * arguments. The fixture holds one password digest and runs the cipher in place through Crypt,
 * while the tests vary label, nonce and data around it. The same call enciphers and deciphers, so
 * a round trip needs no second function.
 */
#include "proxy/HspFieldCipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HspTestSupport.h"

namespace {

using hsp_test::FieldCipher;
using hsp_test::Sha1;
using hsp_test::Unhex;

class HspFieldCipherTest : public testing::Test {
protected:
    // The null output makes HspCryptField overwrite its input. data is taken by value, so the
    // caller's string stays as it was and the changed copy is returned.
    std::string Crypt(const char* label, const std::string& nonce, std::string data)
    {
        int result = HspCryptField(nullptr, Digest(), Bytes(data), static_cast<int>(data.size()), label,
                                   static_cast<int>(m_digest.size()), Bytes(nonce), static_cast<int>(nonce.size()));
        EXPECT_EQ(result, static_cast<int>(data.size()));
        return data;
    }
    const unsigned char* Digest() const { return reinterpret_cast<const unsigned char*>(m_digest.data()); }
    static unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
    static const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

    std::string m_digest = Sha1("proxy password");
};

// Lengths around the cipher's 256-byte steps, every label, both nonce sizes.
TEST_F(HspFieldCipherTest, MatchesRc4KeyedFromLabelPasswordAndNonce)
{
    const std::string nonces[] = {Unhex("0011223344556677"), Unhex("00112233445566778899aabbccddeeff")};
    for (const char* label : {kHspLabelSessionId, kHspLabelSshUserName, kHspLabelSshPassword, kHspLabelSshKey}) {
        for (const std::string& nonce : nonces) {
            for (size_t length : {1u, 16u, 255u, 256u, 257u, 600u}) {
                std::string data;
                // 31 is odd, so the pattern runs through 256 different byte values before it
                // repeats: 7, 38, 69 and so on, with index 8 at 255 and index 9 wrapping round to
                // 30.
                for (size_t i = 0; i < length; ++i)
                    data.push_back(static_cast<char>(i * 31 + 7));
                EXPECT_EQ(Crypt(label, nonce, data), FieldCipher(label, m_digest, nonce, data))
                    << label << " nonce " << nonce.size() << " length " << length;
            }
        }
    }
}

TEST_F(HspFieldCipherTest, SameCallDeciphersAndSeparateOutputLeavesInputAlone)
{
    std::string nonce = Unhex("a1a2a3a4a5a6a7a8");
    std::string plain = "user\0name;with odd bytes\xff";
    std::string input = plain;
    std::string output(plain.size(), '\0');
    ASSERT_EQ(HspCryptField(Bytes(output), Digest(), Bytes(input), static_cast<int>(input.size()), kHspLabelSshUserName,
                            20, Bytes(nonce), 8),
              static_cast<int>(plain.size()));
    EXPECT_EQ(input, plain);
    EXPECT_NE(output, plain);
    EXPECT_EQ(Crypt(kHspLabelSshUserName, nonce, output), plain);
}

TEST_F(HspFieldCipherTest, LabelAndNonceEachChangeTheKeystream)
{
    // The plaintext is the same in each call, so differing results can only come from differing
    // keystreams.
    std::string data(32, 'x');
    std::string nonce = Unhex("0102030405060708");
    std::string base = Crypt(kHspLabelSshPassword, nonce, data);
    EXPECT_NE(Crypt(kHspLabelSshUserName, nonce, data), base);
    EXPECT_NE(Crypt(kHspLabelSshPassword, Unhex("0102030405060709"), data), base);
}

TEST_F(HspFieldCipherTest, EmptyFieldAndBadArguments)
{
    std::string nonce = Unhex("0102030405060708");
    // A null data pointer is accepted when the length is 0. A negative length or a null label
    // gives -1, and the byte must then be left untouched.
    EXPECT_EQ(HspCryptField(nullptr, Digest(), nullptr, 0, kHspLabelSshKey, 20, Bytes(nonce), 8), 0);
    unsigned char byte = 1;
    EXPECT_EQ(HspCryptField(nullptr, Digest(), &byte, -1, kHspLabelSshKey, 20, Bytes(nonce), 8), -1);
    EXPECT_EQ(HspCryptField(nullptr, Digest(), &byte, 1, nullptr, 20, Bytes(nonce), 8), -1);
    EXPECT_EQ(byte, 1);
}

}  // namespace
