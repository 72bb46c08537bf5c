// Protocol 1 RSA: PKCS #1 v1.5 encryption of session keys with a host's key
// and decryption with the user's key, against python3-cryptography.
#include <gtest/gtest.h>

#include <string>

#include <openssl/core_names.h>

#include "SshKeyFixtures.h"
#include "ssh/keys/SshKeyLoad.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/keys/SshRsa.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::Bytes;
using ssh_test::Expected;
using ssh_test::KeySession;

// Parses the unencrypted fixture key with an empty passphrase and leaves it with the session, so
// callers do not free it. The tests check the result for null before they use it.
KeyRecord* LoadProtocol1Key(KeySession& session)
{
    std::string text = ssh_test::Fixture("ssh1_plain.key");
    return session.Own(key_load_private_rsa1(session.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<uint32_t>(text.size()), "", nullptr));
}

// Reads the bytes as a big-endian number. Leading zero bytes are lost on the way, so the number
// alone no longer tells how long the input was.
BignumPtr Number(const Bytes& bytes)
{
    return BignumPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

BignumPtr Number(unsigned long value)
{
    BignumPtr number(BN_new());
    BN_set_word(number.get(), value);
    return number;
}

// A public protocol 1 key with the fixture's modulus and another exponent.
KeyRecord* KeyWithExponent(KeySession& session, const KeyRecord* source, unsigned long exponent)
{
    // n and e are owned here and freed on return; numbers only lends their pointers for the call.
    BignumPtr n(key_get_bignum(source, OSSL_PKEY_PARAM_RSA_N));
    BignumPtr e = Number(exponent);
    // Zeroed so that the private parts stay null and only n and e are given.
    KeyRsaNumbers numbers = {};
    numbers.n = n.get();
    numbers.e = e.get();
    return session.Own(key_new_rsa(session.get(), KEY_RSA1, &numbers));
}

TEST(SshRsaTest, SessionKeyEncryptedByPythonDecrypts)
{
    KeySession session;
    KeyRecord* key = LoadProtocol1Key(session);
    ASSERT_NE(key, nullptr);
    BignumPtr encrypted = Number(Expected("ssh1").Bytes("session_key_encrypted"));
    BignumPtr decrypted(BN_new());
    // The return value is the length of the unpadded plaintext, here the 32 bytes of the session
    // key.
    EXPECT_EQ(rsa_private_decrypt(session.get(), decrypted.get(), encrypted.get(), key), 32);
    EXPECT_EQ(BN_cmp(decrypted.get(), Number(Expected("ssh1").Bytes("session_key")).get()), 0);
    EXPECT_EQ(session->state, 0);
}

TEST(SshRsaTest, EncryptionIsPkcs1Type2Padding)
{
    KeySession session;
    KeyRecord* key = LoadProtocol1Key(session);
    ASSERT_NE(key, nullptr);
    // The bytes run from 0xA0 to 0xBF. The first one is not zero, so the number keeps all 32
    // bytes.
    Bytes sessionKey(32);
    for (size_t i = 0; i < sessionKey.size(); ++i)
        sessionKey[i] = static_cast<uint8_t>(0xA0 + i);
    BignumPtr plain = Number(sessionKey);
    BignumPtr encrypted(BN_new());
    rsa_public_encrypt(session.get(), encrypted.get(), plain.get(), key);

    // Undo the encryption with plain arithmetic: m = c^d mod n.
    BignumPtr n(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_N));
    BignumPtr d(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_D));
    ASSERT_TRUE(n && d);
    BignumPtr message(BN_new());
    BnCtxPtr context(BN_CTX_new());
    ASSERT_EQ(BN_mod_exp(message.get(), encrypted.get(), d.get(), n.get(), context.get()), 1);
    // The modulus is 128 bytes long. BN_bn2binpad fills up on the left, which brings back the
    // leading 0x00 that a number cannot hold, and fails if the value does not fit.
    Bytes block(128);
    ASSERT_EQ(BN_bn2binpad(message.get(), block.data(), static_cast<int>(block.size())), 128);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // Index 95: the block is 00 02, then 93 padding bytes at 2 to 94, the zero separator at 95 and
    // the session key at 96 to 127.
    size_t separator = 128 - 32 - 1;
    // The decrypting side takes the first zero after the type byte as the end of the padding, so a
    // zero in here would cut the block at the wrong place.
    for (size_t i = 2; i < separator; ++i)
        EXPECT_NE(block[i], 0x00) << i;
    EXPECT_EQ(block[separator], 0x00);
    EXPECT_EQ(Bytes(block.begin() + separator + 1, block.end()), sessionKey);

    BignumPtr decrypted(BN_new());
    EXPECT_EQ(rsa_private_decrypt(session.get(), decrypted.get(), encrypted.get(), key), 32);
    EXPECT_EQ(BN_cmp(decrypted.get(), plain.get()), 0);
}

// Encryption does not return an error to its caller: it logs, sets the state and abandons the
// running code. Each case therefore needs Abandoned around the call and a session of its own, or
// the state and log lines of one case would satisfy the next.
TEST(SshRsaTest, UnusableExponentsAndOversizedInputEndTheSession)
{
    KeySession probe;
    KeyRecord* key = LoadProtocol1Key(probe);
    ASSERT_NE(key, nullptr);
    BignumPtr n(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_N));
    // Exponent 1 is odd but too small and 4 is even, so both parts of the check are hit. The last
    // case has a usable exponent and can fail only on the length of its input.
    const struct {
        const char* title;
        unsigned long exponent;
        bool oversized;
        const char* message;
    } cases[] = {
        {"exponent 1", 1, false, "rsa_public_encrypt() exponent too small or not odd"},
        {"exponent 4", 4, false, "rsa_public_encrypt() exponent too small or not odd"},
        {"input as long as the modulus", 65537, true, "rsa_public_encrypt() failed"},
    };
    for (const auto& c : cases) {
        KeySession session;
        KeyRecord* target = KeyWithExponent(session, key, c.exponent);
        ASSERT_NE(target, nullptr) << c.title;
        // The modulus less one is still smaller than the modulus but takes all 128 bytes, while
        // the padding needs 11 of them and leaves room for at most 117.
        BignumPtr input(c.oversized ? BN_dup(n.get()) : BN_new());
        if (c.oversized)
            BN_sub_word(input.get(), 1);
        else
            BN_set_word(input.get(), 12345);
        BignumPtr output(BN_new());
        EXPECT_TRUE(Abandoned([&] { rsa_public_encrypt(session.get(), output.get(), input.get(), target); }))
            << c.title;
        EXPECT_EQ(session->state, SSH_ERR_CRYPTO) << c.title;
        EXPECT_TRUE(session.host.Logged(c.message)) << c.title;
    }
}

// Unlike encryption, a failed decryption comes back to the caller with a result of zero or less,
// though it also sets the session's state. The output starts at 77 to show that it is not touched.
TEST(SshRsaTest, DecryptionOfGarbageIsAnErrorThatLeavesTheOutput)
{
    KeySession session;
    KeyRecord* key = LoadProtocol1Key(session);
    ASSERT_NE(key, nullptr);
    BignumPtr garbage = Number(123456789);
    BignumPtr output = Number(77);
    EXPECT_LE(rsa_private_decrypt(session.get(), output.get(), garbage.get(), key), 0);
    EXPECT_TRUE(BN_is_word(output.get(), 77));
    EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
    EXPECT_TRUE(session.host.Logged("rsa_private_decrypt() failed"));
}

TEST(SshRsaTest, AdditionalParametersReduceTheExponentModuloEachFactor)
{
    // The expected values are d mod (p-1) and d mod (q-1). For d = 100, p = 11 and q = 13 that is
    // 100 mod 10 = 0 and 100 mod 12 = 4.
    const struct {
        unsigned long d, p, q, dmp1, dmq1;
    } cases[] = {
        {7, 11, 13, 7, 7},
        {100, 11, 13, 0, 4},
        {1234567, 1009, 2003, 1234567 % 1008, 1234567 % 2002},
    };
    for (const auto& c : cases) {
        KeySession session;
        BignumPtr dmp1(BN_new());
        BignumPtr dmq1(BN_new());
        rsa_generate_additional_parameters(session.get(), Number(c.d).get(), Number(c.p).get(), Number(c.q).get(),
                                           dmp1.get(), dmq1.get());
        EXPECT_TRUE(BN_is_word(dmp1.get(), c.dmp1)) << c.d;
        EXPECT_TRUE(BN_is_word(dmq1.get(), c.dmq1)) << c.d;
    }
    KeySession session;
    BignumPtr out(BN_new());
    EXPECT_TRUE(Abandoned([&] {
        // With p = 1 the divisor p-1 is zero, so the reduction fails and the call is abandoned.
        rsa_generate_additional_parameters(session.get(), Number(5).get(), Number(1).get(), Number(7).get(),
                                           out.get(), out.get());
    }));
    EXPECT_TRUE(session.host.Logged("rsa_generate_additional_parameters: BN_sub/mod failed"));
}

}  // namespace
