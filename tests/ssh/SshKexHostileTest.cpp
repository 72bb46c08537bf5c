// Hostile hosts during the key exchange: every way the scripted host breaks
// the exchange ends the session at once with its code and text (or with a
// DISCONNECT that tells the host why), before the client has sent anything
// beyond the exchange and before any host key is saved.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "SshKexTestSupport.h"
#include "ssh/SshMessageTypes.h"

namespace {

using namespace ssh_test;
using namespace ssh_test::kex;

// This text must equal the client's default cipher proposal, character for character and in the
// same order, because the cipher row's expected message quotes it whole. A cipher added to or
// moved within that proposal has to be changed here too.
constexpr char kClientCiphers[] =
    "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour128,arcfour256,arcfour,aes192-cbc,aes256-cbc,"
    "rijndael-cbc@lysator.liu.se,aes128-ctr,aes192-ctr,aes256-ctr";
// Twenty hex pairs, the length of a SHA-1 digest. It stands for a saved key that differs from the
// scripted host's key, so comparing the two must fail.
constexpr char kOtherFingerprint[] = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

// One way of breaking the exchange and what the client must do about it. The last two fields have
// defaults, so most rows stop after the disconnect reason; a row that fills in saved fingerprints
// must also spell out the key file before them.
struct HostileCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing. It receives a
    // script that is otherwise honest and changes just what the row is about.
    void (*edit)(HostScript& script);
    // In this table SSH_STATE_DISCONNECTED goes with an empty error text and a disconnect reason,
    // while the SSH_ERR_ codes go with an error text and a null reason.
    int state;               // where the session ends
    const char* errorText;   // what the client's error screen shows ("" for none)
    // It may differ from the error screen: a bad RSA signature shows "hash mismatch" there, while
    // the log must also hold the key_verify message.
    const char* logged;      // a message the client logged on the way
    const char* disconnect;  // the reason the client sent to the host, or null
    // The key file the host is built with. A 1024-bit RSA key makes 128-byte signatures, which is
    // why checking one against the 768-bit blob key (96 bytes) reports "len 128 > modlen 96".
    const char* hostKey = "rsa1024.pem";
    // Indexed like the client's slots: the row for a key known only under protocol 1 fills slot 0,
    // the changed-key row fills slot 1. Null leaves the slot empty, and it must still be empty
    // afterwards.
    const char* saved[2] = {nullptr, nullptr};  // fingerprints saved before
};

// Moves the row to a group exchange, where the host supplies the prime and generator. The edits of
// prime size, oddness and generator depend on this, since a fixed group takes neither from the
// host.
void Group(HostScript& script)
{
    script.kex = "diffie-hellman-group-exchange-sha1";
}

std::string Joined(const std::string& a, const std::string& b)
{
    return a + b;
}

// Must stay above the table. Objects in one source file are initialised from top to bottom, and
// the cipher row stores this string's c_str(); defined below, it would be read before it was
// constructed. It lives until the program ends, so the stored pointers stay valid.
const std::string kNoCipher = Joined(Joined("no matching cipher found: client ", kClientCiphers),
                                     " server chacha20-poly1305@example.org");

// Numbers in the expected texts follow from the edit. A KEXINIT cut by 3 bytes keeps 1 of the 4
// bytes of its last field, hence "more bytes 4 than in buffer 1"; three trailing bytes give "3
// bytes remaining". Change an edit and its texts together.
const HostileCase kCases[] = {
    // No common algorithm, list by list.
    {"no common method", [](HostScript& s) { s.kex = "ecdh-sha2-nistp256"; }, SSH_ERR_PROTOCOL, "no kex alg",
     "no kex alg", nullptr},
    {"no common host key algorithm", [](HostScript& s) { s.hostKeys = "ssh-ed25519,rsa-sha2-256"; },
     SSH_ERR_PROTOCOL, "no hostkey alg", "no hostkey alg", nullptr},
    {"no common cipher", [](HostScript& s) { s.ciphers = "chacha20-poly1305@example.org"; }, SSH_ERR_PROTOCOL,
     kNoCipher.c_str(), kNoCipher.c_str(), nullptr},
    {"no common MAC", [](HostScript& s) { s.macs = "hmac-sha2-256"; }, SSH_ERR_MAC,
     "no matching mac found: client hmac-md5,hmac-sha1,hmac-ripemd160,hmac-sha1-96,hmac-md5-96 server hmac-sha2-256",
     "no matching mac found: client hmac-md5,hmac-sha1,hmac-ripemd160,hmac-sha1-96,hmac-md5-96 server hmac-sha2-256",
     nullptr},
    {"no common compression", [](HostScript& s) { s.compression = "zlib-later@example.org"; }, SSH_ERR_PROTOCOL,
     "no matching comp found: client none,zlib server zlib-later@example.org",
     "no matching comp found: client none,zlib server zlib-later@example.org", nullptr},

    // Diffie-Hellman values out of range.
    {"public value 0", [](HostScript& s) { s.serverPublic = HostScript::Public::Zero; }, SSH_STATE_DISCONNECTED, "",
     "invalid public DH value: <= 1", "bad server public DH value"},
    {"public value 1", [](HostScript& s) { s.serverPublic = HostScript::Public::One; }, SSH_STATE_DISCONNECTED, "",
     "invalid public DH value: <= 1", "bad server public DH value"},
    {"public value p-1", [](HostScript& s) { s.serverPublic = HostScript::Public::PMinusOne; },
     SSH_STATE_DISCONNECTED, "", "invalid public DH value: >= p-1", "bad server public DH value"},
    {"public value p", [](HostScript& s) { s.serverPublic = HostScript::Public::P; }, SSH_STATE_DISCONNECTED, "",
     "invalid public DH value: >= p-1", "bad server public DH value"},
    {"public value with one bit set", [](HostScript& s) { s.serverPublic = HostScript::Public::SingleBit; },
     SSH_STATE_DISCONNECTED, "", "invalid public DH value (1/2048)", "bad server public DH value"},
    {"group exchange public value p-1",
     [](HostScript& s) {
         Group(s);
         // Modulo p this value is -1, so whatever exponent the client picked, the shared secret
         // could only be 1 or p-1. The check has to hold for a prime sent by the host just as it
         // does for a fixed group.
         s.serverPublic = HostScript::Public::PMinusOne;
     },
     SSH_STATE_DISCONNECTED, "", "invalid public DH value: >= p-1", "bad server public DH value"},

    // X25519 points: a point of another length, and the zero point, whose
    // shared secret would be all zeros whatever our key.
    {"curve25519 point of 31 bytes",
     [](HostScript& s) {
         s.kex = "curve25519-sha256";
         // An X25519 point has 32 bytes, so this is one short and is refused for its length.
         s.curvePoint = Bytes(31, 0x09);
     },
     SSH_STATE_DISCONNECTED, "", "Disconnecting: bad server public curve25519 value",
     "bad server public curve25519 value"},
    {"curve25519 zero point",
     [](HostScript& s) {
         s.kex = "curve25519-sha256";
         // The length is right this time, so only the value can cause the refusal. The reason sent
         // to the host is the same as for the short point.
         s.curvePoint = Bytes(32, 0);
     },
     SSH_STATE_DISCONNECTED, "", "Disconnecting: bad server public curve25519 value",
     "bad server public curve25519 value"},

    // Groups of a group exchange.
    {"prime of 1023 bits",
     [](HostScript& s) {
         Group(s);
         // One bit below the lower limit. The message lists the minimum, the actual size and the
         // maximum, in that order.
         s.primeBits = 1023;
     },
     SSH_ERR_CRYPTO, "DH_GEX group out of range: 1024 !< 1023 !< 8192",
     "DH_GEX group out of range: 1024 !< 1023 !< 8192", nullptr},
    {"prime of 8193 bits",
     [](HostScript& s) {
         Group(s);
         // One bit above the upper limit of 8192.
         s.primeBits = 8193;
     },
     SSH_ERR_CRYPTO, "DH_GEX group out of range: 1024 !< 8193 !< 8192",
     "DH_GEX group out of range: 1024 !< 8193 !< 8192", nullptr},
    {"even prime",
     [](HostScript& s) {
         Group(s);
         // A size well inside 1024 to 8192, so that the range check passes and the test for an odd
         // prime is the one that fails.
         s.primeBits = 2048;
         s.evenPrime = true;
     },
     SSH_ERR_CRYPTO, "DH_GEX group prime is not odd", "DH_GEX group prime is not odd", nullptr},
    {"generator 1",
     [](HostScript& s) {
         Group(s);
         // Powers of 1 are all 1, so the shared secret would be known to everyone.
         s.generator = "1";
     },
     SSH_ERR_CRYPTO, "DH_GEX generator out of range", "DH_GEX generator out of range", nullptr},
    {"generator 0",
     [](HostScript& s) {
         Group(s);
         s.generator = "0";
     },
     SSH_ERR_CRYPTO, "DH_GEX generator out of range", "DH_GEX generator out of range", nullptr},
    {"generator p-1",
     [](HostScript& s) {
         Group(s);
         // Given symbolically because the value depends on the prime the host uses. It generates
         // only 1 and p-1.
         s.generator = "p-1";
     },
     SSH_ERR_CRYPTO, "DH_GEX generator out of range", "DH_GEX generator out of range", nullptr},

    // The host key and its signature.
    {"RSA signature over other data", [](HostScript& s) { s.badSignature = true; }, SSH_ERR_CRYPTO,
     "hash mismatch", "key_verify failed for server_host_key", nullptr},
    {"DSA signature over other data",
     [](HostScript& s) {
         s.hostKeys = "ssh-dss";
         // DSA checking leaves no text of its own, so the error screen shows the general
         // key_verify message where the RSA rows show "hash mismatch".
         s.badSignature = true;
     },
     SSH_ERR_CRYPTO, "key_verify failed for server_host_key", "key_verify failed for server_host_key", nullptr,
     "dsa1024.pem"},
    {"curve25519 exchange signed over other data",
     [](HostScript& s) {
         s.kex = "curve25519-sha256";
         // The host key is still RSA, so the texts equal those of the plain Diffie-Hellman row:
         // the signature check does not depend on the method.
         s.badSignature = true;
     },
     SSH_ERR_CRYPTO, "hash mismatch", "key_verify failed for server_host_key", nullptr},
    {"signature by another key than the blob's", [](HostScript& s) { s.blobKey = "rsa768.pem"; }, SSH_ERR_CRYPTO,
     "ssh_rsa_verify: len 128 > modlen 96", "key_verify failed for server_host_key", nullptr},
    {"DSA blob for ssh-rsa", [](HostScript& s) { s.blobKey = "dsa1024.pem"; }, SSH_ERR_CRYPTO,
     "type mismatch for decoded server_host_key_blob", "type mismatch for decoded server_host_key_blob", nullptr},
    {"blob of an unknown algorithm",
     [](HostScript& s) {
         // PutString appends, so the blob is emptied first and then holds a lone name: 4 length
         // bytes and 7 letters.
         s.blobOverride.clear();
         PutString(s.blobOverride, std::string("ssh-foo"));
     },
     SSH_ERR_CRYPTO, "type mismatch for decoded server_host_key_blob",
     "type mismatch for decoded server_host_key_blob", nullptr},
    {"RSA blob without numbers",
     [](HostScript& s) {
         s.blobOverride.clear();
         // The name is valid and gets read, which leaves 0 bytes; reading the 4-byte length of the
         // first number then fails with exactly those figures.
         PutString(s.blobOverride, std::string("ssh-rsa"));
     },
     SSH_ERR_BUFFER, "buffer_get_ret: trying to get more bytes 4 than in buffer 0",
     "buffer_get_ret: trying to get more bytes 4 than in buffer 0", nullptr},

    // Messages out of place or malformed.
    {"reply with bytes behind it", [](HostScript& s) { s.trailing = {1, 2, 3}; }, SSH_STATE_DISCONNECTED, "",
     "Packet integrity error (3 bytes remaining) at kexdhc:100", "Packet integrity error."},
    {"curve25519 reply with bytes behind it",
     [](HostScript& s) {
         s.kex = "curve25519-sha256";
         // Two extra bytes, matching the "2 bytes remaining" in the log. The place named after it
         // differs by method, while the reason sent to the host does not.
         s.trailing = {5, 5};
     },
     SSH_STATE_DISCONNECTED, "", "Packet integrity error (2 bytes remaining) at kexc25519c:111",
     "Packet integrity error."},
    {"group exchange reply with bytes behind it",
     [](HostScript& s) {
         Group(s);
         s.trailing = {9};
     },
     SSH_STATE_DISCONNECTED, "", "Packet integrity error (1 bytes remaining) at kexgexc:137",
     "Packet integrity error."},
    {"KEXINIT with bytes behind it", [](HostScript& s) { s.kexinitTrailing = {7, 7}; }, SSH_STATE_DISCONNECTED, "",
     "Packet integrity error (2 bytes remaining) at kex:207", "Packet integrity error."},
    {"KEXINIT cut short", [](HostScript& s) { s.kexinitCut = 3; }, SSH_ERR_BUFFER,
     "buffer_get_ret: trying to get more bytes 4 than in buffer 1",
     "buffer_get_ret: trying to get more bytes 4 than in buffer 1", nullptr},
    {"reply of the wrong method", [](HostScript& s) { s.replyType = SSH2_MSG_KEX_DH_GEX_REPLY; },
     SSH_STATE_DISCONNECTED, "", "Disconnecting: Protocol error: expected packet type 31, got 33",
     "Protocol error: expected packet type 31, got 33"},
    {"second KEXINIT instead of the reply", [](HostScript& s) { s.replyType = SSH2_MSG_KEXINIT; },
     SSH_STATE_DISCONNECTED, "", "Disconnecting: Protocol error: expected packet type 31, got 20",
     "Protocol error: expected packet type 31, got 20"},
    {"channel data during the first exchange", [](HostScript& s) { s.replyType = SSH2_MSG_CHANNEL_DATA; },
     SSH_STATE_DISCONNECTED, "", "Disconnecting: protocol error: rcvd type 94", "protocol error: rcvd type 94"},
    {"NEWKEYS before the reply", [](HostScript& s) { s.replyType = SSH2_MSG_NEWKEYS; }, SSH_ERR_CRYPTO,
     "newkeys: no keys for mode 0", "newkeys: no keys for mode 0", nullptr},

    // Saved host keys.
    {"changed host key", [](HostScript&) {}, SSH_ERR_HOST_KEY, "Host key verification failed.",
     "Host's public key fingerprint did not match the saved key fingerprint.", nullptr, "rsa1024.pem",
     {nullptr, kOtherFingerprint}},
    {"key saved only for protocol 1", [](HostScript&) {}, SSH_ERR_HOST_KEY, "Host key verification failed.",
     "Host key verification failed.", nullptr, "rsa1024.pem", {kOtherFingerprint, nullptr}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileCase. Without it a failing test would print the struct as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

class KexHostileTest : public ::testing::TestWithParam<HostileCase> {};

// Runs one row from a fresh client: saved fingerprints go in first, then the script is bent, the
// exchange is played until it breaks, and the end state, the last frames and the untouched keys
// and slots are checked.
TEST_P(KexHostileTest, EndsTheSessionBeforeAnythingBeyondTheExchange)
{
    const HostileCase& c = GetParam();
    KexClient client;
    for (int slot = 0; slot < 2; ++slot)
        if (c.saved[slot] != nullptr)
            client.host.slots[slot] = c.saved[slot];
    ScriptedHost host(c.hostKey);
    HostScript script;
    // The offered algorithm has to fit the key file, or the exchange would break in the
    // negotiation instead of at the signature.
    if (std::string(c.hostKey) == "dsa1024.pem")
        script.hostKeys = "ssh-dss";
    // Runs after the default above, so a row can still override the host key list.
    c.edit(script);

    ASSERT_TRUE(client.Start());
    EXPECT_FALSE(host.Exchange(client, script));
    // Collects the frames the client sent that the exchange left unread; a DISCONNECT is expected
    // among these.
    std::vector<HostDeframer::Frame> rest = host.Receive(client);

    EXPECT_EQ(client.State(), c.state);
    EXPECT_EQ(client.ErrorText(), c.errorText);
    EXPECT_TRUE(client.host.Logged(c.logged)) << c.logged;
    if (c.disconnect != nullptr) {
        ASSERT_FALSE(rest.empty());
        // The DISCONNECT must be the last frame, as nothing may follow it.
        const Bytes& payload = rest.back().payload;
        ASSERT_EQ(payload[0], SSH2_MSG_DISCONNECT);
        // Drops the type byte; what remains starts with a 32-bit reason code and then the
        // description, so the two have to be read in that order.
        Bytes data(payload.begin() + 1, payload.end());
        FieldReader reader(data);
        EXPECT_EQ(reader.U32(), static_cast<uint32_t>(SSH2_DISCONNECT_PROTOCOL_ERROR));
        Bytes reason = reader.String();
        EXPECT_EQ(std::string(reason.begin(), reason.end()), c.disconnect);
    } else {
        // Rows with an SSH_ERR_ code end on the client's side alone, without a word to the host.
        EXPECT_TRUE(rest.empty());
    }
    // Nothing but the exchange (and a DISCONNECT) reached the host, no new
    // keys were taken, and no fingerprint was saved or replaced.
    for (int type : host.clientTypes) {
        // User authentication starts at 50; DISCONNECT (1), KEXINIT (20) and the method messages
        // in the 30s all lie below it.
        EXPECT_LT(type, SSH2_MSG_USERAUTH_REQUEST);
        // NEWKEYS is 21 and would pass the comparison above, so it needs a check of its own.
        EXPECT_NE(type, SSH2_MSG_NEWKEYS);
    }
    EXPECT_EQ(client.get()->packet.send_keys, nullptr);
    EXPECT_EQ(client.host.saves, 0);
    // Compares both slots with what the row put there, so a replaced fingerprint is caught as well
    // as a new one.
    for (int slot = 0; slot < 2; ++slot)
        EXPECT_EQ(client.host.slots[slot], c.saved[slot] != nullptr ? c.saved[slot] : "");

    // The ended session takes nothing more from the host.
    EXPECT_FALSE(client.Deliver(host.out.Packet2(SSH2_MSG_IGNORE)) && client.State() < SSH_STATE_DISCONNECTED);
}

// Test names may hold only letters, digits and underscores, so "public value p-1" becomes
// "public_value_p_1". Row names must still differ after that replacement, because GoogleTest
// rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Hosts, KexHostileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(KexHostileHostKeyTest, RsaHostKeyBelowTheFloorIsRefused)
{
    KexClient client;
    // Makes a fresh 512-bit key in memory instead of loading a file.
    ScriptedHost host("", EVP_RSA_gen(512));
    // EVP_RSA_gen returns null when the library refuses the size, so this stops the test before a
    // missing key can be mistaken for a refused one.
    ASSERT_NE(host.Key()->pkey, nullptr);
    HostScript script;
    ASSERT_TRUE(client.Start());
    EXPECT_FALSE(host.Exchange(client, script));
    EXPECT_EQ(client.State(), SSH_ERR_CRYPTO);
    // 512 is under the floor of 768. A 768-bit key gets past this check, as the row with the other
    // key's blob shows by failing later, on the length.
    EXPECT_EQ(client.ErrorText(), "ssh_rsa_verify: RSA modulus too small: 512 < minimum 768 bits");
    EXPECT_EQ(client.host.saves, 0);
    EXPECT_TRUE(client.host.slots[1].empty());
}

// The same wrong fingerprint in the same slot ends the session in the table's changed-key row;
// here verification is off, so the exchange must complete.
TEST(KexHostileHostKeyTest, ChangedKeyWithoutVerificationContinuesAfterTheNotice)
{
    KexClient client;
    client.host.verify = false;
    client.host.slots[1] = kOtherFingerprint;
    ScriptedHost host;
    HostScript script;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(host.Exchange(client, script)) << client.ErrorText();
    EXPECT_TRUE(client.host.Logged("*** Please notify your network administrator about this issue! ***"));
    // The notice reaches the client's screen as it happens.
    EXPECT_NE(client.Screen().find("info: Host's public key fingerprint did not match"), std::string::npos);
    // Going on does not mean accepting the new key: the old fingerprint stays, and the next
    // connection would meet the same mismatch.
    EXPECT_EQ(client.host.slots[1], kOtherFingerprint);
    EXPECT_EQ(client.host.saves, 0);
}

// A re-key that the host breaks ends the session the same way, and the
// messages the client held back never leave in the clear.
TEST(KexHostileHostKeyTest, BrokenRekeyEndsTheSessionAndDropsTheHeldMessages)
{
    KexClient client;
    ScriptedHost host;
    HostScript honest;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(host.Exchange(client, honest));

    HostScript broken;
    broken.serverPublic = HostScript::Public::One;
    // Forgets the types from the first, honest exchange, so the list compared at the end covers
    // the re-key alone.
    host.clientTypes.clear();
    // The channel data is handed over while the re-key is under way, when the client has to hold
    // it back.
    EXPECT_FALSE(host.Exchange(client, broken, true, {{SSH2_MSG_CHANNEL_DATA, BytesOf("secret")}}));
    std::vector<HostDeframer::Frame> rest = host.Receive(client);
    EXPECT_EQ(client.State(), SSH_STATE_DISCONNECTED);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().payload[0], SSH2_MSG_DISCONNECT);
    // Compares the whole list in order, so a CHANNEL_DATA anywhere in it would fail the test.
    EXPECT_EQ(host.clientTypes,
              (std::vector<int>{SSH2_MSG_KEXINIT, SSH2_MSG_KEXDH_INIT, SSH2_MSG_DISCONNECT}));
}

}  // namespace
