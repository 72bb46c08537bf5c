// Private key loaders: PEM keys of python3-cryptography, PuTTY version 2 and
// protocol 1 files of puttygen load with their pass phrases into keys that
// sign as Python's do; broken, truncated and wrongly unlocked files are
// refused with their messages, and no loader reads past the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/core_names.h>

#include "SshKeyFixtures.h"
#include "ssh/keys/SshKeyLoad.h"
#include "ssh/keys/SshKeySign.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/keys/SshPuttyKey.h"
#include "ssh/keys/SshRsa.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::Bytes;
using ssh_test::Expected;
using ssh_test::Fixture;
using ssh_test::KeySession;

const uint8_t* TextBytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);
    return lines;
}

// The lines joined again, each ending in LF; only the first count of them
// when count is given.
std::string Join(const std::vector<std::string>& lines, size_t count = SIZE_MAX)
{
    std::string text;
    for (size_t i = 0; i < lines.size() && i < count; ++i)
        text += lines[i] + "\n";
    return text;
}

size_t LineStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    }
    ADD_FAILURE() << "no line starts with " << prefix;
    return 0;
}

// The PuTTY fixture with one line changed by edit, found by its prefix and
// an offset from it.
template <class Edit>
std::string EditPutty(const std::string& file, const std::string& prefix, int offset, Edit edit)
{
    std::vector<std::string> lines = Lines(Fixture(file));
    edit(lines[LineStarting(lines, prefix) + offset]);
    return Join(lines);
}

// The PuTTY fixture up to (not including) the line found by prefix and offset.
std::string CutPutty(const std::string& file, const std::string& prefix, int offset)
{
    std::vector<std::string> lines = Lines(Fixture(file));
    return Join(lines, LineStarting(lines, prefix) + offset);
}

std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct Loaded {
    KeyRecord* key = nullptr;
    std::string comment;
    bool abandoned = false;
};

// Loads the text from an exact-size heap copy, so that a read past its end
// is a fault the sanitizers see.
Loaded LoadText(KeySession& session, const std::string& text, const char* passphrase)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[text.size() > 0 ? text.size() : 1]);
    memcpy(copy.get(), text.data(), text.size());
    Loaded loaded;
    char* comment = nullptr;
    loaded.abandoned = Abandoned([&] {
        loaded.key = session.Own(key_load_user_private(session.get(), copy.get(), static_cast<uint32_t>(text.size()),
                                                       passphrase, &comment));
    });
    if (comment != nullptr) {
        loaded.comment = comment;
        xfree(session.get(), comment);
    }
    return loaded;
}

BignumPtr Part(const KeyRecord* key, const char* name)
{
    return BignumPtr(key_get_bignum(key, name));
}

// The private numbers agree with each other and with the public ones: for
// RSA p q = n, iqmp q = 1 mod p and the CRT exponents; for DSA y = g^x mod p.
// (OpenSSL would hide a wrong CRT part by falling back to plain d.)
void ExpectConsistentNumbers(const KeyRecord* key, const std::string& title)
{
    BnCtxPtr context(BN_CTX_new());
    BignumPtr result(BN_new());
    BignumPtr scratch(BN_new());
    if (key->type == KEY_DSA) {
        BignumPtr p = Part(key, OSSL_PKEY_PARAM_FFC_P);
        BignumPtr g = Part(key, OSSL_PKEY_PARAM_FFC_G);
        BignumPtr x = Part(key, OSSL_PKEY_PARAM_PRIV_KEY);
        BignumPtr y = Part(key, OSSL_PKEY_PARAM_PUB_KEY);
        ASSERT_TRUE(p && g && x && y) << title;
        BN_mod_exp(result.get(), g.get(), x.get(), p.get(), context.get());
        EXPECT_EQ(BN_cmp(result.get(), y.get()), 0) << title;
        return;
    }
    BignumPtr n = Part(key, OSSL_PKEY_PARAM_RSA_N);
    BignumPtr d = Part(key, OSSL_PKEY_PARAM_RSA_D);
    BignumPtr p = Part(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BignumPtr q = Part(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    BignumPtr dmp1 = Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    BignumPtr dmq1 = Part(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    BignumPtr iqmp = Part(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    ASSERT_TRUE(n && d && p && q && dmp1 && dmq1 && iqmp) << title;
    BN_mul(result.get(), p.get(), q.get(), context.get());
    EXPECT_EQ(BN_cmp(result.get(), n.get()), 0) << title;
    BN_mod_mul(result.get(), iqmp.get(), q.get(), p.get(), context.get());
    EXPECT_TRUE(BN_is_one(result.get())) << title;
    BN_sub(scratch.get(), p.get(), BN_value_one());
    BN_mod(result.get(), d.get(), scratch.get(), context.get());
    EXPECT_EQ(BN_cmp(result.get(), dmp1.get()), 0) << title;
    BN_sub(scratch.get(), q.get(), BN_value_one());
    BN_mod(result.get(), d.get(), scratch.get(), context.get());
    EXPECT_EQ(BN_cmp(result.get(), dmq1.get()), 0) << title;
}

// Shows that the key holds the fixture key's private part: RSA signs as
// Python did, DSA signs what the public key verifies, protocol 1 decrypts
// the session key Python encrypted.
void ExpectPrivatePartOf(KeySession& session, KeyRecord* key, const std::string& name, const std::string& title)
{
    ExpectConsistentNumbers(key, title);
    Bytes data = ssh_test::SignedData();
    if (key->type == KEY_RSA1) {
        BignumPtr encrypted(BN_bin2bn(Expected(name).Bytes("session_key_encrypted").data(), 128, nullptr));
        BignumPtr decrypted(BN_new());
        EXPECT_EQ(rsa_private_decrypt(session.get(), decrypted.get(), encrypted.get(), key), 32) << title;
        Bytes expected = Expected(name).Bytes("session_key");
        BignumPtr sessionKey(BN_bin2bn(expected.data(), static_cast<int>(expected.size()), nullptr));
        EXPECT_EQ(BN_cmp(decrypted.get(), sessionKey.get()), 0) << title;
        return;
    }
    uint8_t* signature = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(key_sign(session.get(), key, &signature, &length, data.data(), data.size()), 0) << title;
    Bytes signed_(signature, signature + length);
    xfree(session.get(), signature);
    if (key->type == KEY_RSA) {
        EXPECT_EQ(signed_, Expected(name).Bytes("sig_sha1")) << title;
    }
    KeyRecord* publicKey = session.FromExpectedBlob(name);
    EXPECT_EQ(key_verify(session.get(), publicKey, signed_.data(), signed_.size(), data.data(), data.size()), 1)
        << title;
}

TEST(SshKeyLoadTest, FixturesLoadWithTheirPassPhrases)
{
    const std::string pass = ssh_test::FixturePassphrase();
    const std::string longComment(255, 'c');
    const struct {
        const char* file;
        std::string passphrase;
        const char* key;
        int type;
        std::string comment;
        const char* format;
    } cases[] = {
        {"rsa1024.pem", "", "rsa1024", KEY_RSA, "rsa w/o comment", "PEM SSH2 RSA"},
        {"rsa1024_enc.pem", pass, "rsa1024", KEY_RSA, "rsa w/o comment", "PEM SSH2 RSA"},
        {"rsa768.pem", "", "rsa768", KEY_RSA, "rsa w/o comment", "PEM SSH2 RSA"},
        {"dsa1024.pem", "", "dsa1024", KEY_DSA, "dsa w/o comment", "PEM SSH2 DSA"},
        {"dsa1024_enc.pem", pass, "dsa1024", KEY_DSA, "dsa w/o comment", "PEM SSH2 DSA"},
        {"rsa1024.ppk", "", "rsa1024", KEY_RSA, "rsa1024-putty", "PuTTY"},
        // A file in the clear ignores whatever pass phrase comes with it.
        {"rsa1024.ppk", "anything", "rsa1024", KEY_RSA, "rsa1024-putty", "PuTTY"},
        {"rsa1024_enc.ppk", pass, "rsa1024", KEY_RSA, "rsa1024-putty-enc", "PuTTY"},
        {"dsa1024.ppk", "", "dsa1024", KEY_DSA, "dsa1024-putty", "PuTTY"},
        {"dsa1024_enc.ppk", pass, "dsa1024", KEY_DSA, "dsa1024-putty-enc", "PuTTY"},
        // The MAC covers the whole comment; the caller gets 255 characters.
        {"rsa1024_long_comment.ppk", "", "rsa1024", KEY_RSA, longComment, "PuTTY"},
        {"putty_rsa_200_lines.ppk", "", "rsa1024", KEY_RSA, "crafted-rsa_200_lines", "PuTTY"},
        {"ssh1_plain.key", "", "ssh1", KEY_RSA1, "ssh1-plain", "SSH1 private key"},
        {"ssh1_3des.key", pass, "ssh1", KEY_RSA1, "ssh1-3des", "SSH1 private key"},
        {"ssh1_des.key", pass, "ssh1", KEY_RSA1, "ssh1_des.key", "SSH1 private key"},
    };
    for (const auto& c : cases) {
        std::string title = std::string(c.file) + " with '" + c.passphrase + "'";
        KeySession session;
        Loaded loaded = LoadText(session, Fixture(c.file), c.passphrase.c_str());
        ASSERT_NE(loaded.key, nullptr) << title;
        EXPECT_EQ(loaded.key->type, c.type) << title;
        EXPECT_EQ(loaded.comment, c.comment) << title;
        EXPECT_TRUE(session.host.Logged(std::string("User supplied key is ") + c.format + " format")) << title;
        if (c.type == KEY_RSA1) {
            EXPECT_EQ(session.Fingerprint(loaded.key, KEY_FP_MD5, KEY_FP_HEX), Expected(c.key).Text("md5_hex")) << title;
        } else {
            EXPECT_EQ(session.Blob(loaded.key), Expected(c.key).Bytes("blob")) << title;
        }
        ExpectPrivatePartOf(session, loaded.key, c.key, title);
        EXPECT_EQ(session->state, 0) << title;
    }
}

TEST(SshKeyLoadTest, PuttyKeyTypeIsDecidedByItsFirstSevenCharacters)
{
    KeySession session;
    std::string text = ReplaceFirst(Fixture("rsa1024.ppk"), "ssh-rsa\n", "ssh-rsa-extended\n");
    Loaded loaded = LoadText(session, text, "");
    ASSERT_NE(loaded.key, nullptr);
    EXPECT_EQ(loaded.key->type, KEY_RSA);
}

struct Refusal {
    std::string title;
    std::string text;
    std::string passphrase;
    int state;  // the session's state afterwards
    bool abandoned;
    std::string message;  // a log line contains it
};

void ExpectRefused(const Refusal& c)
{
    KeySession session;
    Loaded loaded = LoadText(session, c.text, c.passphrase.c_str());
    EXPECT_EQ(loaded.key, nullptr) << c.title;
    EXPECT_EQ(loaded.abandoned, c.abandoned) << c.title;
    EXPECT_EQ(session->state, c.state) << c.title;
    EXPECT_TRUE(session.LogContains(c.message)) << c.title << ": no line with " << c.message;
}

TEST(SshKeyLoadTest, BrokenPuttyFilesAreRefused)
{
    const std::string pass = ssh_test::FixturePassphrase();
    const std::string plain = "rsa1024.ppk";
    const std::string enciphered = "rsa1024_enc.ppk";
    auto setValue = [](const char* value) {
        return [value](std::string& line) { line = line.substr(0, line.find(':') + 2) + value; };
    };
    const Refusal cases[] = {
        {"shorter than 33 bytes", "PuTTY-User-Key-File-2: ssh-rsa\n", "", 0, false, "PuTTY key key type missing\n"},
        {"unknown key type", ReplaceFirst(Fixture(plain), "ssh-rsa\n", "ssh-ed25519\n"), "", 0, false,
         "PuTTY key type not recognized\n"},
        {"no encryption line", ReplaceFirst(Fixture(plain), "Encryption:", "Encrypted:"), "", 0, false,
         "PuTTY key encryption type missing\n"},
        {"unknown encryption", EditPutty(plain, "Encryption:", 0, setValue("aes128-cbc")), "", 0, false,
         "PuTTY key encryption type not recognized\n"},
        {"enciphered without a pass phrase", Fixture(enciphered), "", 0, false,
         "PuTTY key encryption requires password -- none provided\n"},
        {"enciphered with a wrong pass phrase", Fixture(enciphered), "wrong", 0, false,
         "LoadPuttyPrivateKey MAC verify error\n"},
        {"no public lines header", ReplaceFirst(Fixture(plain), "Public-Lines:", "Public-Line:"), "", 0, false,
         "PuTTY key public lines missing\n"},
        {"0 public lines", EditPutty(plain, "Public-Lines:", 0, setValue("0")), "", 0, false,
         "PuTTY key public lines not valid\n"},
        {"201 public lines", EditPutty(plain, "Public-Lines:", 0, setValue("201")), "", 0, false,
         "PuTTY key public lines not valid\n"},
        {"public line count not a number", EditPutty(plain, "Public-Lines:", 0, setValue("four")), "", 0, false,
         "PuTTY key public lines not valid\n"},
        {"text ends in the public lines", CutPutty(plain, "Public-Lines:", 2), "", 0, false,
         "PuTTY key public key missing\n"},
        {"public line of 68 characters", EditPutty(plain, "Public-Lines:", 1, [](std::string& l) { l += "AAAA"; }),
         "", 0, false, "PuTTY key public key corrupted\n"},
        {"public line of 62 characters", EditPutty(plain, "Public-Lines:", 1, [](std::string& l) { l.resize(62); }),
         "", 0, false, "PuTTY key public key corrupted\n"},
        {"public line with a star", EditPutty(plain, "Public-Lines:", 1, [](std::string& l) { l[5] = '*'; }), "", 0,
         false, "PuTTY key public key corrupted\n"},
        {"no private lines header", ReplaceFirst(Fixture(plain), "Private-Lines:", "Privat-Lines:"), "", 0, false,
         "PuTTY key private lines missing\n"},
        {"201 private lines", EditPutty(plain, "Private-Lines:", 0, setValue("201")), "", 0, false,
         "PuTTY key private lines not valid\n"},
        {"text ends in the private lines", CutPutty(plain, "Private-Lines:", 3), "", 0, false,
         "PuTTY key private key missing\n"},
        {"private quad beginning with padding",
         EditPutty(plain, "Private-Lines:", 1, [](std::string& l) { l[0] = '='; }), "", 0, false,
         "PuTTY key private key corrupted\n"},
        {"private quad padded third only",
         EditPutty(plain, "Private-Lines:", 1, [](std::string& l) { l[2] = '='; }), "", 0, false,
         "PuTTY key private key corrupted\n"},
        {"text ends before the MAC", CutPutty(plain, "Private-MAC:", 0), "", 0, false,
         "PuTTY key private MAC missing\n"},
        {"MAC with a letter g", EditPutty(plain, "Private-MAC:", 0, [](std::string& l) { l[14] = 'g'; }), "", 0,
         false, "PuTTY key private MAC corrupted\n"},
        {"MAC of 39 digits at the end", Fixture(plain).substr(0, Fixture(plain).size() - 2), "", 0, false,
         "PuTTY key private MAC corrupted\n"},
        {"MAC digit changed",
         EditPutty(plain, "Private-MAC:", 0, [](std::string& l) { l.back() = l.back() == '0' ? '1' : '0'; }), "", 0,
         false, "LoadPuttyPrivateKey MAC verify error\n"},
        {"comment changed", ReplaceFirst(Fixture(plain), "Comment: rsa1024-putty", "Comment: rsa1024-puttz"), "", 0,
         false, "LoadPuttyPrivateKey MAC verify error\n"},
        {"enciphered blob not whole blocks",
         EditPutty(enciphered, "Private-MAC:", -1, [](std::string& l) { l.resize(l.size() - 4); }), pass, 0, false,
         "LoadPuttyPrivateKey EVP_DecryptFinal error: "},
    };
    for (const Refusal& c : cases)
        ExpectRefused(c);
}

TEST(SshKeyLoadTest, PuttyFilesWithAValidMacButBadNumbersAreRefused)
{
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"putty_rsa_header.ppk", "PuTTY RSA public key header is not valid."},
        {"putty_dss_header.ppk", "PuTTY DSS public key header is not valid."},
        {"putty_rsa_e_zero.ppk", "PuTTY RSA public key E length invalid."},
        {"putty_rsa_e_beyond.ppk", "PuTTY RSA public key E length invalid."},
        {"putty_rsa_n_missing.ppk", "PuTTY RSA public key N length invalid."},
        {"putty_rsa_n_beyond.ppk", "PuTTY RSA public key N length invalid."},
        {"putty_rsa_d_beyond.ppk", "PuTTY RSA private key D length invalid."},
        {"putty_rsa_p_missing.ppk", "PuTTY RSA private key P length invalid."},
        {"putty_rsa_q_missing.ppk", "PuTTY RSA private key Q length invalid."},
        {"putty_rsa_iqmp_missing.ppk", "PuTTY RSA private key IQMP length invalid."},
        {"putty_rsa_p_one.ppk", "DMP1 calculation failed."},
        {"putty_rsa_q_one.ppk", "DMQ1 calculation failed."},
        {"putty_dss_p_missing.ppk", "PuTTY DSS public key P length invalid."},
        {"putty_dss_q_beyond.ppk", "PuTTY DSS public key Q length invalid."},
        {"putty_dss_g_zero.ppk", "PuTTY DSS public key G length invalid."},
        {"putty_dss_y_missing.ppk", "PuTTY DSS public key pub_key length invalid."},
        {"putty_dss_x_missing.ppk", "PuTTY DSS private key length invalid."},
    };
    for (const auto& c : cases)
        ExpectRefused({c.file, Fixture(c.file), "", 0, false, c.message});
}

TEST(SshKeyLoadTest, BrokenProtocolOneFilesAreRefused)
{
    const std::string pass = ssh_test::FixturePassphrase();
    std::string plain = Fixture("ssh1_plain.key");
    std::string cipherFive = plain;
    cipherFive[33] = 5;
    const Refusal cases[] = {
        {"wrong pass phrase", Fixture("ssh1_3des.key"), "wrong", 0, false, "Bad passphrase supplied for key file."},
        {"unsupported cipher", cipherFive, "", 0, false, "Unsupported cipher 5 used in key file."},
        {"blowfish needs a 32-byte key", Fixture("ssh1_blowfish.key"), pass, SSH_ERR_SETTING, true,
         "cipher_init: key length 16 is insufficient for blowfish."},
        {"cut in the modulus", plain.substr(0, 60), "", SSH_ERR_BUFFER, true, "buffer_get_bignum: buffer error"},
        {"enciphered part not whole blocks", plain.substr(0, plain.size() - 3), "", SSH_ERR_PROTOCOL, true,
         "cipher_encrypt: bad plaintext length"},
        {"cut in the last prime", plain.substr(0, plain.size() - 8), "", SSH_ERR_BUFFER, true,
         "buffer_get_bignum_ret: input buffer too small"},
    };
    for (const Refusal& c : cases)
        ExpectRefused(c);

    // An empty pass phrase is a try, not a mistake: nothing is said.
    KeySession session;
    EXPECT_EQ(LoadText(session, Fixture("ssh1_3des.key"), "").key, nullptr);
    EXPECT_FALSE(session.LogContains("Bad passphrase"));
    EXPECT_EQ(session->state, 0);
}

TEST(SshKeyLoadTest, ProtocolOneReaderChecksHeaderAndSize)
{
    std::string header(ssh_test::Fixture("ssh1_plain.key").substr(0, 33));
    std::string noZero = header;
    noZero[32] = 'x';
    std::string huge = header + std::string(1048577 - header.size(), '\0');
    const struct {
        const char* title;
        const std::string* text;
        bool abandoned;
        int state;
        const char* message;
    } cases[] = {
        {"no text", nullptr, false, SSH_ERR_AUTH, "key file is not valid"},
        {"header without its 0 byte", &noZero, false, 0, "Not a RSA1 key file."},
        {"header alone", &header, true, SSH_ERR_BUFFER, "buffer_get_char: buffer error"},
        {"larger than a megabyte", &huge, false, SSH_ERR_AUTH, "key file too large"},
    };
    for (const auto& c : cases) {
        KeySession session;
        KeyRecord* key = nullptr;
        bool abandoned = Abandoned([&] {
            key = session.Own(key_load_private_rsa1(session.get(), c.text ? TextBytes(*c.text) : nullptr,
                                                    c.text ? static_cast<uint32_t>(c.text->size()) : 0, "", nullptr));
        });
        EXPECT_EQ(key, nullptr) << c.title;
        EXPECT_EQ(abandoned, c.abandoned) << c.title;
        EXPECT_EQ(session->state, c.state) << c.title;
        EXPECT_TRUE(session.host.Logged(c.message)) << c.title;
    }
}

TEST(SshKeyLoadTest, BrokenPemKeysAreRefused)
{
    const std::string pass = ssh_test::FixturePassphrase();
    std::string rsa = Fixture("rsa1024.pem");
    const Refusal cases[] = {
        {"wrong pass phrase", Fixture("rsa1024_enc.pem"), "wrong", 0, false, "PEM_read_bio_PrivateKey failed"},
        {"empty pass phrase", Fixture("dsa1024_enc.pem"), "", 0, false, "OpenSSL error: "},
        {"cut in half", rsa.substr(0, rsa.size() / 2), "", 0, false, "PEM_read_bio_PrivateKey failed"},
        {"base64 changed", ReplaceFirst(rsa, "\nMII", "\nMIJ"), "", 0, false, "PEM_read_bio_PrivateKey failed"},
        // Only the first block is read: nothing behind a begin line that is not one.
        {"PKCS #8 key behind a broken begin line", Fixture("pkcs8_behind_junk.pem"), "", 0, false,
         "PEM_read_bio_PrivateKey failed"},
    };
    for (const Refusal& c : cases)
        ExpectRefused(c);

    // A key of another kind than its begin marker or the caller says: OpenSSL
    // itself refuses a DSA key under the RSA marker.
    KeySession session;
    std::string text = Fixture("dsa_in_rsa_marker.pem");
    EXPECT_EQ(key_load_user_private(session.get(), TextBytes(text), text.size(), "", nullptr), nullptr);
    EXPECT_TRUE(session.host.Logged("PEM_read_bio_PrivateKey failed"));
    EXPECT_EQ(key_load_private_pem(session.get(), TextBytes(rsa), rsa.size(), KEY_DSA, "", nullptr), nullptr);
    EXPECT_TRUE(session.host.Logged("PEM_read_bio_PrivateKey: mismatch or unknown EVP_PKEY save_type 6"));
    EXPECT_EQ(session->state, 0);
}

TEST(SshKeyLoadTest, OnlyTheKnownFirstLinesPickALoader)
{
    std::string header = ssh_test::Fixture("ssh1_plain.key").substr(0, 33);
    const struct {
        const char* title;
        std::string text;
    } cases[] = {
        {"protocol 1 header of 33 bytes", header},
        {"PKCS #8 PEM", "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n"},
        {"RSA marker of 32 bytes", "-----BEGIN RSA PRIVATE KEY-----\n"},
        {"public key line", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQCuovTkaneXnHK7 comment"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        KeySession session;
        Loaded loaded = LoadText(session, c.text, "");
        EXPECT_EQ(loaded.key, nullptr) << c.title;
        EXPECT_FALSE(loaded.abandoned) << c.title;
        EXPECT_FALSE(session.LogContains("User supplied key is")) << c.title;
        EXPECT_EQ(session->state, 0) << c.title;
    }
}

TEST(SshKeyLoadTest, TruncatedFilesNeverLoadAndNeverReadPastTheirEnd)
{
    const std::string pass = ssh_test::FixturePassphrase();
    const struct {
        const char* file;
        std::string passphrase;
    } cases[] = {
        {"rsa1024.ppk", ""},      {"dsa1024_enc.ppk", pass}, {"rsa1024_enc.pem", pass},
        {"dsa1024.pem", ""},      {"ssh1_plain.key", ""},    {"ssh1_3des.key", pass},
    };
    for (const auto& c : cases) {
        std::string text = Fixture(c.file);
        ASSERT_FALSE(text.empty()) << c.file;
        // The last line end may go: the text is then whole.
        for (size_t length = 0; length + 1 < text.size(); ++length) {
            KeySession session;
            Loaded loaded = LoadText(session, text.substr(0, length), c.passphrase.c_str());
            ASSERT_EQ(loaded.key, nullptr) << c.file << " cut to " << length;
            int state = session->state;
            ASSERT_TRUE(state == 0 || state == SSH_ERR_BUFFER || state == SSH_ERR_PROTOCOL)
                << c.file << " cut to " << length << ": state " << state;
        }
    }
}

TEST(SshKeyLoadTest, PuttyReaderParts)
{
    const struct {
        const char* quad;
        int length;
        const char* bytes;
    } quads[] = {
        {"TWFu", 3, "Man"}, {"TWE=", 2, "Ma"}, {"TQ==", 1, "M"},  {"////", 3, "\xff\xff\xff"},
        {"=AAA", 0, ""},    {"A=AA", 0, ""},   {"AA=A", 0, ""},   {"AA*A", 0, ""},
        {"AA-A", 0, ""},    {"AA A", 0, ""},
    };
    for (const auto& q : quads) {
        uint8_t out[3] = {};
        ASSERT_EQ(base64_decode_quad(q.quad, out), q.length) << q.quad;
        EXPECT_EQ(memcmp(out, q.bytes, q.length), 0) << q.quad;
    }
    for (char c : std::string("0123456789abcdefABCDEF"))
        EXPECT_EQ(hex_digit_value(c), c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10) << c;
    for (char c : std::string("gG/:@` \n"))
        EXPECT_EQ(hex_digit_value(c), 256) << c;

    std::string text = "one\ntwo\n";
    const char* end = text.data() + text.size();
    EXPECT_EQ(next_line(text.data(), end), text.data() + 4);
    EXPECT_EQ(next_line(text.data() + 4, end), nullptr);  // the line end is the text's end
    EXPECT_EQ(next_line(text.data(), text.data() + 3), nullptr);

    // HMAC-SHA1 of RFC 2202, test case 2.
    const char* data = "what do ya want for nothing?";
    KeyfileMacPiece pieces[] = {{reinterpret_cast<const uint8_t*>(data), 10},
                                {reinterpret_cast<const uint8_t*>(data) + 10, strlen(data) - 10}};
    uint8_t mac[kPuttyMacLength];
    keyfile_hmac_sha1(reinterpret_cast<const uint8_t*>("Jefe"), 4, pieces, 2, mac);
    EXPECT_EQ(ssh_test::Hex(mac, sizeof mac), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

}  // namespace
