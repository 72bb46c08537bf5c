// The client's proposal and the choice of algorithms from both KEXINIT
// bodies: what is offered (and what the session leaves out), which name
// wins in each list and direction, the key length the choice needs, and
// when a host's guessed packet must be dropped.
#include <gtest/gtest.h>

#include "SshKexTestSupport.h"
#include "SshNoLibraryHost.h"

namespace {

using namespace ssh_test;
using namespace ssh_test::kex;

// The lists of a KEXINIT body, with its last two fields.
struct ParsedKexinit {
    // In wire order, so the PROPOSAL_ constants index it. Empty lists keep their place as empty
    // strings.
    std::vector<std::string> lists;
    // This and the next field start at values other than the expected 0, so a field that was never
    // filled in cannot pass.
    int firstFollows = -1;
    uint32_t reserved = 1;
};

// Splits a KEXINIT body that has no message type in front, which is how the client stores its own.
// It expects a complete body and does no checking of its own.
ParsedKexinit Parse(const SshBuffer& body)
{
    Bytes bytes(buffer_data(&body), buffer_data(&body) + buffer_len(&body));
    // Starts behind the 16-byte random cookie.
    FieldReader reader(bytes, 16);
    ParsedKexinit parsed;
    for (int i = 0; i < PROPOSAL_MAX; ++i) {
        Bytes list = reader.String();
        parsed.lists.emplace_back(list.begin(), list.end());
    }
    // The end of the body is a one-byte flag and a 32-bit reserved field, 5 bytes together, so
    // they are taken from the back.
    Bytes rest(bytes.end() - 5, bytes.end());
    parsed.firstFollows = rest[0];
    parsed.reserved = read_be32(&rest[1]);
    return parsed;
}

// The order is part of the expectation, since it is the client's order of preference.
const char kAllCiphers[] =
    "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour128,arcfour256,arcfour,aes192-cbc,aes256-cbc,"
    "rijndael-cbc@lysator.liu.se,aes128-ctr,aes192-ctr,aes256-ctr";

TEST(KexProposalTest, DefaultProposalOffersTheClientsLists)
{
    KexClient client;
    ASSERT_TRUE(client.Start());
    ParsedKexinit mine = Parse(client.kex()->my);
    // Ten lists: methods, host keys, then ciphers, MACs, compression and languages, each of these
    // four once per direction. The language lists are empty.
    const std::vector<std::string> expected = {
        "curve25519-sha256,diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,"
        "diffie-hellman-group1-sha1",
        "ssh-rsa,ssh-dss",
        kAllCiphers,
        kAllCiphers,
        "hmac-md5,hmac-sha1,hmac-ripemd160,hmac-sha1-96,hmac-md5-96",
        "hmac-md5,hmac-sha1,hmac-ripemd160,hmac-sha1-96,hmac-md5-96",
        "none,zlib",
        "none,zlib",
        "",
        "",
    };
    EXPECT_EQ(mine.lists, expected);
    EXPECT_EQ(mine.firstFollows, 0);
    EXPECT_EQ(mine.reserved, 0u);

    // What went out is that body, with a fresh cookie each time.
    ScriptedHost host;
    std::vector<HostDeframer::Frame> sent = host.Receive(client);
    // Starting the client sends its KEXINIT unprompted, and nothing else may go out with it.
    ASSERT_EQ(sent.size(), 1u);
    Bytes body(buffer_data(&client.kex()->my), buffer_data(&client.kex()->my) + buffer_len(&client.kex()->my));
    Bytes payload = sent[0].payload;
    ASSERT_EQ(payload[0], SSH2_MSG_KEXINIT);
    // The stored body lacks the type byte, so the payload is compared from its second byte on.
    EXPECT_EQ(Bytes(payload.begin() + 1, payload.end()), body);
    KexClient other;
    ASSERT_TRUE(other.Start());
    // Only the first 16 bytes, the cookies, are compared, because the lists behind them are the
    // same for both clients.
    EXPECT_NE(Bytes(buffer_data(&other.kex()->my), buffer_data(&other.kex()->my) + 16), Bytes(body.begin(), body.begin() + 16));
}

TEST(KexProposalTest, CiphersTheSessionCannotKeyAreLeftOut)
{
    {
        // Declared before the client that is given its address, so it is destroyed after it.
        NoLibraryHost noLegacy;
        KexClient client(0, &noLegacy);
        ASSERT_TRUE(client.Start());
        // Of the 13 default names the five for Blowfish, CAST and RC4 are gone, and the remaining
        // 8 keep their order.
        EXPECT_EQ(Parse(client.kex()->my).lists[PROPOSAL_ENC_ALGS_CTOS],
                  "aes128-cbc,3des-cbc,aes192-cbc,aes256-cbc,rijndael-cbc@lysator.liu.se,aes128-ctr,aes192-ctr,"
                  "aes256-ctr");
    }
    {
        // Old hosts that break AES lose every "aes" name, not the alias.
        KexClient client(SSH_BUG_NO_AES);
        ASSERT_TRUE(client.Start());
        ParsedKexinit mine = Parse(client.kex()->my);
        // Six names start with "aes"; dropping them leaves 7 of 13. The rijndael name survives
        // because the match is on the name and not on the algorithm.
        EXPECT_EQ(mine.lists[PROPOSAL_ENC_ALGS_CTOS],
                  "3des-cbc,blowfish-cbc,cast128-cbc,arcfour128,arcfour256,arcfour,rijndael-cbc@lysator.liu.se");
        EXPECT_EQ(mine.lists[PROPOSAL_ENC_ALGS_STOC], mine.lists[PROPOSAL_ENC_ALGS_CTOS]);
    }
}

TEST(KexProposalTest, OptionsReplaceTheDefaultLists)
{
    KexClient client;
    SSHOptions& options = client.get()->options;
    // The option fields are plain char pointers, hence the casts. They point at string literals
    // here, which must be neither written to nor freed.
    options.ciphers = const_cast<char*>("aes256-ctr");
    options.macs = const_cast<char*>("hmac-sha1");
    options.hostkeyalgorithms = const_cast<char*>("ssh-dss");
    // Asking for compression does not drop a name; it only turns "none,zlib" round, so a host
    // without zlib can still agree on none.
    options.compression = 1;
    options.rekey_limit = 1 << 20;
    ASSERT_TRUE(client.Start());
    ParsedKexinit mine = Parse(client.kex()->my);
    EXPECT_EQ(mine.lists[PROPOSAL_ENC_ALGS_STOC], "aes256-ctr");
    EXPECT_EQ(mine.lists[PROPOSAL_MAC_ALGS_CTOS], "hmac-sha1");
    EXPECT_EQ(mine.lists[PROPOSAL_SERVER_HOST_KEY_ALGS], "ssh-dss");
    EXPECT_EQ(mine.lists[PROPOSAL_COMP_ALGS_STOC], "zlib,none");
    // Starting the client copies the limit, 1048576 here, into the packet state.
    EXPECT_EQ(client.get()->packet.rekey_limit, 1u << 20);
    // Cleared before the client goes out of scope, so that no clean-up of the options can come
    // across a literal.
    options.ciphers = options.macs = options.hostkeyalgorithms = nullptr;
}

// One negotiation: the host's lists (a list given once serves both
// directions unless the other direction's is given) and what the client
// chooses.
struct ChoiceCase {
    const char* name;
    const char* kex;
    const char* hostKeys;
    const char* ciphersClientToServer;
    const char* ciphersServerToClient;
    // Used for both directions, as is the compression list; only ciphers can differ between the
    // two.
    const char* macs;
    const char* compression;
    uint32_t compat;
    // Expected: sending and receiving cipher, MAC, compression type.
    const char* sendCipher;
    const char* receiveCipher;
    const char* mac;
    int compressionType;
    int kexType;
    int hostKeyType;
    // The longest key either direction needs, cipher and MAC together. aes128 with hmac-sha1 gives
    // max(16, 20) = 20; with 16-byte MAC keys for old hosts it falls to 16; aes256 in just one
    // direction lifts it to 32.
    uint32_t need;
};

// The client's order reversed and without curve25519. If the host's order decided, group1 would
// win instead of the SHA-256 group exchange. The MAC list below is reversed in the same way.
const char kAllKex[] =
    "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,"
    "diffie-hellman-group-exchange-sha256";
const char kAllMacs[] = "hmac-md5-96,hmac-sha1-96,hmac-ripemd160,hmac-sha1,hmac-md5";

// In the second row the host puts group1 and aes256-ctr first, yet group14 and 3des-cbc win
// because they come earlier in the client's lists; 3des needs 24 bytes against 20 for hmac-sha1,
// so the need is 24.
const ChoiceCase kChoices[] = {
    {"host offers everything", kAllKex, "ssh-dss,ssh-rsa", kAllCiphers, kAllCiphers, kAllMacs, "zlib,none", 0,
     "aes128-cbc", "aes128-cbc", "hmac-md5", SSH_COMP_NONE, KEX_DH_GEX_SHA256, KEY_RSA, 16},
    {"host's order does not count", "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1", "ssh-dss",
     "aes256-ctr,3des-cbc", "aes256-ctr,3des-cbc", "hmac-sha1,hmac-md5-96", "none", 0, "3des-cbc", "3des-cbc",
     "hmac-sha1", SSH_COMP_NONE, KEX_DH_GRP14_SHA1, KEY_DSA, 24},
    {"aes256 in one direction", "diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", "aes256-cbc", "hmac-md5",
     "none", 0, "aes128-cbc", "aes256-cbc", "hmac-md5", SSH_COMP_NONE, KEX_DH_GRP1_SHA1, KEY_RSA, 32},
    {"hmac-sha1 with aes128", "diffie-hellman-group-exchange-sha1", "ssh-rsa", "aes128-cbc", "aes128-cbc",
     "hmac-sha1", "none", 0, "aes128-cbc", "aes128-cbc", "hmac-sha1", SSH_COMP_NONE, KEX_DH_GEX_SHA1, KEY_RSA, 20},
    {"16-byte MAC keys for old hosts", "diffie-hellman-group-exchange-sha1", "ssh-rsa", "aes128-cbc", "aes128-cbc",
     "hmac-sha1", "none", SSH_BUG_HMAC_KEY16, "aes128-cbc", "aes128-cbc", "hmac-sha1", SSH_COMP_NONE,
     KEX_DH_GEX_SHA1, KEY_RSA, 16},
    {"only zlib", kAllKex, "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-md5-96", "zlib", 0, "aes128-ctr",
     "aes128-ctr", "hmac-md5-96", SSH_COMP_ZLIB, KEX_DH_GEX_SHA256, KEY_RSA, 16},
    {"each direction its own cipher", "diffie-hellman-group14-sha1", "ssh-rsa", "3des-cbc", "arcfour",
     "hmac-ripemd160", "none", 0, "3des-cbc", "arcfour", "hmac-ripemd160", SSH_COMP_NONE, KEX_DH_GRP14_SHA1, KEY_RSA,
     24},
    {"curve25519 wherever the host lists it", "diffie-hellman-group14-sha1,curve25519-sha256", "ssh-rsa",
     "aes128-ctr", "aes128-ctr", "hmac-sha1", "none", 0, "aes128-ctr", "aes128-ctr", "hmac-sha1", SSH_COMP_NONE,
     KEX_C25519_SHA256, KEY_RSA, 20},
    {"names the client does not know are passed over", "ecdh-sha2-nistp256,diffie-hellman-group1-sha1",
     "ssh-ed25519,ssh-rsa", "chacha20-poly1305@example.org,aes192-ctr", "chacha20-poly1305@example.org,aes192-ctr",
     "hmac-sha2-256,hmac-sha1-96", "zlib-later@example.org,none", 0, "aes192-ctr", "aes192-ctr", "hmac-sha1-96",
     SSH_COMP_NONE, KEX_DH_GRP1_SHA1, KEY_RSA, 24},
};

void PrintTo(const ChoiceCase& c, std::ostream* out)
{
    *out << c.name;
}

class KexChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// Skips the wire: the host's KEXINIT body is built by hand and put straight into the peer buffer,
// then the selection runs on it and on the client's own proposal, which exists only after Start.
TEST_P(KexChoiceTest, ClientsFirstNameThatTheHostOffersWins)
{
    const ChoiceCase& c = GetParam();
    KexClient client(c.compat);
    ASSERT_TRUE(client.Start());
    KexState* kex = client.kex();
    // The host's KEXINIT body, one list per kind and direction.
    Bytes body(16, 0x33);
    // Ten lists in wire order. A missing or swapped one would shift the lists behind it into the
    // wrong kind.
    for (const char* list : {c.kex, c.hostKeys, c.ciphersClientToServer, c.ciphersServerToClient, c.macs, c.macs,
                             c.compression, c.compression, "", ""})
        PutString(body, std::string(list));
    // No guessed packet follows, so the selection must report that there is nothing to skip, even
    // when the first names differ.
    body.push_back(0);
    PutBe32(body, 0);
    buffer_add(client.get(), &kex->peer, body.data(), static_cast<uint32_t>(body.size()));

    // Starts at the wrong answer, so the later check proves that the call set it.
    bool skip = true;
    // The guard turns a session error inside the selection into a false result, so a failed choice
    // is reported with the client's error text.
    ASSERT_TRUE(ssh_run_guarded([&] { skip = kex_select_algorithms(client.get(), kex); })) << client.ErrorText();
    EXPECT_FALSE(skip);
    // The client sends with the client-to-server cipher and receives with the other one; swapped
    // directions would show in the rows whose two ciphers differ.
    const DirectionKeys* send = kex->newkeys[SSH_KEYS_SEND];
    const DirectionKeys* receive = kex->newkeys[SSH_KEYS_RECEIVE];
    EXPECT_STREQ(send->enc.name, c.sendCipher);
    EXPECT_STREQ(receive->enc.name, c.receiveCipher);
    EXPECT_EQ(send->enc.cipher, cipher_find_name(c.sendCipher));
    EXPECT_STREQ(send->mac.name, c.mac);
    EXPECT_STREQ(receive->mac.name, c.mac);
    EXPECT_EQ(send->comp.type, c.compressionType);
    EXPECT_EQ(receive->comp.type, c.compressionType);
    EXPECT_EQ(kex->kex_type, c.kexType);
    EXPECT_EQ(kex->hostkey_type, c.hostKeyType);
    EXPECT_EQ(kex->we_need, c.need);
    bool sha256 = c.kexType == KEX_DH_GEX_SHA256 || c.kexType == KEX_C25519_SHA256;
    // The pointers can be compared directly, since OpenSSL returns the same object from each call
    // of these functions.
    EXPECT_EQ(kex->evp_md, sha256 ? EVP_sha256() : EVP_sha1());
    // Nothing is keyed before the exchange ends.
    EXPECT_EQ(send->enc.key, nullptr);
    EXPECT_EQ(send->mac.key, nullptr);
    // Choosing algorithms must not move the session on by itself.
    EXPECT_EQ(client.State(), SSH_STATE_VERSION);
}

// Same rule as for any GoogleTest parameter name: other characters become underscores, so row
// names must stay distinct after that.
INSTANTIATE_TEST_SUITE_P(Choices, KexChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A host that sends its first method packet with KEXINIT guessed right when
// the first names of the method and host-key lists agree.
TEST(KexGuessTest, GuessIsDroppedOnlyWhenTheFirstNamesDiffer)
{
    struct GuessCase {
        const char* kex;
        const char* hostKeys;
        uint32_t compat;
        bool skip;
    };
    // The third row shows that the outcome does not matter: both sides would settle on the SHA-256
    // group exchange, but the host's first name is the SHA-1 one, so its guess is dropped. The
    // last row also differs in its first name, but the compatibility flag keeps the packet.
    const GuessCase cases[] = {
        {kKexDefaultKexAlgorithms, "ssh-rsa,ssh-dss", 0, false},
        {kKexDefaultKexAlgorithms, "ssh-dss,ssh-rsa", 0, true},
        {"diffie-hellman-group-exchange-sha1,diffie-hellman-group-exchange-sha256", "ssh-rsa", 0, true},
        {"diffie-hellman-group-exchange-sha256-extended,diffie-hellman-group-exchange-sha256", "ssh-rsa", 0, true},
        {"diffie-hellman-group1-sha1", "ssh-rsa", SSH_BUG_KEXGUESS_NOSKIP, false},
    };
    for (const GuessCase& guess : cases) {
        SCOPED_TRACE(std::string(guess.kex) + " / " + guess.hostKeys);
        KexClient client(guess.compat);
        ASSERT_TRUE(client.Start());
        HostScript script;
        script.kex = guess.kex;
        script.hostKeys = guess.hostKeys;
        // Says that a guessed packet comes right behind; without this flag there would be nothing
        // to drop in these rows.
        script.firstFollows = true;
        ScriptedHost host;
        // The scripted host only builds the body here; no exchange is played, and the selection is
        // called on it directly.
        Bytes body = host.KexinitBody(script);
        buffer_add(client.get(), &client.kex()->peer, body.data(), static_cast<uint32_t>(body.size()));
        bool skip = false;
        ASSERT_TRUE(ssh_run_guarded([&] { skip = kex_select_algorithms(client.get(), client.kex()); }));
        EXPECT_EQ(skip, guess.skip);
    }
}

}  // namespace
