// Known answers of the key exchange's arithmetic, made by
// tests/tools/ssh_kex_vectors.py from the published definitions: the fixed
// groups, Diffie-Hellman secrets, both exchange hashes and the key
// derivation; and the Diffie-Hellman checks and bounds.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "SshKexTestSupport.h"
#include "SshVectorFile.h"
#include "ssh/kex/SshKexDh.h"
#include "ssh/kex/SshKexGex.h"

namespace {

using namespace ssh_test;
using namespace ssh_test::kex;

std::vector<VectorCase> Cases(const std::string& kind)
{
    static const std::vector<VectorCase> all = ReadVectorFile("kex_vectors.txt");
    std::vector<VectorCase> matching;
    for (const VectorCase& entry : all)
        if (entry.Text("kind") == kind)
            matching.push_back(entry);
    return matching;
}

const char* VersionText(const VectorCase& c, const char* name)
{
    static std::string texts[2];
    std::string& text = texts[std::string(name) == "v_c" ? 0 : 1];
    text = c.Text(name);
    return text.c_str();
}

std::string HexOf(const uint8_t* bytes, uint32_t length)
{
    return Hex(bytes, length);
}

TEST(KexVectorTest, FixedGroupsAreThePublishedPrimes)
{
    std::vector<VectorCase> groups = Cases("group");
    ASSERT_EQ(groups.size(), 2u);
    for (const VectorCase& group : groups) {
        bool first = group.Text("group") == "1";
        BignumPtr ours = BnFromHex(first ? kDhGroup1Prime : kDhGroup14Prime);
        EXPECT_EQ(BnToHex(ours.get()), group.Text("p")) << group.Title("case");
        // OpenSSL carries the same two primes.
        BignumPtr openssl(first ? BN_get_rfc2409_prime_1024(nullptr) : BN_get_rfc3526_prime_2048(nullptr));
        EXPECT_EQ(BN_cmp(ours.get(), openssl.get()), 0) << group.Title("case");
    }
    TestSession session;
    DhGroupPtr one = dh_group1_create(session.get());
    DhGroupPtr fourteen = dh_group14_create(session.get());
    EXPECT_EQ(BN_num_bits(one->p), 1024);
    EXPECT_EQ(BN_num_bits(fourteen->p), 2048);
    EXPECT_TRUE(BN_is_word(one->g, 2));
    EXPECT_TRUE(BN_is_word(fourteen->g, 2));
}

TEST(KexVectorTest, SharedSecretIsThePeersValueToOurPrivatePower)
{
    std::vector<VectorCase> cases = Cases("dh_secret");
    ASSERT_EQ(cases.size(), 2u);
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.Title("case"));
        TestSession session;
        DhGroupPtr dh = c.Text("group") == "1" ? dh_group1_create(session.get()) : dh_group14_create(session.get());
        dh->priv_key = BnFromHex(c.Text("x")).release();
        BignumPtr f = BnFromHex(c.Text("f"));
        BignumPtr secret(dh_compute_secret(session.get(), dh.get(), f.get(), "test"));
        EXPECT_EQ(BnToHex(secret.get()), c.Text("k"));
        // The same power of the generator is our public value.
        BignumPtr e(dh_compute_secret(session.get(), dh.get(), dh->g, "test"));
        EXPECT_EQ(BnToHex(e.get()), c.Text("e"));
    }
}

TEST(KexVectorTest, FixedGroupExchangeHash)
{
    std::vector<VectorCase> cases = Cases("dh_hash");
    ASSERT_EQ(cases.size(), 2u);
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.Title("case"));
        TestSession session;
        Bytes ic = c.Bytes("i_c"), is = c.Bytes("i_s"), ks = c.Bytes("k_s");
        BignumPtr e = BnFromHex(c.Text("e")), f = BnFromHex(c.Text("f")), k = BnFromHex(c.Text("k"));
        uint8_t hash[kSshKexHashMax];
        uint32_t length = 0;
        kexdh_exchange_hash(session.get(), VersionText(c, "v_c"), VersionText(c, "v_s"), ic.data(),
                            static_cast<uint32_t>(ic.size()), is.data(), static_cast<uint32_t>(is.size()), ks.data(),
                            static_cast<uint32_t>(ks.size()), e.get(), f.get(), k.get(), hash, &length);
        EXPECT_EQ(HexOf(hash, length), c.Text("h"));
    }
}

TEST(KexVectorTest, GroupExchangeHashWithBothDigestsAndTheOldRequest)
{
    std::vector<VectorCase> cases = Cases("gex_hash");
    ASSERT_EQ(cases.size(), 3u);
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.Title("case"));
        TestSession session;
        Bytes ic = c.Bytes("i_c"), is = c.Bytes("i_s"), ks = c.Bytes("k_s");
        BignumPtr p = BnFromHex(c.Text("p")), g = BnFromHex(c.Text("g"));
        BignumPtr e = BnFromHex(c.Text("e")), f = BnFromHex(c.Text("f")), k = BnFromHex(c.Text("k"));
        const EVP_MD* digest = c.Text("digest") == "sha256" ? EVP_sha256() : EVP_sha1();
        uint8_t hash[kSshKexHashMax];
        uint32_t length = 0;
        kexgex_exchange_hash(session.get(), digest, VersionText(c, "v_c"), VersionText(c, "v_s"), ic.data(),
                             static_cast<uint32_t>(ic.size()), is.data(), static_cast<uint32_t>(is.size()), ks.data(),
                             static_cast<uint32_t>(ks.size()), std::stoi(c.Text("min")), std::stoi(c.Text("wanted")),
                             std::stoi(c.Text("max")), p.get(), g.get(), e.get(), f.get(), k.get(), hash, &length);
        EXPECT_EQ(HexOf(hash, length), c.Text("h"));
    }
}

// A key-exchange state with just what the derivation reads.
struct DerivationState {
    explicit DerivationState(const VectorCase& c)
        : sessionId(c.Bytes("session_id")), hash(c.Bytes("h")), shared(BnFromHex(c.Text("k")))
    {
        kex.evp_md = c.Text("digest") == "sha256" ? EVP_sha256() : EVP_sha1();
        kex.session_id = sessionId.data();
        kex.session_id_len = static_cast<uint32_t>(sessionId.size());
        kex.we_need = static_cast<uint32_t>(std::stoul(c.Text("need")));
    }
    Bytes sessionId;
    Bytes hash;
    BignumPtr shared;
    KexState kex{};
};

TEST(KexVectorTest, EachDerivedKeyMatches)
{
    std::vector<VectorCase> cases = Cases("derive");
    ASSERT_EQ(cases.size(), 6u);
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.Title("case"));
        TestSession session;
        if (c.Text("no_k") == "1")
            session->compat_flags = SSH_BUG_KDF_NO_K;
        DerivationState state(c);
        for (char letter = 'A'; letter <= 'F'; ++letter) {
            Bytes key(state.kex.we_need);
            kex_derive_one_key(session.get(), &state.kex, state.hash.data(), static_cast<uint32_t>(state.hash.size()),
                               state.shared.get(), letter, key.data(), static_cast<uint32_t>(key.size()));
            EXPECT_EQ(Hex(key.data(), key.size()), c.Text(std::string(1, letter))) << letter;
        }
    }
}

// The client sends with IV "A", key "C" and MAC key "E", and receives with
// "B", "D" and "F"; the records wait in the session's slots for NEWKEYS.
TEST(KexVectorTest, DerivedKeysGoToTheirDirections)
{
    VectorCase rekey;
    for (const VectorCase& c : Cases("derive"))
        if (c.Text("case") == "sha1 re-key")
            rekey = c;
    ASSERT_EQ(rekey.Text("need"), "20");
    TestSession session;
    DerivationState state(rekey);
    for (int mode = SSH_KEYS_RECEIVE; mode < SSH_KEYS_DIRECTIONS; ++mode) {
        DirectionKeys* keys = direction_keys_new(session.get());
        keys->enc.cipher = cipher_find_name("aes128-ctr");
        keys->enc.key_len = 16;
        keys->enc.block_size = 16;
        mac_init(session.get(), &keys->mac, "hmac-sha1");
        state.kex.newkeys[mode] = keys;
    }
    kex_derive_keys(session.get(), &state.kex, state.hash.data(), static_cast<uint32_t>(state.hash.size()),
                    state.shared.get());
    EXPECT_EQ(state.kex.newkeys[0], nullptr);
    EXPECT_EQ(state.kex.newkeys[1], nullptr);

    struct Expected {
        int mode;
        const char* iv;
        const char* key;
        const char* mac;
    };
    for (const Expected& expected : {Expected{SSH_KEYS_SEND, "A", "C", "E"}, Expected{SSH_KEYS_RECEIVE, "B", "D", "F"}}) {
        DirectionKeys* keys = kex_take_keys(session.get(), expected.mode);
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(Hex(keys->enc.iv, 16), rekey.Text(expected.iv).substr(0, 32));
        EXPECT_EQ(Hex(keys->enc.key, 16), rekey.Text(expected.key).substr(0, 32));
        EXPECT_EQ(Hex(keys->mac.key, 20), rekey.Text(expected.mac));
        direction_keys_free(session.get(), keys);
    }
}

struct PublicCase {
    const char* name;
    int (*make)(BIGNUM* value, const BIGNUM* p);  // sets the value; returns the expected verdict
    const char* logged;
};

const PublicCase kPublicCases[] = {
    {"negative", [](BIGNUM* v, const BIGNUM*) { BN_set_word(v, 5); BN_set_negative(v, 1); return 0; },
     "invalid public DH value: negativ"},
    {"0", [](BIGNUM* v, const BIGNUM*) { BN_zero(v); return 0; }, "invalid public DH value: <= 1"},
    {"1", [](BIGNUM* v, const BIGNUM*) { BN_one(v); return 0; }, "invalid public DH value: <= 1"},
    {"2, one bit", [](BIGNUM* v, const BIGNUM*) { BN_set_word(v, 2); return 0; }, "invalid public DH value (1/1024)"},
    {"2^1000, one bit", [](BIGNUM* v, const BIGNUM*) { BN_zero(v); BN_set_bit(v, 1000); return 0; },
     "invalid public DH value (1/1024)"},
    {"3, two bits", [](BIGNUM* v, const BIGNUM*) { BN_set_word(v, 3); return 1; }, "bits set: 2/1024"},
    {"p-2", [](BIGNUM* v, const BIGNUM* p) { BN_copy(v, p); BN_sub_word(v, 2); return 1; }, nullptr},
    {"p-1", [](BIGNUM* v, const BIGNUM* p) { BN_copy(v, p); BN_sub_word(v, 1); return 0; },
     "invalid public DH value: >= p-1"},
    {"p", [](BIGNUM* v, const BIGNUM* p) { BN_copy(v, p); return 0; }, "invalid public DH value: >= p-1"},
    {"p+1", [](BIGNUM* v, const BIGNUM* p) { BN_copy(v, p); BN_add_word(v, 1); return 0; },
     "invalid public DH value: >= p-1"},
};

TEST(KexDhTest, PublicValueCheck)
{
    for (const PublicCase& c : kPublicCases) {
        SCOPED_TRACE(c.name);
        TestSession session;
        DhGroupPtr dh = dh_group1_create(session.get());
        BignumPtr value(BN_new());
        int expected = c.make(value.get(), dh->p);
        EXPECT_EQ(dh_check_public(session.get(), dh.get(), value.get()), expected);
        if (c.logged != nullptr) {
            EXPECT_TRUE(session.host.Logged(c.logged)) << c.logged;
        }
    }
}

TEST(KexDhTest, WantedGroupSizeByKeyStrength)
{
    const std::pair<int, int> cases[] = {{0, 1024},   {128, 1024}, {129, 2048}, {160, 2048},
                                         {192, 2048}, {193, 4096}, {256, 4096}};
    for (const auto& [bits, wanted] : cases)
        EXPECT_EQ(dh_bits_for_strength(bits), wanted) << bits;
}

TEST(KexDhTest, KeyPairIsOfTheAskedStrengthAndPassesTheCheck)
{
    TestSession session;
    DhGroupPtr dh = dh_group1_create(session.get());
    ASSERT_TRUE(ssh_run_guarded([&] { dh_gen_key(session.get(), dh.get(), 256); }));
    EXPECT_LE(BN_num_bits(dh->priv_key), 512);
    EXPECT_EQ(dh_check_public(session.get(), dh.get(), dh->pub_key), 1);
    BignumPtr expected(dh_compute_secret(session.get(), dh.get(), dh->g, "test"));
    EXPECT_EQ(BN_cmp(expected.get(), dh->pub_key), 0);
    // Fresh pairs each time.
    BignumPtr first(BN_dup(dh->priv_key));
    ASSERT_TRUE(ssh_run_guarded([&] { dh_gen_key(session.get(), dh.get(), 256); }));
    EXPECT_NE(BN_cmp(first.get(), dh->priv_key), 0);
}

TEST(KexDhTest, KeyGenerationRefusesGroupsTooSmallAndGivesUpAfterElevenBadPairs)
{
    {
        TestSession session;
        DhGroupPtr dh = dh_group1_create(session.get());
        EXPECT_TRUE(Abandoned([&] { dh_gen_key(session.get(), dh.get(), 512); }));
        EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
        EXPECT_STREQ(session->error_text, "dh_gen_key: group too small: 1024 (2*need 1024)");
        TestSession fine;
        EXPECT_FALSE(Abandoned([&] { dh_gen_key(fine.get(), dh.get(), 511); }));
    }
    {
        TestSession session;
        DhGroupPtr dh = dh_group1_create(session.get());
        EXPECT_TRUE(Abandoned([&] { dh_gen_key(session.get(), dh.get(), 1073741824); }));
        EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
    }
    {
        // A generator of 1 makes every public value 1.
        TestSession session;
        DhGroupPtr dh = dh_new_group(session.get(), BnFromHex("1").release(), BnFromHex(kDhGroup1Prime).release());
        EXPECT_TRUE(Abandoned([&] { dh_gen_key(session.get(), dh.get(), 128); }));
        EXPECT_STREQ(session->error_text, "dh_gen_key: too many bad keys: giving up");
        int generated = 0;
        for (const LoggedLine& line : session.host.lines)
            if (line.line.find("dh_gen_key: priv key bits set:") != std::string::npos)
                ++generated;
        EXPECT_EQ(generated, 12);
    }
}

}  // namespace
