// The protocol 1 pieces that need no host: the password field's padding,
// the number that carries the session key, and the session ID.
#include "ssh/proto1/SshAuth1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "SshPacketTestSupport.h"
#include "ssh/proto1/Ssh1Kex.h"
#include "ssh/SshCompat.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshOpenSsl.h"

namespace {

using ssh_test::Bytes;
using ssh_test::PacketSession;
using ssh_test::Protocol;

// The password field of an AUTH_PASSWORD packet built for the password.
Bytes PasswordField(const std::string& password, uint32_t compatFlags)
{
    PacketSession session(Protocol::Ssh1);
    // The flags must be in place before ssh1_send_password runs, because they decide whether the
    // field is padded.
    session->compat_flags = compatFlags;
    packet_start(session.get(), SSH_CMSG_AUTH_PASSWORD);
    ssh1_send_password(session.get(), password.c_str());
    // The built packet: 8 reserved bytes, the type, then the string.
    SshBuffer& built = session->packet.outgoing_packet;
    const uint8_t* at = buffer_data(&built) + 9;
    uint32_t length = read_be32(at);
    // The string is a 4-byte big-endian length at offset 9 followed by its bytes at offset 13.
    // They are copied out because the session, and the buffer with it, ends with this function.
    return Bytes(at + 4, at + 4 + length);
}

// The field is (length / 32 + 1) * 32 bytes, so at least one zero always follows the password: 31
// gives 32, but 32 gives 64 and 64 gives 96. With SSH_BUG_PASSWD_NOPAD the field is exactly as
// long as the password.
TEST(Ssh1Password, IsPaddedWithZerosToTheNextMultipleOf32AboveItsLength)
{
    struct Case {
        size_t length;
        uint32_t flags;
        size_t field;
    };
    const Case cases[] = {
        {0, 0, 32},  {1, 0, 32},  {31, 0, 32}, {32, 0, 64},
        {63, 0, 64}, {64, 0, 96}, {31, SSH_BUG_PASSWD_NOPAD, 31}, {32, SSH_BUG_PASSWD_NOPAD, 32},
    };
    for (const Case& c : cases) {
        std::string password(c.length, 'p');
        Bytes field = PasswordField(password, c.flags);
        ASSERT_EQ(field.size(), c.field) << c.length << " flags " << c.flags;
        EXPECT_EQ(std::string(field.begin(), field.begin() + c.length), password);
        for (size_t i = c.length; i < field.size(); ++i)
            EXPECT_EQ(field[i], 0) << c.length << " at " << i;
    }
}

TEST(Ssh1SessionKey, NumberIsTheKeyBigEndianWithTheFirstHalfXoredWithTheSessionId)
{
    ssh_test::TestSession session;
    uint8_t key[kSsh1SessionKeyLength];
    uint8_t id[kSsh1SessionIdLength];
    for (uint32_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<uint8_t>(0xA0 + i);
    for (uint32_t i = 0; i < sizeof id; ++i)
        id[i] = static_cast<uint8_t>(i * 7);
    BignumPtr number(BN_new());
    ssh1_session_key_number(session.get(), number.get(), key, id);
    uint8_t bytes[kSsh1SessionKeyLength];
    // The padded conversion keeps the number at the key's full width, so a leading zero byte could
    // not shift the comparison.
    ASSERT_EQ(BN_bn2binpad(number.get(), bytes, sizeof bytes), static_cast<int>(sizeof bytes));
    // Key byte 1 is 0xA1 and ID byte 1 is 7, so byte 1 of the number must be 0xA6; from byte 16 on
    // the key appears unchanged.
    for (uint32_t i = 0; i < sizeof key; ++i)
        EXPECT_EQ(bytes[i], i < 16 ? static_cast<uint8_t>(key[i] ^ id[i]) : key[i]) << i;
}

TEST(Ssh1SessionId, IsMd5OfBothModuliAndTheCookie)
{
    ssh_test::TestSession session;
    BignumPtr host(BN_new());
    BignumPtr server(BN_new());
    // Setting bit 1023 gives a 1024-bit number of 128 bytes, and bit 767 one of 96 bytes. The
    // small words added make the last byte differ from zero as well.
    BN_set_bit(host.get(), 1023);
    BN_add_word(host.get(), 5);
    BN_set_bit(server.get(), 767);
    BN_add_word(server.get(), 3);
    const uint8_t cookie[kSsh1CookieLength] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t id[kSsh1SessionIdLength];
    ssh1_session_id_compute(session.get(), host.get(), server.get(), cookie, id);

    // The hashed data is the host modulus, then the server modulus, then the cookie, without
    // length fields between them; swapping the moduli would change the digest.
    Bytes data(128 + 96);
    BN_bn2bin(host.get(), data.data());
    BN_bn2bin(server.get(), data.data() + 128);
    data.insert(data.end(), cookie, cookie + sizeof cookie);
    uint8_t expected[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &length, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Bytes(id, id + sizeof id), Bytes(expected, expected + length));
}

TEST(Ssh1SessionId, ModuliOutsideTheirSizesEndTheSession)
{
    struct Case {
        int hostBits;
        int serverBits;
        const char* text;
    };
    // The lengths in the texts are bytes: 504 bits are 63, and 2048 * 8 + 8 bits are 2049. The
    // second row keeps a valid host modulus so that the check of the server modulus is the one
    // that fails.
    const Case cases[] = {
        {504, 768, ": bad host modulus (len 63)"},
        {1024, 504, ": bad server modulus (len 63)"},
        {2048 * 8 + 8, 768, ": bad host modulus (len 2049)"},
    };
    for (const Case& c : cases) {
        ssh_test::TestSession session;
        BignumPtr host(BN_new());
        BignumPtr server(BN_new());
        // With only its top bit set, the number has exactly the wanted count of bits.
        BN_set_bit(host.get(), c.hostBits - 1);
        BN_set_bit(server.get(), c.serverBits - 1);
        const uint8_t cookie[kSsh1CookieLength] = {};
        uint8_t id[kSsh1SessionIdLength];
        bool completed = ssh_run_guarded(
            [&] { ssh1_session_id_compute(session.get(), host.get(), server.get(), cookie, id); });
        EXPECT_FALSE(completed) << c.text;
        EXPECT_EQ(session->state.load(), SSH_ERR_PROTOCOL) << c.text;
        EXPECT_STREQ(session->error_text, c.text);
    }
}

}  // namespace
