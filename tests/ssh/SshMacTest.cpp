/*
 * Checks the packet MACs of the SSH client against known values and for correct reuse of their
 * settings. A test chooses a MAC by name with mac_init, points the settings at a key and then
 * computes or verifies over a sequence number and data. The settings keep an HMAC context from
 * packet to packet, so several tests change the key, its length or the digest in between and
 * compare with results from fresh settings. Results land in one area of the session, which is why
 * they are copied out before the next computation.
 */
#include "ssh/transport/SshMac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

// MAC settings released with the test.
class TestMac {
public:
    // Runs on every way out of a test, including a failed assertion that returns early.
    ~TestMac() { mac_clear(&settings); }
    // Starts zeroed, so clearing is defined even when mac_init refused the name, and a digest that
    // was not set reads as null.
    SshMac settings{};
};

// Copies mac_len bytes out at once, because the next computation in the same session writes over
// them. Without the copy, comparing two results would compare the area with itself.
Bytes Compute(SSHVars* ctx, SshMac* mac, uint32_t sequence, const Bytes& data)
{
    const uint8_t* result = mac_compute(ctx, mac, sequence, data.data(), static_cast<uint32_t>(data.size()));
    return Bytes(result, result + mac->mac_len);
}

// The vector's MAC, computed twice on the same settings (the HMAC context is
// keyed again for every packet), verified, and refused when any one of its
// bytes is changed. A null host runs the session without the private library.
void CheckMacVector(const VectorCase& vector, ssh_test::RecordingHost* host)
{
    TestSession session;
    if (host != nullptr)
        session->host = host;
    TestMac mac;
    ASSERT_EQ(mac_init(session.get(), &mac.settings, vector.Text("mac").c_str()), 0);
    Bytes key = vector.Bytes("key");
    Bytes data = vector.Bytes("data");
    Bytes expected = vector.Bytes("result");
    uint32_t sequence = static_cast<uint32_t>(std::stoul(vector.Text("sequence")));
    // Both lengths are checked before use: the settings hold a bare key pointer, and mac_verify
    // gets the expected bytes without a size, so a short vector would be read past its end.
    ASSERT_EQ(mac.settings.key_len, key.size());
    ASSERT_EQ(mac.settings.mac_len, expected.size());
    // Points into the local vector, which must stay unchanged in place for as long as MACs are
    // computed.
    mac.settings.key = key.data();

    EXPECT_EQ(Compute(session.get(), &mac.settings, sequence, data), expected);
    EXPECT_EQ(Compute(session.get(), &mac.settings, sequence, data), expected);
    // The sequence number is part of what is authenticated, so the same data sent as another
    // packet must give another MAC.
    EXPECT_NE(Compute(session.get(), &mac.settings, sequence + 1, data), expected);
    EXPECT_TRUE(mac_verify(session.get(), &mac.settings, sequence, data.data(), static_cast<uint32_t>(data.size()),
                           expected.data()));
    // Changes one bit in one byte per pass. A comparison that skipped a byte or stopped early
    // would accept one of these; a 12-byte MAC gives 12 refusals.
    for (size_t i = 0; i < expected.size(); ++i) {
        Bytes wrong = expected;
        wrong[i] ^= 0x01;
        EXPECT_FALSE(mac_verify(session.get(), &mac.settings, sequence, data.data(),
                                static_cast<uint32_t>(data.size()), wrong.data()))
            << "byte " << i;
    }
    // A MAC that does not match is reported by the result alone and records no error. The caller
    // has to act on it.
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
    // Puts the session's own recorder back before the session is destroyed.
    session->host = &session.host;
}

// The values come from tests/tools/ssh_cipher_vectors.py. HMAC needs no
// legacy provider: every row works without the host's private library too.
TEST(SshMacTest, KnownAnswersForEveryRow)
{
    std::vector<VectorCase> vectors = ssh_test::ReadVectorFile("mac_vectors.txt");
    // Without this check a missing file would give an empty loop.
    ASSERT_FALSE(vectors.empty()) << "tests/data/ssh/mac_vectors.txt is missing";
    ssh_test::NoLibraryHost noLibrary;
    std::set<std::string> covered;
    for (const VectorCase& vector : vectors) {
        covered.insert(vector.Text("mac"));
        {
            // The inner block ends this trace before the next one starts, so a failure names just
            // the run it belongs to.
            SCOPED_TRACE(vector.Title("mac"));
            CheckMacVector(vector, nullptr);
        }
        SCOPED_TRACE(vector.Title("mac") + " without the private library");
        CheckMacVector(vector, &noLibrary);
    }
    // The table ends at a row with a null name. Adding a row without a vector for it fails here.
    for (const SshMacRow* row = mac_rows; row->name != nullptr; ++row)
        EXPECT_EQ(covered.count(row->name), 1u) << "no vector for " << row->name;
}

// The context keeps its key between packets: a key put in its place (new
// keys after a re-exchange) must be the one used from the next packet on.
TEST(SshMacTest, AnotherKeyIsUsedFromTheNextPacketOn)
{
    TestSession session;
    // Both keys have the 20 bytes that hmac-sha1 sets as its key length.
    Bytes first(20, 0x0b);
    Bytes second(20, 0xaa);
    Bytes data = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    Bytes expected[2];
    // Works out the reference values with separate settings for each key, so no earlier key can
    // influence them.
    for (int i = 0; i < 2; ++i) {
        TestMac alone;
        ASSERT_EQ(mac_init(session.get(), &alone.settings, "hmac-sha1"), 0);
        alone.settings.key = i == 0 ? first.data() : second.data();
        expected[i] = Compute(session.get(), &alone.settings, 7, data);
    }
    ASSERT_NE(expected[0], expected[1]);

    TestMac mac;
    ASSERT_EQ(mac_init(session.get(), &mac.settings, "hmac-sha1"), 0);
    mac.settings.key = first.data();
    EXPECT_EQ(Compute(session.get(), &mac.settings, 7, data), expected[0]);
    // Nothing but the pointer changes, without a new mac_init, so mac_compute itself has to notice
    // that the key is another one.
    mac.settings.key = second.data();
    EXPECT_EQ(Compute(session.get(), &mac.settings, 7, data), expected[1]);
    EXPECT_EQ(Compute(session.get(), &mac.settings, 7, data), expected[1]);
    // A shorter key at the same place is another key too.
    mac.settings.key_len = 10;
    EXPECT_NE(Compute(session.get(), &mac.settings, 7, data), expected[1]);
    // Back to the full length at the same address. The context must be keyed again here too, or
    // the 10-byte key would still be in use.
    mac.settings.key_len = 20;
    EXPECT_EQ(Compute(session.get(), &mac.settings, 7, data), expected[1]);
}

// The shortened variants cut the result, not the key: hmac-sha1-96 sends 12 bytes, which is 96
// bits, but still takes a 20-byte key like hmac-sha1. In all five rows the key is as long as the
// digest.
TEST(SshMacTest, RowsSetDigestMacAndKeyLengths)
{
    struct RowCase {
        const char* name;
        uint32_t macLength;
        uint32_t keyLength;
    };
    const RowCase cases[] = {
        {"hmac-sha1", 20, 20},   {"hmac-sha1-96", 12, 20},   {"hmac-md5", 16, 16},
        {"hmac-md5-96", 12, 16}, {"hmac-ripemd160", 20, 20},
    };
    // Counting the table as well makes a new row fail until its lengths are listed above.
    size_t rows = 0;
    for (const SshMacRow* row = mac_rows; row->name != nullptr; ++row)
        ++rows;
    EXPECT_EQ(rows, std::size(cases));
    for (const RowCase& c : cases) {
        TestSession session;
        TestMac mac;
        EXPECT_EQ(mac_init(session.get(), &mac.settings, c.name), 0);
        EXPECT_EQ(mac.settings.mac_len, c.macLength) << c.name;
        EXPECT_EQ(mac.settings.key_len, c.keyLength) << c.name;
        EXPECT_EQ(EVP_MD_get_size(mac.settings.md), static_cast<int>(c.keyLength)) << c.name;
        EXPECT_TRUE(session.host.Logged(std::string("mac_init: found ") + c.name));
    }
}

TEST(SshMacTest, UnknownNamesAreRefused)
{
    // Names must match exactly, so other case, a trailing space and a bare prefix are refused, and
    // "none" is not a MAC here either.
    for (const char* name : {"hmac-sha2-256", "HMAC-SHA1", "hmac-sha1 ", "hmac", "", "none"}) {
        TestSession session;
        TestMac mac;
        EXPECT_EQ(mac_init(session.get(), &mac.settings, name), -1) << name;
        EXPECT_EQ(mac.settings.md, nullptr) << name;
        EXPECT_TRUE(session.host.Logged(std::string("mac_init: unknown ") + name)) << name;
    }
    TestSession session;
    // With null settings mac_init just tells whether the name is known, which lets a caller test a
    // name without setting anything up.
    EXPECT_EQ(mac_init(session.get(), nullptr, "hmac-md5"), 0);
    EXPECT_EQ(mac_init(session.get(), nullptr, "hmac-sha256"), -1);
}

TEST(SshMacTest, ResultIsTheSessionsArea)
{
    TestSession session;
    TestMac mac;
    mac_init(session.get(), &mac.settings, "hmac-sha1");
    uint8_t key[20] = {1};
    mac.settings.key = key;
    const uint8_t data[3] = {'a', 'b', 'c'};
    // Compares addresses, not bytes: the result is borrowed from the session, so callers neither
    // free it nor keep it across another computation.
    EXPECT_EQ(mac_compute(session.get(), &mac.settings, 3, data, 3), session->mac_result);
}

// Settings chosen again for another digest compute with that digest.
TEST(SshMacTest, ChoosingAnotherMacReplacesTheDigest)
{
    TestSession session;
    TestMac mac;
    uint8_t key[20] = {9, 8, 7};
    // Set once, before the first mac_init, and used after all three, so mac_init has to leave the
    // key pointer alone. Both digests take 20 bytes, so the same key serves them and a different
    // result comes from the digest.
    mac.settings.key = key;
    const Bytes data = {1, 2, 3, 4};
    mac_init(session.get(), &mac.settings, "hmac-sha1");
    Bytes sha1 = Compute(session.get(), &mac.settings, 0, data);
    mac_init(session.get(), &mac.settings, "hmac-ripemd160");
    Bytes ripemd = Compute(session.get(), &mac.settings, 0, data);
    EXPECT_NE(sha1, ripemd);
    // Going back to the first digest must give the first result again, with nothing left over from
    // the one in between.
    mac_init(session.get(), &mac.settings, "hmac-sha1");
    EXPECT_EQ(Compute(session.get(), &mac.settings, 0, data), sha1);
}

TEST(SshMacTest, MissingKeyOrOversizedMacEndsTheSession)
{
    struct FailCase {
        bool withKey;
        uint32_t macLength;
        const char* message;
    };
    // Each row breaks one condition and keeps the other valid, so the message shows which check
    // stopped the call.
    const FailCase cases[] = {
        {false, 20, "mac_compute: no key"},
        {true, 65, "mac_compute: mac too long"},
    };
    for (const FailCase& c : cases) {
        TestSession session;
        TestMac mac;
        mac_init(session.get(), &mac.settings, "hmac-sha1");
        uint8_t key[20] = {};
        mac.settings.key = c.withKey ? key : nullptr;
        // Overrides what mac_init chose. The rows of the table set 12 to 20 bytes, so a length of
        // 65 has to be forced from outside.
        mac.settings.mac_len = c.macLength;
        const uint8_t data[1] = {0};
        EXPECT_TRUE(Abandoned([&] { mac_compute(session.get(), &mac.settings, 0, data, 1); })) << c.message;
        EXPECT_EQ(session->state, SSH_ERR_MAC);
        EXPECT_STREQ(session->error_text, c.message);
    }
}

}  // namespace
