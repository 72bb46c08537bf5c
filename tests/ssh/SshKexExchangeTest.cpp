// Whole key exchanges between the client and the scripted host: every
// method with both host-key kinds, the keys proved by traffic in both
// directions, the host key saved only after its signature, re-keying from
// either side with the client's messages held back meanwhile, and the
// blocking first exchange on a thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SshKexTestSupport.h"
#include "ssh/SshMessageTypes.h"

namespace {

using namespace ssh_test;
using namespace ssh_test::kex;

// Traffic under the new keys: the client's request reaches the host intact
// and the host's answer (behind an IGNORE) reaches the client.
void ExpectTrafficBothWays(KexClient& client, ScriptedHost& host, const std::string& word)
{
    Bytes request;
    PutString(request, word);
    client.Send(SSH2_MSG_SERVICE_REQUEST, request);
    std::vector<HostDeframer::Frame> frames = host.Receive(client);
    ASSERT_EQ(frames.size(), 1u);
    Bytes expected{SSH2_MSG_SERVICE_REQUEST};
    expected.insert(expected.end(), request.begin(), request.end());
    EXPECT_EQ(frames[0].payload, expected);

    Bytes answer = host.out.Packet2(SSH2_MSG_IGNORE, Bytes(3, 0x42));
    Bytes accept = host.out.Packet2(SSH2_MSG_SERVICE_ACCEPT, request);
    answer.insert(answer.end(), accept.begin(), accept.end());
    Bytes data;
    EXPECT_EQ(client.Poll(answer, &data), SSH2_MSG_SERVICE_ACCEPT);
    EXPECT_EQ(data, request);
}

Bytes SessionIdOf(const KexClient& client)
{
    const SshKexSession& kex = client.get()->kex;
    return Bytes(kex.session_id, kex.session_id + kex.session_id_length);
}

struct MethodCase {
    const char* kex;
    const char* hostKeyFixture;
    const char* hostKeyAlgorithm;
    const char* cipher;
    const char* mac;
    const char* compression;
    std::vector<uint32_t> gexRequest;  // min, wanted, max of a group exchange
};

class KexMethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(KexMethodTest, CompletesAndBothKeysCarryTraffic)
{
    const MethodCase& method = GetParam();
    KexClient client;
    ScriptedHost host(method.hostKeyFixture);
    HostScript script;
    script.kex = method.kex;
    script.hostKeys = method.hostKeyAlgorithm;
    script.ciphers = method.cipher;
    script.macs = method.mac;
    script.compression = method.compression;

    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(host.Exchange(client, script)) << client.ErrorText();
    EXPECT_EQ(client.State(), SSH_STATE_VERSION);
    ASSERT_NE(client.kex(), nullptr);
    EXPECT_EQ(client.kex()->done, 1);
    EXPECT_FALSE(kex_in_progress(client.get()));
    EXPECT_EQ(host.chosenCipher, method.cipher);
    EXPECT_EQ(host.chosenMac, method.mac);
    EXPECT_EQ(SessionIdOf(client), host.SessionId());
    EXPECT_EQ(host.requestedSizes, method.gexRequest);
    ASSERT_NE(client.get()->packet.send_keys, nullptr);
    EXPECT_STREQ(client.get()->packet.send_keys->comp.name, method.compression);

    // The host proved its key by its signature: only then is it saved.
    EXPECT_EQ(client.host.saves, 1);
    EXPECT_EQ(client.host.slots[1], host.Fingerprint());
    EXPECT_TRUE(client.host.slots[0].empty());

    ExpectTrafficBothWays(client, host, "ssh-userauth");
    ExpectTrafficBothWays(client, host, "second round");
}

INSTANTIATE_TEST_SUITE_P(
    Methods, KexMethodTest,
    ::testing::Values(
        MethodCase{"diffie-hellman-group1-sha1", "rsa1024.pem", "ssh-rsa", "aes128-cbc", "hmac-md5", "none", {}},
        MethodCase{"diffie-hellman-group14-sha1", "dsa1024.pem", "ssh-dss", "3des-cbc", "hmac-sha1", "none", {}},
        MethodCase{"diffie-hellman-group14-sha1", "rsa1024.pem", "ssh-rsa", "arcfour256", "hmac-sha1", "none", {}},
        MethodCase{"diffie-hellman-group-exchange-sha1", "rsa1024.pem", "ssh-rsa", "aes256-ctr", "hmac-sha1-96",
                   "zlib", {1024, 4096, 8192}},
        MethodCase{"diffie-hellman-group-exchange-sha256", "dsa1024.pem", "ssh-dss", "aes192-ctr",
                   "hmac-ripemd160", "none", {1024, 2048, 8192}},
        MethodCase{"diffie-hellman-group-exchange-sha256", "rsa1024.pem", "ssh-rsa", "blowfish-cbc", "hmac-md5-96",
                   "zlib", {1024, 1024, 8192}},
        MethodCase{"curve25519-sha256", "rsa1024.pem", "ssh-rsa", "aes128-ctr", "hmac-sha1", "none", {}},
        MethodCase{"curve25519-sha256", "dsa1024.pem", "ssh-dss", "aes256-ctr", "hmac-md5", "zlib", {}}),
    [](const ::testing::TestParamInfo<MethodCase>& info) {
        std::string name = std::string(info.param.kex) + "_" + info.param.hostKeyAlgorithm + "_" + info.param.cipher;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(KexExchangeTest, OldStyleGroupRequestHashesOnlyTheWantedSize)
{
    KexClient client(SSH_BUG_GEX_OLDREQUEST);
    ScriptedHost host;
    HostScript script;
    script.kex = "diffie-hellman-group-exchange-sha1";
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(host.Exchange(client, script)) << client.ErrorText();
    // The host's hash (and so its signature) left minimum and maximum out.
    EXPECT_EQ(host.requestedSizes, (std::vector<uint32_t>{0, 2048, 0}));
    ExpectTrafficBothWays(client, host, "ssh-userauth");
}

TEST(KexExchangeTest, GroupSizesAtTheLimitsAreAccepted)
{
    for (int bits : {1024, 8192}) {
        SCOPED_TRACE(bits);
        KexClient client;
        ScriptedHost host;
        HostScript script;
        script.kex = "diffie-hellman-group-exchange-sha256";
        script.primeBits = bits;
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(host.Exchange(client, script)) << client.ErrorText();
        ExpectTrafficBothWays(client, host, "ssh-userauth");
    }
}

TEST(KexExchangeTest, HostInitiatedRekeyHoldsBackTheClientsMessagesUntilNewKeys)
{
    KexClient client;
    ScriptedHost host;
    HostScript first;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(host.Exchange(client, first));
    Bytes sessionId = SessionIdOf(client);
    Bytes firstHash = host.LastHash();

    // The host re-keys with another method while the client has data to send.
    HostScript second;
    second.kex = "diffie-hellman-group-exchange-sha256";
    second.ciphers = "aes256-cbc";
    second.macs = "hmac-md5";
    host.clientTypes.clear();
    Bytes data1 = BytesOf("first bytes"), data2 = BytesOf("second bytes");
    ASSERT_TRUE(host.Exchange(client, second, true, {{SSH2_MSG_CHANNEL_DATA, data1}, {SSH2_MSG_CHANNEL_DATA, data2}}))
        << client.ErrorText();
    std::vector<HostDeframer::Frame> held = host.Receive(client);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(Bytes(held[0].payload.begin() + 1, held[0].payload.end()), data1);
    EXPECT_EQ(Bytes(held[1].payload.begin() + 1, held[1].payload.end()), data2);
    // Nothing of the channel went out before the client's NEWKEYS.
    EXPECT_EQ(host.clientTypes, (std::vector<int>{SSH2_MSG_KEXINIT, SSH2_MSG_KEX_DH_GEX_REQUEST,
                                                  SSH2_MSG_KEX_DH_GEX_INIT, SSH2_MSG_NEWKEYS, SSH2_MSG_CHANNEL_DATA,
                                                  SSH2_MSG_CHANNEL_DATA}));

    // The session ID stays the first exchange's hash; the keys are new.
    EXPECT_NE(host.LastHash(), firstHash);
    EXPECT_EQ(SessionIdOf(client), sessionId);
    EXPECT_EQ(host.SessionId(), sessionId);
    EXPECT_STREQ(client.get()->packet.send_keys->enc.name, "aes256-cbc");
    EXPECT_EQ(client.get()->packet.rekeying, 0u);
    EXPECT_EQ(client.host.saves, 1);  // the known key is not saved again
    ExpectTrafficBothWays(client, host, "after the re-key");
}

TEST(KexExchangeTest, ClientInitiatedRekeySendsOneKexinitAndCompletes)
{
    KexClient client;
    ScriptedHost host;
    HostScript script;
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(host.Exchange(client, script));
    Bytes sessionId = SessionIdOf(client);

    ASSERT_TRUE(ssh_run_guarded([&] { kex_request_rekey(client.get()); }));
    EXPECT_TRUE(kex_in_progress(client.get()));
    EXPECT_EQ(client.kex()->done, 0);
    // A second request while the exchange runs sends nothing more.
    ASSERT_TRUE(ssh_run_guarded([&] { kex_request_rekey(client.get()); }));
    host.clientTypes.clear();
    ASSERT_TRUE(host.Exchange(client, script)) << client.ErrorText();
    EXPECT_EQ(host.clientTypes,
              (std::vector<int>{SSH2_MSG_KEXINIT, SSH2_MSG_KEXDH_INIT, SSH2_MSG_NEWKEYS}));
    EXPECT_EQ(SessionIdOf(client), sessionId);
    ExpectTrafficBothWays(client, host, "after the re-key");

    // And again, from the host this time.
    ASSERT_TRUE(host.Exchange(client, script, true));
    EXPECT_EQ(SessionIdOf(client), sessionId);
    ExpectTrafficBothWays(client, host, "after the second re-key");
}

TEST(KexExchangeTest, WrongGuessOfTheHostIsDroppedUnlessTheHostNeverSkips)
{
    HostScript script;
    script.kex = "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1";  // not the client's first
    script.firstFollows = true;
    script.guessType = SSH2_MSG_KEXDH_INIT;
    {
        KexClient client;
        ScriptedHost host;
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(host.Exchange(client, script)) << client.ErrorText();
        ExpectTrafficBothWays(client, host, "guess dropped");
    }
    {
        // A host known to send no guess: the same packet is taken as a
        // message of the exchange, and a wrong one.
        KexClient client(SSH_BUG_KEXGUESS_NOSKIP);
        ScriptedHost host;
        ASSERT_TRUE(client.Start());
        EXPECT_FALSE(host.Exchange(client, script));
        EXPECT_EQ(client.State(), SSH_STATE_DISCONNECTED);
    }
    {
        // A right guess (same first names) is not dropped: here the host
        // sends none, and the exchange goes on.
        KexClient client;
        ScriptedHost host;
        HostScript matching;
        matching.kex = kKexDefaultKexAlgorithms;
        matching.firstFollows = true;
        ASSERT_TRUE(client.Start());
        ASSERT_TRUE(host.Exchange(client, matching)) << client.ErrorText();
    }
}

// The first exchange as the connection thread runs it: blocking reads of
// connection_in until NEWKEYS has passed.
TEST(KexExchangeTest, BlockingFirstExchangeOnItsOwnThread)
{
    KexClient client;
    client.threaded = true;
    ScriptedHost host("dsa1024.pem");
    HostScript script;
    script.kex = "diffie-hellman-group-exchange-sha256";
    script.hostKeys = "ssh-dss";
    std::atomic<bool> completed{false};
    std::thread connection([&] { completed = ssh_run_guarded([&] { ssh_kex2(client.get()); }); });
    bool exchanged = host.Exchange(client, script);
    if (!exchanged)
        client.get()->stop_requested = 1;
    connection.join();
    ASSERT_TRUE(exchanged) << client.ErrorText();
    EXPECT_TRUE(completed);
    EXPECT_EQ(SessionIdOf(client), host.SessionId());
    EXPECT_EQ(client.host.slots[1], host.Fingerprint());
}

TEST(KexExchangeTest, BlockingExchangeEndsWhenStoppedOrWhenTheHostLeaves)
{
    {
        KexClient client;
        client.threaded = true;
        std::atomic<bool> completed{true};
        std::thread connection([&] { completed = ssh_run_guarded([&] { ssh_kex2(client.get()); }); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.get()->stop_requested = 1;
        connection.join();
        EXPECT_FALSE(completed);
        EXPECT_TRUE(client.host.slots[1].empty());
    }
    {
        KexClient client;
        client.threaded = true;
        ScriptedHost host;
        std::atomic<bool> completed{true};
        std::thread connection([&] { completed = ssh_run_guarded([&] { ssh_kex2(client.get()); }); });
        // The host answers the KEXINIT with a DISCONNECT.
        Bytes bye;
        PutBe32(bye, 11);
        PutString(bye, std::string("bye"));
        PutString(bye, std::string(""));
        client.Deliver(host.out.Packet2(SSH2_MSG_DISCONNECT, bye));
        connection.join();
        EXPECT_FALSE(completed);
        EXPECT_EQ(client.State(), SSH_STATE_DISCONNECTED);
    }
}

}  // namespace
