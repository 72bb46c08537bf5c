#include "ssh/transport/SshCipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "SshNoLibraryHost.h"
#include "SshTestSession.h"
#include "SshVectorFile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ssh_test::Abandoned;
using ssh_test::TestSession;
using ssh_test::VectorCase;

const std::vector<VectorCase>& CipherVectors()
{
    static const std::vector<VectorCase> vectors = ssh_test::ReadVectorFile("cipher_vectors.txt");
    return vectors;
}

// Keys the state as the vector says: from its pass phrase, or from its key and IV.
void KeyFromVector(SSHVars* ctx, CipherState* state, const SshCipherRow* row, const VectorCase& vector, int mode)
{
    if (vector.Has("passphrase")) {
        cipher_key_from_passphrase(ctx, state, row, vector.Text("passphrase").c_str(), mode);
        return;
    }
    Bytes key = vector.Bytes("key");
    Bytes iv = vector.Bytes("iv");
    cipher_init(ctx, state, row, key.data(), static_cast<uint32_t>(key.size()), iv.empty() ? nullptr : iv.data(),
                static_cast<uint32_t>(iv.size()), mode);
}

// Runs the keyed cipher over the text in pieces of 0, 1, 2, 3, ... blocks, so
// that the chaining or counter state must carry across calls.
Bytes RunInPieces(SSHVars* ctx, CipherState* state, const Bytes& text, uint32_t block)
{
    Bytes out(text.size());
    size_t done = 0;
    for (uint32_t blocks = 0; done < text.size(); ++blocks) {
        size_t piece = std::min<size_t>(blocks * block, text.size() - done);
        cipher_encrypt(ctx, state, out.data() + done, text.data() + done, static_cast<uint32_t>(piece));
        done += piece;
    }
    return out;
}

// Each vector enciphers in one call and in pieces, and deciphers in place,
// on one state re-keyed between the three runs; the values come from
// tests/tools/ssh_cipher_vectors.py, which does not use this code.
TEST(SshCipherTest, KnownAnswersForEveryRow)
{
    ASSERT_FALSE(CipherVectors().empty()) << "tests/data/ssh/cipher_vectors.txt is missing";
    std::set<std::string> covered;
    for (const VectorCase& vector : CipherVectors()) {
        SCOPED_TRACE(vector.Title("cipher"));
        const SshCipherRow* row = cipher_find_name(vector.Text("cipher").c_str());
        ASSERT_NE(row, nullptr);
        covered.insert(row->name);
        TestSession session;
        Bytes plaintext = vector.Bytes("plaintext");
        Bytes ciphertext = vector.Bytes("ciphertext");
        uint32_t length = static_cast<uint32_t>(plaintext.size());
        CipherState state{};

        KeyFromVector(session.get(), &state, row, vector, CIPHER_ENCRYPT);
        EXPECT_EQ(state.plaintext, row->number == SSH_CIPHER_NONE ? 1u : 0u);
        Bytes whole(length);
        cipher_encrypt(session.get(), &state, whole.data(), plaintext.data(), length);
        EXPECT_EQ(whole, ciphertext);

        KeyFromVector(session.get(), &state, row, vector, CIPHER_ENCRYPT);
        EXPECT_EQ(RunInPieces(session.get(), &state, plaintext, row->block_size), ciphertext);

        KeyFromVector(session.get(), &state, row, vector, CIPHER_DECRYPT);
        Bytes buffer = ciphertext;
        cipher_encrypt(session.get(), &state, buffer.data(), buffer.data(), length);
        EXPECT_EQ(buffer, plaintext);

        cipher_cleanup(session.get(), &state);
        EXPECT_EQ(state.evp, nullptr);
        EXPECT_EQ(state.form, nullptr);
        EXPECT_EQ(state.row, nullptr);
        EXPECT_EQ(session->state, SSH_STATE_VERSION);
    }
    for (const SshCipherRow* row = cipher_rows; row->name != nullptr; ++row)
        EXPECT_EQ(covered.count(row->name), 1u) << "no vector for " << row->name;
}

TEST(SshCipherTest, TableRows)
{
    struct RowCase {
        const char* name;
        int number;
        uint32_t block;
        uint32_t key;
        uint32_t discard;
    };
    const RowCase expected[] = {
        {"none", 0, 8, 0, 0},
        {"des", 2, 8, 8, 0},
        {"3des", 3, 8, 16, 0},
        {"blowfish", 6, 8, 32, 0},
        {"3des-cbc", -3, 8, 24, 0},
        {"blowfish-cbc", -3, 8, 16, 0},
        {"cast128-cbc", -3, 8, 16, 0},
        {"arcfour", -3, 8, 16, 0},
        {"arcfour128", -3, 8, 16, 1536},
        {"arcfour256", -3, 8, 32, 1536},
        {"aes128-cbc", -3, 16, 16, 0},
        {"aes192-cbc", -3, 16, 24, 0},
        {"aes256-cbc", -3, 16, 32, 0},
        {"rijndael-cbc@lysator.liu.se", -3, 16, 32, 0},
        {"aes128-ctr", -3, 16, 16, 0},
        {"aes192-ctr", -3, 16, 24, 0},
        {"aes256-ctr", -3, 16, 32, 0},
    };
    const SshCipherRow* row = cipher_rows;
    for (const RowCase& c : expected) {
        ASSERT_NE(row->name, nullptr) << c.name;
        EXPECT_STREQ(row->name, c.name);
        EXPECT_EQ(row->number, c.number) << c.name;
        EXPECT_EQ(cipher_block_size(row), c.block) << c.name;
        EXPECT_EQ(cipher_key_length(row), c.key) << c.name;
        EXPECT_EQ(row->discard, c.discard) << c.name;
        ++row;
    }
    EXPECT_EQ(row->name, nullptr);
    EXPECT_EQ(row->number, SSH_CIPHER_END);
}

TEST(SshCipherTest, LookUps)
{
    struct NameCase {
        const char* name;
        const char* found;
    };
    const NameCase names[] = {
        {"aes128-ctr", "aes128-ctr"}, {"rijndael-cbc@lysator.liu.se", "rijndael-cbc@lysator.liu.se"},
        {"3des", "3des"},             {"AES128-CTR", nullptr},
        {"aes128-ctr ", nullptr},     {"aes128", nullptr},
        {"", nullptr},                {"acss", nullptr},
    };
    for (const NameCase& c : names) {
        const SshCipherRow* row = cipher_find_name(c.name);
        EXPECT_STREQ(row != nullptr ? row->name : nullptr, c.found) << c.name;
    }
    EXPECT_EQ(cipher_find_name(nullptr), nullptr);

    struct NumberCase {
        int number;
        const char* name;
    };
    const NumberCase numbers[] = {{0, "none"},     {2, "des"},         {3, "3des"}, {6, "blowfish"},
                                  {-3, "3des-cbc"}, {5, "<unknown>"}, {1, "<unknown>"}, {-2, "<unknown>"}};
    for (const NumberCase& c : numbers)
        EXPECT_STREQ(cipher_name_of(c.number), c.name) << c.number;
    EXPECT_EQ(cipher_find_number(5), nullptr);
    EXPECT_EQ(cipher_find_number(SSH_CIPHER_END), nullptr);
}

TEST(SshCipherTest, Protocol1Mask)
{
    EXPECT_EQ(cipher_ssh1_mask(1), 0x4Cu);
    EXPECT_EQ(cipher_ssh1_mask(7), 0x4Cu);
    EXPECT_EQ(cipher_ssh1_mask(0), 0x48u);
}

// Every failure ends the session with its code and message, and the state
// that the failure left behind is released by the clean-up.
TEST(SshCipherTest, BadKeysIvsAndLengthsEndTheSession)
{
    struct FailCase {
        const char* cipher;
        uint32_t keyLength;
        uint32_t ivLength;  // 0: no IV
        uint32_t textLength;
        int code;
        const char* message;
    };
    const FailCase cases[] = {
        {"aes256-cbc", 16, 16, 16, SSH_ERR_SETTING, "cipher_init: key length 16 is insufficient for aes256-cbc."},
        {"des", 4, 0, 8, SSH_ERR_SETTING, "cipher_init: key length 4 is insufficient for des."},
        {"blowfish", 16, 0, 8, SSH_ERR_SETTING, "cipher_init: key length 16 is insufficient for blowfish."},
        {"aes128-cbc", 16, 8, 16, SSH_ERR_SETTING, "cipher_init: iv length 8 is insufficient for aes128-cbc."},
        {"3des-cbc", 24, 4, 8, SSH_ERR_SETTING, "cipher_init: iv length 4 is insufficient for 3des-cbc."},
        {"3des-cbc", 32, 8, 8, SSH_ERR_PROTOCOL, "cipher_init: set keylen failed (24 -> 32)"},
        {"aes128-ctr", 24, 16, 16, SSH_ERR_PROTOCOL, "cipher_init: set keylen failed (16 -> 24)"},
        {"3des-cbc", 24, 8, 12, SSH_ERR_PROTOCOL, "cipher_encrypt: bad plaintext length 12"},
        {"aes128-ctr", 16, 16, 8, SSH_ERR_PROTOCOL, "cipher_encrypt: bad plaintext length 8"},
        {"arcfour", 16, 0, 4, SSH_ERR_PROTOCOL, "cipher_encrypt: bad plaintext length 4"},
        {"3des", 16, 0, 20, SSH_ERR_PROTOCOL, "cipher_encrypt: bad plaintext length 20"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.message);
        TestSession session;
        const SshCipherRow* row = cipher_find_name(c.cipher);
        ASSERT_NE(row, nullptr);
        Bytes key(c.keyLength, 0x5A);
        Bytes iv(c.ivLength, 0xA5);
        Bytes text(c.textLength, 0x33);
        CipherState state{};
        EXPECT_TRUE(Abandoned([&] {
            cipher_init(session.get(), &state, row, key.data(), c.keyLength, c.ivLength != 0 ? iv.data() : nullptr,
                        c.ivLength, CIPHER_ENCRYPT);
            cipher_encrypt(session.get(), &state, text.data(), text.data(), c.textLength);
        }));
        EXPECT_EQ(session->state, c.code);
        EXPECT_STREQ(session->error_text, c.message);
        EXPECT_EQ(text, Bytes(c.textLength, 0x33));
        cipher_cleanup(session.get(), &state);
    }
}

TEST(SshCipherTest, PassPhraseTooShortForProtocol1Blowfish)
{
    TestSession session;
    ScopedCipherState state(session.get());
    EXPECT_TRUE(Abandoned(
        [&] { cipher_key_from_passphrase(session.get(), state.get(), cipher_find_name("blowfish"), "x", 0); }));
    EXPECT_STREQ(session->error_text, "cipher_init: key length 16 is insufficient for blowfish.");
}

// A key longer than the cipher's own default length is set explicitly and
// logged; OpenSSL's length is kept when they agree.
TEST(SshCipherTest, KeyLengthChangesAreLogged)
{
    struct LengthCase {
        const char* cipher;
        uint32_t keyLength;
        const char* logged;
    };
    const LengthCase cases[] = {
        {"arcfour256", 32, "cipher_init: set keylen (16 -> 32)"},
        {"3des", 32, "cipher_init: set keylen (16 -> 32)"},
        {"blowfish-cbc", 20, "cipher_init: set keylen (16 -> 20)"},
        {"aes256-ctr", 32, nullptr},
        {"des", 32, nullptr},
    };
    for (const LengthCase& c : cases) {
        TestSession session;
        ScopedCipherState state(session.get());
        Bytes key(c.keyLength, 0x11);
        Bytes iv(16, 0);
        cipher_init(session.get(), state.get(), cipher_find_name(c.cipher), key.data(), c.keyLength, iv.data(), 16,
                    CIPHER_ENCRYPT);
        bool logged = false;
        for (const ssh_test::LoggedLine& line : session.host.lines)
            logged |= line.line.find("set keylen") != std::string::npos;
        if (c.logged != nullptr)
            EXPECT_TRUE(session.host.Logged(c.logged)) << c.cipher;
        else
            EXPECT_FALSE(logged) << c.cipher;
        EXPECT_EQ(session->state, SSH_STATE_VERSION) << c.cipher;
    }
}

// "des" takes the first 8 bytes of a longer key, so a key that differs only
// beyond them enciphers alike.
TEST(SshCipherTest, DesUsesTheFirstEightKeyBytes)
{
    TestSession session;
    Bytes first(32, 0x01);
    Bytes second = first;
    second[8] = 0xEE;
    second[31] = 0x77;
    Bytes text(24, 0x42);
    Bytes outputs[2] = {Bytes(24), Bytes(24)};
    const Bytes* keys[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        ScopedCipherState state(session.get());
        cipher_init(session.get(), state.get(), cipher_find_name("des"), keys[i]->data(), 32, nullptr, 0,
                    CIPHER_ENCRYPT);
        cipher_encrypt(session.get(), state.get(), outputs[i].data(), text.data(), 24);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[0], text);
}

// A host without the private library context offers only the ciphers of
// OpenSSL's default provider; keying another one ends the session.
TEST(SshCipherTest, WithoutTheLegacyProviderOnlyDefaultCiphersRemain)
{
    ssh_test::NoLibraryHost host;
    TestSession session;
    session->host = &host;
    const std::set<std::string> legacy = {"des",          "3des",    "blowfish",   "blowfish-cbc",
                                          "cast128-cbc", "arcfour", "arcfour128", "arcfour256"};
    for (const SshCipherRow* row = cipher_rows; row->name != nullptr; ++row)
        EXPECT_EQ(cipher_available(session.get(), row), legacy.count(row->name) == 0) << row->name;
    session->host = &session.host;
    for (const SshCipherRow* row = cipher_rows; row->name != nullptr; ++row)
        EXPECT_TRUE(cipher_available(session.get(), row)) << row->name;

    for (const char* name : {"arcfour128", "3des"}) {
        TestSession bare;
        bare->host = &host;
        ScopedCipherState state(bare.get());
        Bytes key(32, 0x22);
        EXPECT_TRUE(Abandoned([&] {
            cipher_init(bare.get(), state.get(), cipher_find_name(name), key.data(), 32, nullptr, 0, CIPHER_ENCRYPT);
        }));
        EXPECT_EQ(bare->state, SSH_ERR_PROTOCOL);
        EXPECT_EQ(std::string(bare->error_text), std::string("cipher_init: EVP_CipherInit failed for ") + name);
        bare->host = &bare.host;
    }
}

TEST(SshCipherTest, GroupExchangeDigestIsSha256)
{
    TestSession session;
    const EVP_MD* md = sha256_digest_def(session.get());
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(EVP_MD_get_size(md), 32);
    EXPECT_EQ(EVP_MD_get_block_size(md), 64);
    uint8_t digest[32];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, md, nullptr), 1);
    EXPECT_EQ(digest[0], 0xBA);
    EXPECT_EQ(digest[31], 0xAD);
}

}  // namespace
