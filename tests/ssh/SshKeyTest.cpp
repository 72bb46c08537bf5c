// Keys of the SSH client: public key blobs, comparison, copies, type names
// and fingerprints, against values that python3-cryptography computed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/core_names.h>

#include "SshKeyFixtures.h"
#include "ssh/keys/SshKeyLoad.h"
#include "ssh/keys/SshKeySign.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::Bytes;
using ssh_test::Expected;
using ssh_test::KeySession;

// Takes the first vector by value, so appending never changes the caller's bytes: Join(rsa, {0})
// leaves rsa as it was.
Bytes Join(Bytes first, const Bytes& second)
{
    for (uint8_t byte : second)
        first.push_back(byte);
    return first;
}

Bytes StringField(const std::string& text)
{
    // An SSH string is a four-byte big-endian length and then the bytes. Just the lowest length
    // byte is filled in, so the text has to stay under 256 characters; "ssh-rsa" becomes 0 0 0 7
    // and seven letters.
    return Join({0, 0, 0, static_cast<uint8_t>(text.size())}, Bytes(text.begin(), text.end()));
}

// Returns null when the loader refuses the file, so callers assert on the result before they use
// it. The key goes through the session's Own and must not be freed by the test as well.
KeyRecord* LoadFixture(KeySession& session, const std::string& file, const std::string& passphrase = "")
{
    std::string text = ssh_test::Fixture(file);
    return session.Own(key_load_user_private(session.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<uint32_t>(text.size()), passphrase.c_str(), nullptr));
}

// Decodes each blob and encodes it again, so that a lost or added byte in either direction shows
// up as a difference.
TEST(SshKeyTest, PublicBlobsDecodeAndEncodeUnchanged)
{
    // The sizes 768 and 767 sit on both sides of a sign rule. SSH writes a big number as signed,
    // so a 768-bit modulus, whose top bit is set, takes 96 bytes plus a leading zero, 97 in all. A
    // 767-bit one has that bit clear and takes 96 bytes without the zero.
    const struct {
        const char* key;
        int type;
        const char* kind;
        const char* algorithm;
    } cases[] = {
        {"rsa1024", KEY_RSA, "RSA", "ssh-rsa"},
        {"rsa768", KEY_RSA, "RSA", "ssh-rsa"},
        {"rsa767", KEY_RSA, "RSA", "ssh-rsa"},
        {"dsa1024", KEY_DSA, "DSA", "ssh-dss"},
    };
    for (const auto& c : cases) {
        KeySession session;
        Bytes blob = Expected(c.key).Bytes("blob");
        // Stops here when the expected value is missing, before an empty blob can be taken for a
        // decoding fault.
        ASSERT_FALSE(blob.empty()) << c.key;
        KeyRecord* key = session.FromBlob(blob);
        ASSERT_NE(key, nullptr) << c.key;
        EXPECT_EQ(key->type, c.type) << c.key;
        EXPECT_STREQ(key_kind_name(key), c.kind) << c.key;
        EXPECT_STREQ(key_algorithm_name(key), c.algorithm) << c.key;
        EXPECT_EQ(std::to_string(key_size_bits(key)), Expected(c.key).Text("bits")) << c.key;
        EXPECT_EQ(session.Blob(key), blob) << c.key;
        // With no place for the blob, key_to_blob still reports its size, both as the result and
        // through the length pointer. The two must agree with the real blob.
        uint32_t length = 0;
        EXPECT_EQ(key_to_blob(session.get(), key, nullptr, &length), blob.size()) << c.key;
        EXPECT_EQ(length, blob.size()) << c.key;
        EXPECT_EQ(session->state, 0) << c.key;
    }
}

TEST(SshKeyTest, FingerprintsMatchPython)
{
    // The lengths follow from the digest size. MD5 has 16 bytes: as hex, 16 pairs and 15 colons
    // make 47 characters, and as bubble babble 3 * 16 + 5 makes 53. SHA-1 has 20 bytes, which
    // gives 59 and 65.
    const struct {
        const char* field;
        int digest;
        int form;
        size_t length;
    } forms[] = {
        {"md5_hex", KEY_FP_MD5, KEY_FP_HEX, 47},
        {"sha1_hex", KEY_FP_SHA1, KEY_FP_HEX, 59},
        {"md5_babble", KEY_FP_MD5, KEY_FP_BUBBLEBABBLE, 53},
        {"sha1_babble", KEY_FP_SHA1, KEY_FP_BUBBLEBABBLE, 65},
    };
    for (const char* name : {"rsa1024", "rsa768", "dsa1024"}) {
        KeySession session;
        KeyRecord* key = session.FromExpectedBlob(name);
        ASSERT_NE(key, nullptr) << name;
        for (const auto& form : forms) {
            std::string fingerprint = session.Fingerprint(key, form.digest, form.form);
            EXPECT_EQ(fingerprint, Expected(name).Text(form.field)) << name << " " << form.field;
            EXPECT_EQ(fingerprint.size(), form.length) << name << " " << form.field;
        }
    }
}

// This key type cannot be encoded as a blob, so its fingerprint has to come from the key's numbers
// directly. The test checks the fingerprints first and then that the blob really is refused.
TEST(SshKeyTest, ProtocolOneFingerprintHashesModulusThenExponent)
{
    KeySession session;
    KeyRecord* key = LoadFixture(session, "ssh1_plain.key");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->type, KEY_RSA1);
    for (const char* field : {"md5_hex", "sha1_hex", "md5_babble", "sha1_babble"}) {
        // The field name selects both arguments: "sha1_babble" does not start with "md5" and
        // contains "babble", so it asks for SHA-1 in bubble babble form.
        int digest = strncmp(field, "md5", 3) == 0 ? KEY_FP_MD5 : KEY_FP_SHA1;
        int form = strstr(field, "babble") != nullptr ? KEY_FP_BUBBLEBABBLE : KEY_FP_HEX;
        EXPECT_EQ(session.Fingerprint(key, digest, form), Expected("ssh1").Text(field)) << field;
    }
    // A protocol 1 key has no SSH2 blob.
    EXPECT_TRUE(session.Blob(key).empty());
    // The message prints the type as a number; KEY_RSA1 is 0.
    EXPECT_TRUE(session.host.Logged("key_to_blob: unsupported key type 0"));
}

// The input bytes are encoded as they stand, without a digest in front. Ten bytes give 3 * 10 + 5
// = 35 characters and the nine of "Pineapple" give 3 * 9 + 2 = 29. No input at all still gives one
// five-letter group.
TEST(SshKeyTest, BubbleBabbleOfThePublishedVectors)
{
    const struct {
        const char* input;
        const char* words;
    } cases[] = {
        {"", "xexax"},
        {"1234567890", "xesef-disof-gytuf-katof-movif-baxux"},
        {"Pineapple", "xigak-nyryk-humil-bosek-sonax"},
    };
    for (const auto& c : cases) {
        KeySession session;
        char* words =
            key_fingerprint_words(session.get(), reinterpret_cast<const uint8_t*>(c.input), strlen(c.input));
        EXPECT_STREQ(words, c.words) << c.input;
        // The text belongs to the caller and goes back through xfree with the same session that
        // made it.
        xfree(session.get(), words);
    }
}

TEST(SshKeyTest, FingerprintTextLengthsFollowTheDigestLength)
{
    KeySession session;
    uint8_t digest[21];
    // Runs from 0xF7 down to 0x1B at index 20 without wrapping, so the bytes all differ. The first
    // one makes every non-empty hex text start with a lower-case f.
    for (uint32_t i = 0; i < sizeof digest; ++i)
        digest[i] = static_cast<uint8_t>(0xF7 - 11 * i);
    for (uint32_t length : {0u, 1u, 2u, 15u, 16u, 20u, 21u}) {
        char* hex = key_fingerprint_hex(session.get(), digest, length);
        // Zero needs its own case, because 0 * 3 - 1 in unsigned arithmetic would be 4294967295
        // instead of an empty text.
        EXPECT_EQ(strlen(hex), length == 0 ? 0 : length * 3 - 1) << length;
        if (length > 0) {
            EXPECT_EQ(hex[0], 'f') << length;
            EXPECT_NE(hex[strlen(hex) - 1], ':') << length;
        }
        xfree(session.get(), hex);
        char* words = key_fingerprint_words(session.get(), digest, length);
        // An even length ends in an extra group that carries no digest byte, while an odd length
        // puts its last byte into the closing group. So 20 bytes give 3 * 20 + 5 = 65 characters
        // and 21 bytes give 3 * 21 + 2 = 65 as well.
        size_t expected = length % 2 == 0 ? 3 * length + 5 : 3 * length + 2;
        EXPECT_EQ(strlen(words), expected) << length;
        EXPECT_EQ(words[0], 'x') << length;
        EXPECT_EQ(words[strlen(words) - 1], 'x') << length;
        xfree(session.get(), words);
    }
}

// A refusal has three shapes here, and callers have to tell them apart: no key and an error code,
// a key of type KEY_UNSPEC with no error for an unknown name, and a usable RSA key together with
// an error when a byte is left over.
TEST(SshKeyTest, MalformedBlobsAreRefused)
{
    Bytes rsa = Expected("rsa1024").Bytes("blob");
    Bytes dsa = Expected("dsa1024").Bytes("blob");
    // The cuts hit the last number of each blob, n for RSA and y for DSA, so the earlier fields
    // still read well. In the negative exponent the single byte 0x80 has its top bit set, which
    // marks a number below zero. The last row claims nine bytes for the name and supplies three.
    const struct {
        const char* title;
        Bytes blob;
        int expectedType;  // -1: no key
        int state;
        const char* message;
    } cases[] = {
        {"unknown algorithm", StringField("ssh-ed25519"), KEY_UNSPEC, 0,
         "key_type_from_name: unknown key type 'ssh-ed25519'"},
        {"protocol 1 name", StringField("rsa1"), -1, SSH_ERR_CRYPTO, "key_from_blob: cannot handle type rsa1"},
        {"rsa cut in n", Bytes(rsa.begin(), rsa.end() - 1), -1, SSH_ERR_BUFFER, "key_from_blob: can't read rsa key"},
        {"dsa cut in y", Bytes(dsa.begin(), dsa.end() - 20), -1, SSH_ERR_BUFFER, "key_from_blob: can't read dsa key"},
        {"negative exponent", Join(StringField("ssh-rsa"), {0, 0, 0, 1, 0x80, 0, 0, 0, 1, 5}), -1, SSH_ERR_BUFFER,
         "buffer_get_bignum2_ret: negative numbers not supported"},
        {"byte after the key", Join(rsa, {0}), KEY_RSA, SSH_ERR_CRYPTO,
         "key_from_blob: remaining bytes in key blob 1"},
        {"name too long", {0, 0, 0, 9, 's', 's', 'h'}, -1, SSH_ERR_BUFFER, "key_from_blob: can't read key type"},
    };
    for (const auto& c : cases) {
        KeySession session;
        KeyRecord* key = session.FromBlob(c.blob);
        // The type is read just when a key is due; the null check comes first in the same
        // condition, so a missing key fails the test without being dereferenced.
        if (c.expectedType < 0)
            EXPECT_EQ(key, nullptr) << c.title;
        else
            ASSERT_TRUE(key != nullptr && key->type == c.expectedType) << c.title;
        EXPECT_EQ(session->state, c.state) << c.title;
        // Several rows share one error code, so the message is what shows that the intended check
        // refused the blob.
        EXPECT_TRUE(session.host.Logged(c.message)) << c.title;
    }
}

// Unlike a number cut short, which makes key_from_blob return null, a missing length field leaves
// the call through fatal. Code that decodes blobs from the peer has to be ready for both.
TEST(SshKeyTest, BlobCutBeforeALengthFieldEndsTheSession)
{
    // The second cut keeps 18 bytes: 4 + 7 for the name "ssh-rsa" and 4 + 3 for the exponent.
    Bytes rsa = Expected("rsa1024").Bytes("blob");
    // Cut inside the name's length, and right after e, where n's length is due.
    for (Bytes blob : {Bytes{0, 0, 7}, Bytes(rsa.begin(), rsa.begin() + 11 + 7)}) {
        KeySession session;
        EXPECT_TRUE(Abandoned([&] { session.FromBlob(blob); })) << blob.size();
        EXPECT_EQ(session->state, SSH_ERR_BUFFER) << blob.size();
    }
}

// Ordinary inequality is an answer, 0, and leaves the session untouched. Comparing two keys of a
// type that has no comparison is misuse and ends the session.
TEST(SshKeyTest, EqualityComparesTypeAndPublicParts)
{
    KeySession session;
    KeyRecord* rsa = session.FromExpectedBlob("rsa1024");
    KeyRecord* rsaAgain = session.FromExpectedBlob("rsa1024");
    KeyRecord* rsaSmall = session.FromExpectedBlob("rsa768");
    KeyRecord* dsa = session.FromExpectedBlob("dsa1024");
    // The files hold the private halves of the same two keys whose public blobs were decoded
    // above, so equality has to ignore the private parts.
    KeyRecord* rsaPrivate = LoadFixture(session, "rsa1024.pem");
    KeyRecord* dsaPrivate = LoadFixture(session, "dsa1024.ppk");
    ASSERT_TRUE(rsa && rsaAgain && rsaSmall && dsa && rsaPrivate && dsaPrivate);

    // Builds a protocol 1 key from the very same n and e as the RSA key. Type is then the one
    // thing that separates them, and the comparison below must still give 0.
    BIGNUM* n = key_get_bignum(rsa, OSSL_PKEY_PARAM_RSA_N);
    BIGNUM* e = key_get_bignum(rsa, OSSL_PKEY_PARAM_RSA_E);
    KeyRsaNumbers numbers = {};
    numbers.n = n;
    numbers.e = e;
    KeyRecord* rsa1 = session.Own(key_new_rsa(session.get(), KEY_RSA1, &numbers));
    // The numbers stay with the caller after key_new_rsa. They are freed before the assertion, so
    // a failure there does not leak them.
    BN_free(n);
    BN_free(e);
    ASSERT_NE(rsa1, nullptr);

    EXPECT_EQ(key_equal(session.get(), rsa, rsaAgain), 1);
    EXPECT_EQ(key_equal(session.get(), rsa, rsaPrivate), 1);
    EXPECT_EQ(key_equal(session.get(), dsa, dsaPrivate), 1);
    EXPECT_EQ(key_equal(session.get(), rsa, rsaSmall), 0);
    EXPECT_EQ(key_equal(session.get(), rsa, dsa), 0);
    EXPECT_EQ(key_equal(session.get(), rsa, rsa1), 0);
    EXPECT_EQ(key_equal(session.get(), rsa, nullptr), 0);
    // Checked before the misuse below, which does set an error code.
    EXPECT_EQ(session->state, 0);

    KeyRecord* unknown = session.Own(key_new(session.get(), KEY_UNSPEC));
    KeyRecord* unknownAgain = session.Own(key_new(session.get(), KEY_UNSPEC));
    // Both keys have the same type, so the comparison gets past the type test and finds nothing it
    // can compare. KEY_UNSPEC prints as 3.
    EXPECT_TRUE(Abandoned([&] { key_equal(session.get(), unknown, unknownAgain); }));
    EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
    EXPECT_TRUE(session.host.Logged("key_equal: bad key type 3"));
}

// Equality cannot show whether a copy has private parts, since it looks at the public ones.
// Signing can: the full copy signs, and the public copy verifies that signature but fails to sign.
TEST(SshKeyTest, CopiesCarryThePrivatePartsOnlyWhenAsked)
{
    ssh_test::Bytes data = ssh_test::SignedData();
    for (const char* file : {"rsa1024.pem", "dsa1024.pem"}) {
        // A new session for each file, because the refused signature at the end leaves an error
        // code behind.
        KeySession session;
        KeyRecord* original = LoadFixture(session, file);
        ASSERT_NE(original, nullptr) << file;
        KeyRecord* withPrivate = session.Own(key_copy(session.get(), original, 1));
        KeyRecord* publicOnly = session.Own(key_copy(session.get(), original, 0));
        ASSERT_TRUE(withPrivate != nullptr && publicOnly != nullptr) << file;
        EXPECT_EQ(withPrivate->type, original->type) << file;
        EXPECT_EQ(key_equal(session.get(), withPrivate, original), 1) << file;
        EXPECT_EQ(key_equal(session.get(), publicOnly, original), 1) << file;
        // The copy has its own OpenSSL key object rather than the original's pointer, so the two
        // keys can be released separately.
        EXPECT_NE(withPrivate->pkey, original->pkey) << file;

        uint8_t* signature = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(key_sign(session.get(), withPrivate, &signature, &length, data.data(), data.size()), 0) << file;
        EXPECT_EQ(key_verify(session.get(), publicOnly, signature, length, data.data(), data.size()), 1) << file;
        // key_sign allocates the signature, and the caller gives it back.
        xfree(session.get(), signature);
        EXPECT_EQ(session->state, 0) << file;
        // The public copy has nothing to sign with.
        EXPECT_EQ(key_sign(session.get(), publicOnly, &signature, &length, data.data(), data.size()), -1) << file;
        EXPECT_EQ(session->state, SSH_ERR_CRYPTO) << file;
    }
}

// Neither a null key nor an unknown type ends the session by an exception: both calls return null,
// which the caller has to check.
TEST(SshKeyTest, CopyRefusesWhatItCannotCopy)
{
    KeySession session;
    EXPECT_EQ(key_copy(session.get(), nullptr, 1), nullptr);
    EXPECT_TRUE(session.host.Logged("key_copy: pKey == NULL"));
    KeyRecord* unknown = session.Own(key_new(session.get(), KEY_UNSPEC));
    EXPECT_EQ(key_copy(session.get(), unknown, 0), nullptr);
    EXPECT_TRUE(session.host.Logged("key_copy: unsupported key type 3"));
    EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
}

TEST(SshKeyTest, TypeNamesAreExact)
{
    // Short and full names lead to the same type, but matching is exact: upper case, a trailing
    // space and the near miss "ssh-dsa" all end as KEY_UNSPEC.
    const struct {
        const char* name;
        int type;
    } cases[] = {
        {"rsa1", KEY_RSA1}, {"rsa", KEY_RSA},   {"ssh-rsa", KEY_RSA}, {"dsa", KEY_DSA},      {"ssh-dss", KEY_DSA},
        {"RSA", KEY_UNSPEC}, {"ssh-rsa ", KEY_UNSPEC}, {"", KEY_UNSPEC}, {"ssh-dsa", KEY_UNSPEC},
    };
    for (const auto& c : cases) {
        KeySession session;
        EXPECT_EQ(key_type_from_name(session.get(), c.name), c.type) << "'" << c.name << "'";
        // Compares two truths, so it works both ways: an unknown name must be logged, and a known
        // name must not be.
        EXPECT_EQ(session.host.Logged(std::string("key_type_from_name: unknown key type '") + c.name + "'"),
                  c.type == KEY_UNSPEC)
            << "'" << c.name << "'";
    }
    KeySession session;
    KeyRecord* unknown = session.Own(key_new(session.get(), KEY_UNSPEC));
    EXPECT_STREQ(key_kind_name(unknown), "unknown");
    EXPECT_STREQ(key_algorithm_name(unknown), "ssh-unknown");
}

TEST(SshKeyTest, MisuseEndsTheSessionWithItsCode)
{
    // The key lives in its own session and outlasts the loop. Each case runs in a fresh one, so
    // the state checked is the one that case set.
    KeySession probe;
    KeyRecord* rsa = probe.FromExpectedBlob("rsa1024");
    ASSERT_NE(rsa, nullptr);
    const struct {
        const char* title;
        // A plain function pointer, so the lambdas below cannot capture anything and get the
        // session and key as arguments.
        void (*call)(SSHVars*, KeyRecord*);
        int code;
        const char* message;
    } cases[] = {
        {"key_new of type 4", [](SSHVars* ctx, KeyRecord*) { key_new(ctx, 4); }, SSH_ERR_MEMORY,
         "key_new: bad key type 4"},
        {"key_free of null", [](SSHVars* ctx, KeyRecord*) { key_free(ctx, nullptr); }, SSH_ERR_MEMORY,
         "key_free: key is NULL"},
        {"digest type 2", [](SSHVars* ctx, KeyRecord* key) { key_fingerprint(ctx, key, 2, KEY_FP_HEX); },
         SSH_ERR_CRYPTO, "key_fingerprint_raw: bad digest type 2"},
        {"representation 2", [](SSHVars* ctx, KeyRecord* key) { key_fingerprint(ctx, key, KEY_FP_MD5, 2); },
         SSH_ERR_CRYPTO, "key_fingerprint_ex: bad digest representation 2"},
        {"fingerprint of an unknown key",
         [](SSHVars* ctx, KeyRecord*) {
             // The owner releases the key while the exception from key_fingerprint unwinds the
             // lambda. A bare pointer would leak here, since the lines after the call are not
             // reached.
             KeyOwner unknown(ctx, key_new(ctx, KEY_UNSPEC));
             key_fingerprint(ctx, unknown.get(), KEY_FP_MD5, KEY_FP_HEX);
         },
         SSH_ERR_CRYPTO, "key_fingerprint_raw: blob is null"},
    };
    for (const auto& c : cases) {
        KeySession session;
        EXPECT_TRUE(Abandoned([&] { c.call(session.get(), rsa); })) << c.title;
        EXPECT_EQ(session->state, c.code) << c.title;
        EXPECT_TRUE(session.host.Logged(c.message)) << c.title;
    }
    // A null key is milder here than in key_free: the call returns 0 and logs, and the session
    // goes on.
    EXPECT_EQ(key_to_blob(probe.get(), nullptr, nullptr, nullptr), 0u);
    EXPECT_TRUE(probe.host.Logged("key_to_blob: key == NULL"));
}

// The sanitizer build sees a key that is freed twice or not at all.
TEST(SshKeyTest, ContextReleasesItsUserKeyAndIdentitiesOnce)
{
    // The keys are not handed to Own, so their release is left to the context when the session is
    // destroyed at the end of the test.
    ssh_test::TestSession session;
    std::string text = ssh_test::Fixture("rsa1024.pem");
    KeyRecord* key = key_load_user_private(session.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                           static_cast<uint32_t>(text.size()), "", nullptr);
    ASSERT_NE(key, nullptr);
    session->user_key = key;
    // The same pointer now sits in two places, so the release must notice the match and free the
    // key once.
    session->options.identity_keys[0] = key;
    // A copy is a separate key and needs a release of its own. It is stored before the assertion,
    // so the context holds both keys even if that fails.
    session->options.identity_keys[1] = key_copy(session.get(), key, 0);
    session->options.num_identity_files = 2;
    ASSERT_NE(session->options.identity_keys[1], nullptr);
}

TEST(SshKeyTest, NothingTrackedIsLeftBehind)
{
    KeySession session;
    // Counted after the session is set up, so its own blocks are part of the baseline.
    int before = session.TrackedBlocks();
    Bytes data = ssh_test::SignedData();
    // Repeating the work lets a leak in each round add up instead of passing as a one-time
    // allocation.
    for (int round = 0; round < 3; ++round) {
        // Both owners end with the round, before the final count is taken.
        KeyOwner key(session.get(), nullptr);
        std::string text = ssh_test::Fixture("dsa1024.pem");
        key.reset(key_load_user_private(session.get(), reinterpret_cast<const uint8_t*>(text.data()),
                                        static_cast<uint32_t>(text.size()), "", nullptr));
        ASSERT_NE(key.get(), nullptr);
        Bytes blob = session.Blob(key.get());
        KeyOwner decoded(session.get(), key_from_blob(session.get(), blob.data(), blob.size()));
        session.Fingerprint(decoded.get(), KEY_FP_SHA1, KEY_FP_BUBBLEBABBLE);
        uint8_t* signature = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(key_sign(session.get(), key.get(), &signature, &length, data.data(), data.size()), 0);
        EXPECT_EQ(key_verify(session.get(), decoded.get(), signature, length, data.data(), data.size()), 1);
        // The signature has no owner object, so it is freed by hand.
        xfree(session.get(), signature);
    }
    EXPECT_EQ(session.TrackedBlocks(), before);
}

}  // namespace
