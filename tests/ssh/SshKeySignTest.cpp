// "ssh-rsa" and "ssh-dss" signatures: signatures python3-cryptography made
// verify here, signatures made here verify in python3-cryptography, and
// malformed signatures are refused with their messages.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include "SshKeyFixtures.h"
#include "ssh/SshCompat.h"
#include "ssh/keys/SshKeyLoad.h"
#include "ssh/keys/SshKeySign.h"
#include "ssh/SshOpenSsl.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::Bytes;
using ssh_test::Expected;
using ssh_test::KeySession;

// Exercises key_sign and key_verify for RSA and DSA keys in both directions against an independent
// implementation, then feeds the verifier damaged or mismatched input. Small helpers load keys,
// wrap the two calls, run the Python checker, and build or take apart the name-and-value signature
// blob. The compatibility flags sit on the session and are read during signing and verifying, so a
// test that needs one sets it before either call. Return value, session state and log text are
// checked together because different refusals share a return value, and the log tells which check
// fired.
KeyRecord* LoadFixture(KeySession& session, const std::string& file)
{
    std::string text = ssh_test::Fixture(file);
    return session.Own(key_load_user_private(session.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<uint32_t>(text.size()), "", nullptr));
}

// Returns an empty vector when key_sign fails, so a caller can test for failure with empty()
// instead of a separate status.
Bytes Sign(KeySession& session, const KeyRecord* key, const Bytes& data)
{
    uint8_t* signature = nullptr;
    uint32_t length = 0;
    if (key_sign(session.get(), key, &signature, &length, data.data(), data.size()) != 0)
        return Bytes();
    // The bytes are copied out first because the buffer that key_sign handed over is released on
    // the next line.
    Bytes bytes(signature, signature + length);
    xfree(session.get(), signature);
    return bytes;
}

// Passes the result through unchanged: 1 for a match, 0 when the signature does not fit the key
// and data, -1 when the input is refused. Some malformed signatures end the session instead, in
// which case this does not return normally and the call has to be run inside Abandoned.
int Verify(KeySession& session, const KeyRecord* key, const Bytes& signature, const Bytes& data)
{
    return key_verify(session.get(), key, signature.data(), signature.size(), data.data(), data.size());
}

// Verifies the signature with python3-cryptography against the PEM file's
// key: the script's answer ("valid" or why not).
std::string PythonVerdict(const std::string& pemFile, const Bytes& data, const Bytes& signature,
                          const char* option = "")
{
    // Data and signature travel as hex, so arbitrary bytes need no shell quoting. The option is
    // unquoted and last, so an empty one adds no argument. Redirecting stderr puts a Python
    // traceback into the returned text, where the failing expectation prints it.
    std::string command = "/usr/bin/python3 " + std::string(QUILLARCH_TEST_DATA) +
                          "/../tools/ssh_verify_signature.py " + ssh_test::FixturePath(pemFile) + " " +
                          ssh_test::Hex(data.data(), data.size()) + " " +
                          ssh_test::Hex(signature.data(), signature.size()) + " " + option + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "cannot run python";
    std::string output;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    int status = pclose(pipe);
    // The newline after the script's answer has to go, or the comparison with "valid" would fail.
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    // Exit status and text must agree: status 0 with "valid", or a nonzero status with anything
    // else. A script that crashes after printing "valid", or exits 0 with other text, therefore
    // gives a verdict that matches neither "valid" nor a leading "invalid".
    if (!WIFEXITED(status) || (WEXITSTATUS(status) == 0) != (output == "valid"))
        return "python failed: " + output;
    return output;
}

// Writes an SSH string: a four-byte length, high byte first, then the bytes. The seven-character
// name "ssh-rsa" starts with 00 00 00 07.
void AppendString(Bytes* out, const Bytes& value)
{
    uint32_t length = static_cast<uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(length >> shift));
    for (uint8_t byte : value)
        out->push_back(byte);
}

// Two SSH strings in a row, the algorithm name and the value. For "ssh-dss" with a 40-byte value
// that makes 4 + 7 + 4 + 40 = 55 bytes.
Bytes SignatureBlob(const char* name, const Bytes& value)
{
    Bytes blob;
    AppendString(&blob, Bytes(name, name + strlen(name)));
    AppendString(&blob, value);
    return blob;
}

// The value of a signature blob (after the name).
Bytes SignatureValue(const Bytes& blob)
{
    // Reads just the low byte of the name's length, which is enough for names under 256 bytes.
    // With a seven-byte name the value starts at 4 + 7 + 4 = 15. The blob must hold a complete
    // name and length, as nothing is checked here.
    size_t nameLength = blob[3];
    return Bytes(blob.begin() + 4 + nameLength + 4, blob.end());
}

TEST(SshKeySignTest, PythonSignaturesVerify)
{
    Bytes data = ssh_test::SignedData();
    const struct {
        const char* key;
        const char* field;
        uint32_t flags;
    } cases[] = {
        {"rsa1024", "sig_sha1", 0},
        {"rsa1024", "sig_md5", SSH_BUG_RSA_MD5},
        {"rsa768", "sig_sha1", 0},
        {"rsa768", "sig_md5", SSH_BUG_RSA_MD5},
        {"dsa1024", "sig", 0},
    };
    for (const auto& c : cases) {
        KeySession session;
        // The flag selects the digest for RSA, so the MD5 signatures verify only if it is set
        // before Verify runs.
        session->compat_flags = c.flags;
        KeyRecord* key = session.FromExpectedBlob(c.key);
        ASSERT_NE(key, nullptr) << c.key;
        Bytes signature = Expected(c.key).Bytes(c.field);
        EXPECT_EQ(Verify(session, key, signature, data), 1) << c.key << " " << c.field;
        // The message names the verify function for the key's type, which shows that key_verify
        // dispatched to the right one.
        EXPECT_TRUE(session.host.Logged(key->type == KEY_RSA ? "ssh_rsa_verify: signature correct"
                                                             : "ssh_dss_verify: signature correct"))
            << c.key;
        // Other data does not verify.
        Bytes other = data;
        // A single flipped bit keeps the signature well formed, so the answer is 0, a mismatch,
        // and not the -1 of a refusal.
        other.back() ^= 1;
        EXPECT_EQ(Verify(session, key, signature, other), 0) << c.key << " " << c.field;
    }
}

TEST(SshKeySignTest, RsaDigestFollowsTheCompatibilityFlag)
{
    Bytes data = ssh_test::SignedData();
    KeySession session;
    KeyRecord* key = session.FromExpectedBlob("rsa1024");
    ASSERT_NE(key, nullptr);
    // An MD5 signature checked as SHA-1 recovers a DigestInfo three bytes short.
    EXPECT_EQ(Verify(session, key, Expected("rsa1024").Bytes("sig_md5"), data), 0);
    // The MD5 DigestInfo is an 18-byte prefix and a 16-byte digest, 34 bytes, while the SHA-1
    // check expects 15 + 20 = 35. The length test thus stops it before any digest is compared.
    EXPECT_TRUE(session.host.Logged("bad decrypted len: 34 != 20 + 15"));
    EXPECT_TRUE(session.host.Logged("ssh_rsa_verify: signature incorrect"));
}

TEST(SshKeySignTest, OurSignaturesVerifyInPython)
{
    Bytes data = ssh_test::SignedData();
    // This RSA padding has no random part, so equal input gives equal bytes and the result can be
    // compared with Python's. DSA picks a fresh random number for each signature, so its rows hold
    // nullptr and rely on verification alone.
    const struct {
        const char* file;
        uint32_t flags;
        const char* option;
        const char* pythonSignature;  // the same bytes as Python's, for deterministic RSA
    } cases[] = {
        {"rsa1024.pem", 0, "", "sig_sha1"},
        {"rsa1024.pem", SSH_BUG_RSA_MD5, "md5", "sig_md5"},
        {"rsa768.pem", 0, "", "sig_sha1"},
        {"dsa1024.pem", 0, "", nullptr},
        {"dsa1024.pem", SSH_BUG_DSS_RAWSIG, "raw", nullptr},
    };
    for (const auto& c : cases) {
        KeySession session;
        // Set before signing and left in place, because the Verify further down has to expect the
        // same digest or layout that Sign produced.
        session->compat_flags = c.flags;
        KeyRecord* key = LoadFixture(session, c.file);
        ASSERT_NE(key, nullptr) << c.file;
        Bytes signature = Sign(session, key, data);
        ASSERT_FALSE(signature.empty()) << c.file;
        EXPECT_EQ(PythonVerdict(c.file, data, signature, c.option), "valid") << c.file << " " << c.option;
        // Cuts the file name at its dot, so "rsa1024.pem" becomes "rsa1024", the name under which
        // the expected values are stored.
        std::string keyName = std::string(c.file).substr(0, std::string(c.file).find('.'));
        if (c.pythonSignature != nullptr) {
            EXPECT_EQ(signature, Expected(keyName).Bytes(c.pythonSignature)) << c.file;
        }
        // In raw form the signature is just r and s at 20 bytes each, with no algorithm name or
        // length fields around them.
        if ((c.flags & SSH_BUG_DSS_RAWSIG) != 0) {
            EXPECT_EQ(signature.size(), 40u);
        }
        // And here, against the public key alone.
        KeyRecord* publicKey = session.FromExpectedBlob(keyName);
        EXPECT_EQ(Verify(session, publicKey, signature, data), 1) << c.file;
        // Neither signing nor verifying may leave an error recorded on the session.
        EXPECT_EQ(session->state, 0) << c.file;
    }
}

TEST(SshKeySignTest, PythonRefusesASignatureOverOtherData)
{
    Bytes data = ssh_test::SignedData();
    for (const char* file : {"rsa1024.pem", "dsa1024.pem"}) {
        KeySession session;
        KeyRecord* key = LoadFixture(session, file);
        ASSERT_NE(key, nullptr) << file;
        Bytes other = data;
        other[0] ^= 0x20;
        // The signature itself is sound but covers the altered data, while Python is given the
        // original, so the refusal comes from the data alone.
        Bytes signature = Sign(session, key, other);
        // rfind with position 0 tests for a prefix, which lets the script add a reason after
        // "invalid". A "python failed: " verdict does not pass, so a broken script cannot be
        // mistaken for a refusal.
        EXPECT_EQ(PythonVerdict(file, data, signature).rfind("invalid", 0), 0u) << file;
    }
}

TEST(SshKeySignTest, RsaModulusFloorIs768Bits)
{
    Bytes data = ssh_test::SignedData();
    KeySession session;
    // One bit under the limit. The 768-bit key that verifies in PythonSignaturesVerify covers the
    // accepted side of the boundary.
    KeyRecord* small = session.FromExpectedBlob("rsa767");
    ASSERT_NE(small, nullptr);
    // Any signature: the size is refused before the signature is read.
    EXPECT_EQ(Verify(session, small, Expected("rsa768").Bytes("sig_sha1"), data), -1);
    EXPECT_TRUE(session.host.Logged("ssh_rsa_verify: RSA modulus too small: 767 < minimum 768 bits"));
    EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
}

TEST(SshKeySignTest, ShortRsaSignaturesAreLeftPaddedLongOnesRefused)
{
    KeySession session;
    KeyRecord* key = LoadFixture(session, "rsa1024.pem");
    ASSERT_NE(key, nullptr);
    // About one signature in 256 begins with a zero byte; find one.
    Bytes data = ssh_test::SignedData();
    Bytes signature;
    // RSA signing is deterministic here, so the message has to change to get a new signature. The
    // attempt number goes into the first two bytes, and 5000 fits in 16 bits, so no message
    // repeats. The loop stops before data is changed again, which leaves data holding the very
    // message the found signature covers.
    for (int attempt = 0; attempt < 5000 && signature.empty(); ++attempt) {
        data[0] = static_cast<uint8_t>(attempt);
        data[1] = static_cast<uint8_t>(attempt >> 8);
        Bytes candidate = Sign(session, key, data);
        if (SignatureValue(candidate)[0] == 0)
            signature = candidate;
    }
    ASSERT_FALSE(signature.empty());
    Bytes value = SignatureValue(signature);
    ASSERT_EQ(value.size(), 128u);

    // Dropping a leading zero byte does not change the number, so the 127-byte value still
    // verifies once it is padded back to the modulus length.
    Bytes shorter(value.begin() + 1, value.end());
    EXPECT_EQ(Verify(session, key, SignatureBlob("ssh-rsa", shorter), data), 1);
    EXPECT_TRUE(session.host.Logged("ssh_rsa_verify: add padding: modlen 128 > len 127"));

    // An extra leading zero does not change the number either, yet the value is refused on its
    // length alone, with -1 and not 0.
    Bytes longer = {0};
    for (uint8_t byte : value)
        longer.push_back(byte);
    EXPECT_EQ(Verify(session, key, SignatureBlob("ssh-rsa", longer), data), -1);
    EXPECT_TRUE(session.host.Logged("ssh_rsa_verify: len 129 > modlen 128"));
}

TEST(SshKeySignTest, MalformedSignaturesAreRefused)
{
    Bytes data = ssh_test::SignedData();
    Bytes rsaSignature = Expected("rsa1024").Bytes("sig_sha1");
    Bytes dsaSignature = Expected("dsa1024").Bytes("sig");
    Bytes rsaValue = SignatureValue(rsaSignature);
    Bytes dsaValue = SignatureValue(dsaSignature);
    // Takes its argument by value, so the signatures shared by the other rows stay as they are.
    auto withByte = [](Bytes bytes) {
        bytes.push_back(0);
        return bytes;
    };
    // The rows break a signature at successive depths. The RSA value of all 0xFF bytes is not
    // below the modulus, so the RSA operation itself fails: the result is 0, but the state is set.
    // In the cut-short row the length field still promises 128 bytes with 127 left, so the buffer
    // read ends the session. A zero r is outside DSA's permitted range and counts as an ordinary
    // mismatch, leaving the state at 0.
    const struct {
        const char* title;
        const char* key;
        uint32_t flags;
        Bytes signature;
        int result;  // 2: the session ends
        int state;
        const char* message;
    } cases[] = {
        {"rsa named ssh-dss", "rsa1024", 0, SignatureBlob("ssh-dss", rsaValue), -1, SSH_ERR_CRYPTO,
         "ssh_rsa_verify: cannot handle type ssh-dss"},
        {"rsa with a byte after", "rsa1024", 0, withByte(rsaSignature), -1, SSH_ERR_CRYPTO,
         "ssh_rsa_verify: remaining bytes in signature 1"},
        {"rsa value all ones", "rsa1024", 0, SignatureBlob("ssh-rsa", Bytes(128, 0xFF)), 0, SSH_ERR_CRYPTO,
         "RSA_public_decrypt failed: "},
        {"rsa cut short", "rsa1024", 0, Bytes(rsaSignature.begin(), rsaSignature.end() - 1), 2, SSH_ERR_BUFFER,
         "buffer_get_string_ret: buffer_get failed"},
        {"dss named ssh-rsa", "dsa1024", 0, SignatureBlob("ssh-rsa", dsaValue), -1, SSH_ERR_CRYPTO,
         "ssh_dss_verify: cannot handle type ssh-rsa"},
        {"dss with a byte after", "dsa1024", 0, withByte(dsaSignature), -1, SSH_ERR_CRYPTO,
         "ssh_dss_verify: remaining bytes in signature 1"},
        {"dss value of 39 bytes", "dsa1024", 0, SignatureBlob("ssh-dss", Bytes(dsaValue.begin(), dsaValue.end() - 1)),
         2, SSH_ERR_CRYPTO, "bad sigbloblen 39 != SIGBLOB_LEN"},
        {"raw dss of 41 bytes", "dsa1024", SSH_BUG_DSS_RAWSIG, withByte(dsaValue), 2, SSH_ERR_CRYPTO,
         "bad sigbloblen 41 != SIGBLOB_LEN"},
        {"raw dss wrapped", "dsa1024", SSH_BUG_DSS_RAWSIG, dsaSignature, 2, SSH_ERR_CRYPTO,
         "bad sigbloblen 55 != SIGBLOB_LEN"},
        {"dss r of zero", "dsa1024", 0, SignatureBlob("ssh-dss", Bytes(40, 0)), 0, 0,
         "ssh_dss_verify: signature incorrect"},
    };
    for (const auto& c : cases) {
        KeySession session;
        session->compat_flags = c.flags;
        KeyRecord* key = session.FromExpectedBlob(c.key);
        ASSERT_NE(key, nullptr) << c.title;
        // A value no row expects. If the session ends where a return was expected, result keeps 99
        // and the comparison fails.
        int result = 99;
        // Runs the call and reports whether it ended the session instead of returning, so one such
        // row does not stop the rest of the table.
        bool abandoned = Abandoned([&] { result = Verify(session, key, c.signature, data); });
        if (c.result == 2)
            EXPECT_TRUE(abandoned) << c.title;
        else
            EXPECT_EQ(result, c.result) << c.title;
        EXPECT_EQ(session->state, c.state) << c.title;
        EXPECT_TRUE(session.LogContains(c.message)) << c.title;
    }
}

TEST(SshKeySignTest, RawDssSignatureVerifiesUnderItsFlagOnly)
{
    Bytes data = ssh_test::SignedData();
    KeySession session;
    KeyRecord* key = session.FromExpectedBlob("dsa1024");
    ASSERT_NE(key, nullptr);
    // Strips the name and length fields from the stored signature, leaving the 40 bytes of r and
    // s.
    Bytes value = SignatureValue(Expected("dsa1024").Bytes("sig"));
    // With this flag the verifier takes the whole signature as r and s.
    // MalformedSignaturesAreRefused shows the other side: under the same flag the wrapped 55-byte
    // form ends the session.
    session->compat_flags = SSH_BUG_DSS_RAWSIG;
    EXPECT_EQ(Verify(session, key, value, data), 1);
}

TEST(SshKeySignTest, KeysThatCannotSignOrVerify)
{
    Bytes data = ssh_test::SignedData();
    KeySession session;
    KeyRecord* rsaPublic = session.FromExpectedBlob("rsa1024");
    KeyRecord* dsaPublic = session.FromExpectedBlob("dsa1024");
    KeyRecord* unknown = session.Own(key_new(session.get(), KEY_UNSPEC));
    std::string text = ssh_test::Fixture("ssh1_plain.key");
    KeyRecord* rsa1 = session.Own(key_load_private_rsa1(session.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                                        static_cast<uint32_t>(text.size()), "", nullptr));
    ASSERT_TRUE(rsaPublic && dsaPublic && unknown && rsa1);
    uint8_t* signature = nullptr;
    uint32_t length = 0;
    // The calls run while the table is being initialised, in row order and on one session, so the
    // loop below only looks at stored results and at a log that already holds all the messages.
    // The direct ssh_rsa_ and ssh_dss_ calls get past key_sign and key_verify, which pick the
    // function by key type and would not pair a key with the wrong algorithm. The message data
    // stands in as the signature in the verify rows, since the key is refused whatever the
    // signature holds.
    const struct {
        const char* title;
        int result;
        const char* message;
    } cases[] = {
        {"sign unknown", key_sign(session.get(), unknown, &signature, &length, data.data(), data.size()),
         "key_sign: invalid key type 3"},
        {"sign rsa1", key_sign(session.get(), rsa1, &signature, &length, data.data(), data.size()),
         "key_sign: invalid key type 0"},
        {"verify rsa1", key_verify(session.get(), rsa1, data.data(), data.size(), data.data(), data.size()),
         "key_verify: invalid key type 0"},
        {"rsa sign with dsa", ssh_rsa_sign(session.get(), dsaPublic, &signature, &length, data.data(), data.size()),
         "ssh_rsa_sign: no RSA key"},
        {"dss sign with rsa", ssh_dss_sign(session.get(), rsaPublic, &signature, &length, data.data(), data.size()),
         "ssh_dss_sign: no DSA key"},
        {"rsa verify with dsa", ssh_rsa_verify(session.get(), dsaPublic, data.data(), 4, data.data(), data.size()),
         "ssh_rsa_verify: no RSA key"},
        {"dss verify with rsa", ssh_dss_verify(session.get(), rsaPublic, data.data(), 4, data.data(), data.size()),
         "ssh_dss_verify: no DSA key"},
        {"rsa sign without private part",
         key_sign(session.get(), rsaPublic, &signature, &length, data.data(), data.size()),
         "ssh_rsa_sign: RSA_sign failed: "},
        {"dss sign without private part",
         key_sign(session.get(), dsaPublic, &signature, &length, data.data(), data.size()), "ssh_dss_sign: sign failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, -1) << c.title;
        EXPECT_TRUE(session.LogContains(c.message)) << c.title;
    }
    // An empty signature is refused without a message, so the line count is taken first and must
    // be unchanged after the call.
    size_t lines = session.host.lines.size();
    EXPECT_EQ(key_verify(session.get(), rsaPublic, data.data(), 0, data.data(), data.size()), -1);
    EXPECT_EQ(session.host.lines.size(), lines);
}

// An RSA signature made by plain arithmetic (block^d mod n) of a PKCS #1
// type 1 block around the payload, so that the payload may be anything.
Bytes RawRsaSignature(const KeyRecord* key, const Bytes& payload)
{
    BignumPtr n(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_N));
    // The private exponent is needed, so the key must come from a private key file and not from a
    // public blob.
    BignumPtr d(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_D));
    size_t size = static_cast<size_t>(BN_num_bytes(n.get()));
    // Starts as all padding and is then overwritten to give 00 01, a run of FF, 00, payload. With
    // a 128-byte modulus and a 35-byte payload, the FF bytes fill positions 2 to 91, the separator
    // is at 92 and the payload starts at 93.
    Bytes block(size, 0xFF);
    // The leading zero byte keeps the block, read as a number, below the modulus, as the
    // exponentiation requires.
    block[0] = 0x00;
    block[1] = 0x01;
    block[size - payload.size() - 1] = 0x00;
    for (size_t i = 0; i < payload.size(); ++i)
        block[size - payload.size() + i] = payload[i];
    BignumPtr message(BN_bin2bn(block.data(), static_cast<int>(size), nullptr));
    BignumPtr signature(BN_new());
    BnCtxPtr context(BN_CTX_new());
    BN_mod_exp(signature.get(), message.get(), d.get(), n.get(), context.get());
    Bytes value(size);
    // Pads on the left to the full modulus length, so a result with leading zero bytes still gives
    // a value of the expected size.
    BN_bn2binpad(signature.get(), value.data(), static_cast<int>(size));
    return SignatureBlob("ssh-rsa", value);
}

TEST(SshKeySignTest, DigestInfoMustBeExactlySha1s)
{
    Bytes data = ssh_test::SignedData();
    Bytes digest(20);
    SHA1(data.data(), data.size(), digest.data());
    const Bytes sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    // RIPEMD-160's DigestInfo has the same length as SHA-1's.
    const Bytes ripemdPrefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
    Bytes otherDigest = digest;
    // Changes one bit in the last byte, so a comparison that stopped short of the full 20 bytes
    // would be caught.
    otherDigest[19] ^= 1;
    auto join = [](const Bytes& first, const Bytes& second) {
        Bytes joined = first;
        for (uint8_t byte : second)
            joined.push_back(byte);
        return joined;
    };
    // The expected total is 15 + 20 = 35 bytes. The wrong identifier and the wrong digest both
    // have that length, so they pass the length check and reach the later comparisons. The extra
    // byte gives 36 and the bare digest 20, and both stop at the length.
    const struct {
        const char* title;
        Bytes payload;
        int result;
        const char* message;
    } cases[] = {
        {"the right DigestInfo", join(sha1Prefix, digest), 1, "ssh_rsa_verify: signature correct"},
        {"another digest's identifier", join(ripemdPrefix, digest), 0, "oid mismatch"},
        {"another digest value", join(sha1Prefix, otherDigest), 0, "hash mismatch"},
        {"a byte too many", join(join(sha1Prefix, digest), {0}), 0, "bad decrypted len: 36 != 20 + 15"},
        {"the bare digest", digest, 0, "bad decrypted len: 20 != 20 + 15"},
    };
    for (const auto& c : cases) {
        KeySession session;
        // Loaded from the private key file because RawRsaSignature needs d. Verify then uses the
        // same key.
        KeyRecord* key = LoadFixture(session, "rsa1024.pem");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(Verify(session, key, RawRsaSignature(key, c.payload), data), c.result) << c.title;
        EXPECT_TRUE(session.host.Logged(c.message)) << c.title;
    }
}

TEST(SshKeySignTest, DigestInfoCheckNeedsAKnownDigestOfItsLength)
{
    KeySession session;
    KeyRecord* key = session.FromExpectedBlob("rsa1024");
    // check_rsa_digestinfo works below the blob format, so it gets the RSA value without the name
    // and length fields.
    Bytes signature = SignatureValue(Expected("rsa1024").Bytes("sig_sha1"));
    uint8_t digest[20] = {};
    size_t lines = session.host.lines.size();
    // A digest type the check does not handle gives 0 without logging, hence the line count on the
    // next line.
    EXPECT_EQ(check_rsa_digestinfo(session.get(), NID_sha256, digest, 20, signature.data(), signature.size(), key), 0);
    EXPECT_EQ(session.host.lines.size(), lines);
    // SHA-1 needs 20 bytes, so 16 is refused on the digest length before the signature matters.
    EXPECT_EQ(check_rsa_digestinfo(session.get(), NID_sha1, digest, 16, signature.data(), signature.size(), key), 0);
    EXPECT_TRUE(session.host.Logged("bad hashlen"));
    // Here 16 is the right length for MD5, so the check moves on and stops at the empty signature.
    EXPECT_EQ(check_rsa_digestinfo(session.get(), NID_md5, digest, 16, signature.data(), 0, key), 0);
    EXPECT_TRUE(session.host.Logged("bad siglen"));
    // Type and lengths are now all valid, so the signature is decrypted and only the final digest
    // comparison fails. All four calls return 0, and the log is what separates them.
    EXPECT_EQ(check_rsa_digestinfo(session.get(), NID_sha1, digest, 20, signature.data(), signature.size(), key), 0);
    EXPECT_TRUE(session.host.Logged("hash mismatch"));
}

}  // namespace
