// Channels of a client session against a scripted host: the channel table,
// both windows with their adjustments (saturating at 2^32-1), data split by
// the host's window and packet size, extended data to the client's stderr,
// a slow client holding the host back through the window, and the host's
// messages that end the session: a channel that is not there, data beyond
// the window, a refused session open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshChannelTestHost.h"

namespace {

using ssh_test::Bytes;
using ssh_test::HostMessage;
using ssh_test::kHostChannel;
using ssh_test::LoopHost;
using ssh_test::Payload;
using ssh_test::Reader;
using ssh_test::TestSession;

Bytes Filled(size_t n, uint8_t seed)
{
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return bytes;
}

ChannelEntry* NewChannel(TestSession& session)
{
    ChannelEntry* c = nullptr;
    EXPECT_TRUE(ssh_run_guarded([&] {
        c = channel_new(session.get(), "session", SSH_CHANNEL_OPENING, SSHSOCK_none(), SSHSOCK_none(), SSHSOCK_none(),
                        CHAN_SES_WINDOW_DEFAULT, CHAN_SES_PACKET_DEFAULT, CHAN_EXTENDED_WRITE, "test", 0);
    }));
    return c;
}

// The data messages (recipient, bytes) the host received.
std::vector<std::pair<uint32_t, Bytes>> DataOf(const std::vector<HostMessage>& messages)
{
    std::vector<std::pair<uint32_t, Bytes>> data;
    for (const HostMessage& message : LoopHost::OfType(messages, SSH2_MSG_CHANNEL_DATA)) {
        Reader reader(message.data);
        uint32_t recipient = reader.U32();
        data.emplace_back(recipient, reader.Str());
    }
    return data;
}

// The sum of the window adjustments the host received for its channel.
uint64_t AdjustedBy(const std::vector<HostMessage>& messages)
{
    uint64_t total = 0;
    for (const HostMessage& message : LoopHost::OfType(messages, SSH2_MSG_CHANNEL_WINDOW_ADJUST)) {
        Reader reader(message.data);
        EXPECT_EQ(reader.U32(), kHostChannel);
        total += reader.U32();
    }
    return total;
}

Bytes DataMessage(int id, const Bytes& data)
{
    return Payload().U32(static_cast<uint32_t>(id)).Str(data);
}

TEST(SshChannelTable, NumbersTakeTheLowestFreeSlotAndTheTableGrowsByTen)
{
    TestSession session;
    std::vector<ChannelEntry*> channels;
    for (int i = 0; i < 11; ++i)
        channels.push_back(NewChannel(session));
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(channels[i]->self, i);
    EXPECT_EQ(session->channels.channels_alloc, 20u);
    EXPECT_TRUE(session.host.Logged("channel: expanding 20"));

    ASSERT_TRUE(ssh_run_guarded([&] {
        channel_release(session.get(), channels[0]);
        channel_release(session.get(), channels[4]);
    }));
    EXPECT_EQ(NewChannel(session)->self, 0);
    EXPECT_EQ(NewChannel(session)->self, 4);
    EXPECT_EQ(NewChannel(session)->self, 11);
}

TEST(SshChannelTable, LookupsTellFreeSlotsZombiesAndNumbersOutsideTheTable)
{
    TestSession session;
    ChannelEntry* c = NewChannel(session);
    EXPECT_EQ(channel_by_id(session.get(), 0), c);
    EXPECT_EQ(channel_find(session.get(), 0), c);
    EXPECT_EQ(channel_by_id(session.get(), 3), nullptr);
    EXPECT_TRUE(session.host.Logged("channel_by_id: 3: bad id: channel free"));
    EXPECT_EQ(channel_by_id(session.get(), 10), nullptr);
    EXPECT_EQ(channel_by_id(session.get(), -1), nullptr);
    EXPECT_TRUE(session.host.Logged("channel_by_id: -1: bad id"));

    chan_set_dead(c);
    EXPECT_EQ(channel_by_id(session.get(), 0), c);
    EXPECT_EQ(channel_find(session.get(), 0), nullptr);
    EXPECT_TRUE(session.host.Logged("Non-public channel 0, type 14."));
    EXPECT_EQ(channel_still_open(session.get()), 0);
}

TEST(SshChannelTable, OpenMessageListsOpeningAndOpenChannels)
{
    TestSession session;
    ChannelEntry* opening = NewChannel(session);
    ChannelEntry* zombie = NewChannel(session);
    chan_set_dead(zombie);
    ASSERT_TRUE(ssh_run_guarded([&] { buffer_add(session.get(), &opening->input, "abc", 3); }));
    char* text = nullptr;
    ASSERT_TRUE(ssh_run_guarded([&] { text = channel_open_message(session.get()); }));
    EXPECT_STREQ(text, "The following connections are open:\r\n  #0 test (t3 r-1 i0/3 o0/0)\r\n");
    xfree(session.get(), text);
}

TEST(SshChannelOpen, SessionChannelOpensWithItsWindowAndPacketSize)
{
    LoopHost loop;
    loop.OpenSession();
    EXPECT_EQ(loop.Pass(), 1);
    std::vector<HostMessage> sent = loop.HostReceive();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, SSH2_MSG_CHANNEL_OPEN);
    Reader reader(sent[0].data);
    EXPECT_EQ(reader.Text(), "session");
    EXPECT_EQ(reader.U32(), 0u);
    EXPECT_EQ(reader.U32(), 0x10000u);
    EXPECT_EQ(reader.U32(), 0x4000u);
    EXPECT_EQ(reader.Left(), 0u);
    EXPECT_EQ(loop.Session()->type, SSH_CHANNEL_OPENING);
}

TEST(SshChannelOpen, ConfirmationTakesTheHostsNumberAndWindow)
{
    LoopHost loop;
    loop.Confirm(1234, 999);
    EXPECT_EQ(loop.Pass(), 1);
    ChannelEntry* c = loop.Session();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, SSH_CHANNEL_OPEN);
    EXPECT_EQ(c->remote_id, static_cast<int>(kHostChannel));
    EXPECT_EQ(c->remote_window, 1234u);
    EXPECT_EQ(c->remote_maxpacket, 999u);
}

TEST(SshChannelOpen, RefusedSessionOpenEndsTheSessionWithTheReason)
{
    LoopHost loop;
    loop.OpenSession();
    loop.HostSend(SSH2_MSG_CHANNEL_OPEN_FAILURE, Payload().U32(0).U32(4).Str("no room").Str(""));
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_EQ(loop.State(), SSH_ERR_CHANNEL);
    EXPECT_EQ(loop.ErrorText(), "channel 0: open failed: resource shortage: no room");
    EXPECT_EQ(loop.Session(), nullptr);
}

TEST(SshChannelOpen, RefusalWithoutTextForHostsThatSendNone)
{
    LoopHost loop;
    loop.client->compat_flags = SSH_BUG_OPENFAIL_NOTEXT;
    loop.OpenSession();
    loop.HostSend(SSH2_MSG_CHANNEL_OPEN_FAILURE, Payload().U32(0).U32(9));
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_EQ(loop.ErrorText(), "channel 0: open failed: unknown reason");
}

TEST(SshChannelWindow, HostOutputIsGivenBackAsWindowOnceBelowHalf)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    ChannelEntry* c = loop.Session();

    Bytes first = Filled(0x4000, 1);
    loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, first));
    ASSERT_EQ(loop.Pass(), 1);
    // A quarter of the window used: above half, nothing given back yet.
    EXPECT_EQ(c->local_window, 0xC000u);
    EXPECT_EQ(c->local_consumed, 0x4000u);
    EXPECT_EQ(AdjustedBy(loop.HostReceive()), 0u);

    Bytes second = Filled(0x4001, 2);
    loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, second));
    ASSERT_EQ(loop.Pass(), 1);
    EXPECT_EQ(AdjustedBy(loop.HostReceive()), 0x8001u);
    EXPECT_EQ(c->local_window, 0x10000u);
    EXPECT_EQ(c->local_consumed, 0u);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(loop.TakeStdout(), ssh_test::TextOf(both));
}

TEST(SshChannelWindow, KeystrokesLeaveWithinTheHostsWindowAndPacketSize)
{
    LoopHost loop;
    loop.Confirm(0x10000, 0x4000);
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    Bytes keys = Filled(20000, 3);
    loop.Type(keys);
    ASSERT_EQ(loop.Pass(), 1);
    auto data = DataOf(loop.HostReceive());
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].first, kHostChannel);
    EXPECT_EQ(data[0].second.size(), 16384u);
    EXPECT_EQ(data[1].second.size(), 3616u);
    Bytes joined = data[0].second;
    joined.insert(joined.end(), data[1].second.begin(), data[1].second.end());
    EXPECT_EQ(joined, keys);
    EXPECT_EQ(loop.Session()->remote_window, 0x10000u - 20000u);
}

TEST(SshChannelWindow, AClosedWindowHoldsKeystrokesUntilTheHostAdjustsIt)
{
    LoopHost loop;
    loop.Confirm(5, 0x4000);
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    loop.Type("hello world");
    ASSERT_EQ(loop.Pass(), 1);
    auto data = DataOf(loop.HostReceive());
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(ssh_test::TextOf(data[0].second), "hello");
    EXPECT_EQ(loop.Session()->remote_window, 0u);

    // With no window the client stream is not even read.
    loop.Type("!");
    ASSERT_EQ(loop.Pass(), 1);
    EXPECT_TRUE(DataOf(loop.HostReceive()).empty());
    EXPECT_EQ(loop.client.Contents(SSH_STREAM_STDIN), "!");

    loop.HostSend(SSH2_MSG_CHANNEL_WINDOW_ADJUST, Payload().U32(0).U32(100));
    ASSERT_EQ(loop.Pass(), 1);
    std::string rest;
    for (const auto& message : DataOf(loop.HostReceive()))
        rest += ssh_test::TextOf(message.second);
    EXPECT_EQ(rest, " world!");
}

TEST(SshChannelWindow, AdjustmentsSaturateAtTheLargestWindow)
{
    struct Case {
        uint32_t start;
        uint32_t adjust;
        uint32_t expected;
    };
    const Case cases[] = {
        {0x10000, 0x100, 0x10100},
        {0x10000, 0xFFFFFFFF, 0xFFFFFFFF},
        {0xFFFFFFFF, 1, 0xFFFFFFFF},
        {0xFFFFFFF0, 0x0F, 0xFFFFFFFF},
        {0x80000000, 0x80000000, 0xFFFFFFFF},
    };
    for (const Case& row : cases) {
        LoopHost loop;
        loop.Confirm(row.start);
        loop.HostSend(SSH2_MSG_CHANNEL_WINDOW_ADJUST, Payload().U32(0).U32(row.adjust));
        ASSERT_EQ(loop.Pass(), 1);
        EXPECT_EQ(loop.Session()->remote_window, row.expected) << row.start << " + " << row.adjust;
    }
}

TEST(SshChannelWindow, ASlowClientHoldsTheHostBackWithoutLosingOutput)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    ChannelEntry* c = loop.Session();

    // The host fills the window twice; the client takes nothing meanwhile.
    Bytes expected;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            Bytes chunk = Filled(0x4000, static_cast<uint8_t>(round * 4 + i));
            expected.insert(expected.end(), chunk.begin(), chunk.end());
            loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, chunk));
        }
        ASSERT_EQ(loop.Pass(), 1);
    }
    // The first window reached the client's stream and came back as window;
    // the second waits in the channel, and the host has no window left.
    std::vector<HostMessage> sent = loop.HostReceive();
    EXPECT_EQ(AdjustedBy(sent), 0x10000u);
    EXPECT_EQ(buffer_len(&c->output), 0x10000u);
    EXPECT_EQ(c->local_window, 0u);
    EXPECT_EQ(buffer_len(&loop.client.Stream(SSH_STREAM_STDOUT)), 0x10000u);

    std::string received = loop.TakeStdout();
    ASSERT_EQ(loop.Pass(), 1);
    received += loop.TakeStdout();
    EXPECT_EQ(received, ssh_test::TextOf(expected));
    EXPECT_EQ(AdjustedBy(loop.HostReceive()), 0x10000u);
}

TEST(SshChannelData, BigPacketWithinTheWindowIsTakenWithANote)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    Bytes big = Filled(20000, 4);
    loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, big));
    ASSERT_EQ(loop.Pass(), 1);
    EXPECT_TRUE(loop.client.host.Logged("channel 0: rcvd big packet 20000, maxpack 16384"));
    EXPECT_EQ(loop.TakeStdout(), ssh_test::TextOf(big));
}

TEST(SshChannelData, ExtendedDataGoesToTheClientsStderr)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostSend(SSH2_MSG_CHANNEL_EXTENDED_DATA, Payload().U32(0).U32(1).Str("warning\r\n"));
    loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, ssh_test::BytesOf("output")));
    // Only type 1 (stderr) is extended data the client knows.
    loop.HostSend(SSH2_MSG_CHANNEL_EXTENDED_DATA, Payload().U32(0).U32(2).Str("other"));
    ASSERT_EQ(loop.Pass(), 1);
    EXPECT_EQ(loop.TakeStdout(), "output");
    std::string err = loop.TakeStderr();
    EXPECT_NE(err.find("warning\r\n"), std::string::npos);
    EXPECT_EQ(err.find("other"), std::string::npos);
    EXPECT_TRUE(loop.client.host.Logged("channel 0: bad ext data"));
    EXPECT_EQ(loop.Session()->local_window, 0x10000u - 9u - 6u);
}

TEST(SshChannelData, DataAfterTheOutputClosedIsDroppedButGivenBackAsWindow)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    ChannelEntry* c = loop.Session();
    ASSERT_TRUE(ssh_run_guarded([&] { chan_write_failed(loop.client.get(), c); }));
    loop.HostReceive();
    loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, Filled(0x9000, 5)));
    ASSERT_EQ(loop.Pass(), 1);
    EXPECT_EQ(loop.TakeStdout(), "");
    EXPECT_EQ(AdjustedBy(loop.HostReceive()), 0x9000u);
}

// A host message that is logged and dropped while the session goes on.
struct IgnoredCase {
    const char* name;
    int type;
    Bytes payload;
    std::string lines;  // the info lines on the client's screen
};

TEST(SshChannelIgnored, EachMessageIsLoggedAndDroppedAndTheChannelGoesOn)
{
    const std::vector<IgnoredCase> cases = {
        {"window adjustment for a channel that is not there", SSH2_MSG_CHANNEL_WINDOW_ADJUST,
         Payload().U32(5).U32(100),
         "info: channel_by_id: 5: bad id: channel free\r\ninfo: Received window adjust for non-open channel 5.\r\n"},
        {"data beyond the window", SSH2_MSG_CHANNEL_DATA, DataMessage(0, Bytes(0x10001, 'w')),
         "info: channel 0: rcvd too much data 65537, win 65536\r\n"},
        {"extended data beyond the window", SSH2_MSG_CHANNEL_EXTENDED_DATA,
         Payload().U32(0).U32(1).Str(Bytes(0x10001, 'w')),
         "info: channel 0: rcvd too much extended_data 65537, win 65536\r\n"},
    };
    for (const IgnoredCase& row : cases) {
        SCOPED_TRACE(row.name);
        LoopHost loop;
        loop.Confirm();
        ASSERT_EQ(loop.Pass(), 1);
        loop.HostReceive();
        loop.HostSend(row.type, row.payload);
        loop.HostSend(SSH2_MSG_CHANNEL_DATA, DataMessage(0, ssh_test::BytesOf("after")));
        loop.HostSend(SSH2_MSG_CHANNEL_EXTENDED_DATA, Payload().U32(0).U32(1).Str("note"));
        ASSERT_EQ(loop.Pass(), 1);
        EXPECT_EQ(loop.State(), SSH_STATE_CONNECTED);
        EXPECT_EQ(loop.TakeStdout(), "after");
        EXPECT_EQ(loop.TakeStderr(), row.lines + "note");
        // The dropped bytes took nothing from the window.
        EXPECT_EQ(loop.Session()->local_window, 0x10000u - 5u - 4u);
        std::vector<HostMessage> sent = loop.HostReceive();
        EXPECT_TRUE(LoopHost::OfType(sent, SSH2_MSG_DISCONNECT).empty());
        EXPECT_TRUE(LoopHost::OfType(sent, SSH2_MSG_CHANNEL_CLOSE).empty());
    }
}

// A host message that ends the session, and how.
struct HostileCase {
    const char* name;
    int setup;  // 0: open session, 1: only the open sent, 2: after the host's EOF
    int type;
    Bytes payload;
    int state;
    std::string message;  // DISCONNECT reason, or the error text
};

std::vector<HostileCase> HostileCases()
{
    const int ended = SSH_STATE_DISCONNECTED;
    const int channel = SSH_ERR_CHANNEL;
    return {
        {"data for a channel that is not there", 0, SSH2_MSG_CHANNEL_DATA, DataMessage(5, Bytes(3, 'x')), ended,
         "Received data for nonexistent channel 5."},
        {"extended data for a channel that is not there", 0, SSH2_MSG_CHANNEL_EXTENDED_DATA,
         Payload().U32(5).U32(1).Str("x"), ended, "Received extended_data for bad channel 5."},
        {"EOF for a channel that is not there", 0, SSH2_MSG_CHANNEL_EOF, Payload().U32(5), ended,
         "Received ieof for nonexistent channel 5."},
        {"CLOSE for a channel that is not there", 0, SSH2_MSG_CHANNEL_CLOSE, Payload().U32(5), ended,
         "Received oclose for nonexistent channel 5."},
        {"confirmation for a channel that is not there", 1, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
         Payload().U32(5).U32(1).U32(100).U32(100), ended, "Received open confirmation for non-opening channel 5."},
        {"second confirmation", 0, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, Payload().U32(0).U32(1).U32(100).U32(100),
         ended, "Received open confirmation for non-opening channel 0."},
        {"refusal of an open channel", 0, SSH2_MSG_CHANNEL_OPEN_FAILURE, Payload().U32(0).U32(1).Str("").Str(""),
         ended, "Received open failure for non-opening channel 0."},
        {"request for a channel that is not there", 0, SSH2_MSG_CHANNEL_REQUEST,
         Payload().U32(5).Str("exit-status").Byte(0).U32(0), channel,
         "client_input_channel_req: channel 5: unknown channel"},
        {"request for channel -1", 0, SSH2_MSG_CHANNEL_REQUEST, Payload().U32(0xFFFFFFFF).Str("shell").Byte(0),
         channel, "client_input_channel_req: request for channel -1"},
        {"extended data after EOF", 2, SSH2_MSG_CHANNEL_EXTENDED_DATA, Payload().U32(0).U32(1).Str("late"), ended,
         "Received extended_data after EOF on channel 0."},
        {"data with bytes left over", 0, SSH2_MSG_CHANNEL_DATA, Payload().U32(0).Str("ok").Byte(1), ended,
         "Packet integrity error."},
    };
}

TEST(SshChannelHostile, EachMessageEndsTheSessionWithItsCodeAndMessageAndDeliversNothing)
{
    for (const HostileCase& row : HostileCases()) {
        SCOPED_TRACE(row.name);
        LoopHost loop;
        if (row.setup == 1) {
            loop.OpenSession();
        } else {
            loop.Confirm();
            ASSERT_EQ(loop.Pass(), 1);
        }
        if (row.setup == 2) {
            loop.HostSend(SSH2_MSG_CHANNEL_EOF, Payload().U32(0));
            ASSERT_EQ(loop.Pass(), 1);
        }
        loop.HostReceive();
        loop.HostSend(row.type, row.payload);
        // A bounded outcome: the pass returns, ended.
        EXPECT_LE(loop.Pass(), 0);
        EXPECT_EQ(loop.State(), row.state);
        if (row.state == SSH_STATE_DISCONNECTED) {
            EXPECT_EQ(loop.DisconnectReason(), row.message);
            EXPECT_TRUE(loop.client.host.Logged("Disconnecting: " + row.message.substr(0, 100)));
        } else {
            EXPECT_EQ(loop.ErrorText(), row.message);
        }
        std::string out = loop.TakeStdout();
        EXPECT_EQ(out.find_first_of("xwe"), std::string::npos) << out.size() << " bytes delivered";
        // Nothing more runs in a session that has ended.
        EXPECT_EQ(loop.Pass(), 0);
    }
}

}  // namespace
