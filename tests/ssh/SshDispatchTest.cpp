/*
 * Drives dispatch_loop with a scripted packet layer in place of the real one and checks which
 * handlers run, what is sent and how the session ends. Each test fills the handler table, queues
 * packets and runs the loop; the loop fetches packets through kFakeOps, whose functions reach the
 * queue through the global g_packets. Handlers report through the loop's argument, a Seen.
 * g_packets must point to a live FakePacketLayer whenever a loop can fetch, send or disconnect.
 */
#include "ssh/transport/SshDispatch.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "SshTestSession.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::TestSession;

// A packet layer that hands out queued (type, sequence number) pairs and
// records what the session sends. Like the real one, a disconnect and a
// blocking read with nothing left end the session's call chain.
struct FakePacketLayer {
    std::deque<std::pair<int, uint32_t>> incoming;
    std::vector<std::string> disconnects;
    std::vector<std::vector<uint32_t>> sent;  // type, then the ints added
    int flushes = 0;
    // Cleared when a message is started and set by a flush, so it ends up true only if a flush
    // followed the last message.
    bool flushedAfterSend = false;
};

// The packet functions receive nothing but the session, so the layer they act on has to be
// reachable from here.
FakePacketLayer* g_packets = nullptr;

// Requires a non-empty queue, because front() on an empty deque is undefined. Both callers check
// first.
int TakePacket(uint32_t* seq)
{
    std::pair<int, uint32_t> packet = g_packets->incoming.front();
    g_packets->incoming.pop_front();
    *seq = packet.second;
    return packet.first;
}

// Returns 0 when nothing is queued and leaves seq untouched. In a polling run a queued type 0
// would look just like an empty queue, which is why type 0 is tested with blocking reads.
int FakePoll(SSHVars*, uint32_t* seq)
{
    return g_packets->incoming.empty() ? 0 : TakePacket(seq);
}

// ssh_abandon_step has to leave the call chain here; if it returned, TakePacket would read from an
// empty queue.
int FakeRead(SSHVars* ctx, uint32_t* seq)
{
    if (g_packets->incoming.empty())
        ssh_abandon_step(ctx, 0);
    return TakePacket(seq);
}

// The reason is stored and the state set before the chain is abandoned, since nothing after
// ssh_abandon_step runs. A reason of more than 255 characters is cut.
void FakeDisconnect(SSHVars* ctx, const char* format, ...)
{
    char reason[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    g_packets->disconnects.emplace_back(reason);
    ctx->state = SSH_STATE_DISCONNECTED;
    ssh_abandon_step(ctx, 0);
}

// Opens a new entry in sent, to which FakeAddInt appends, so a start must come before any added
// integer.
void FakeStart(SSHVars*, int type)
{
    g_packets->sent.push_back({static_cast<uint32_t>(type)});
    g_packets->flushedAfterSend = false;
}

void FakeAddInt(SSHVars*, uint32_t value)
{
    g_packets->sent.back().push_back(value);
}

void FakeSend(SSHVars*) {}

void FakeFlushAll(SSHVars*)
{
    ++g_packets->flushes;
    g_packets->flushedAfterSend = true;
}

// The entries are matched by position and must keep the member order of SshPacketOps.
const SshPacketOps kFakeOps = {FakePoll, FakeRead, FakeDisconnect, FakeStart, FakeAddInt, FakeSend, FakeFlushAll};

// What the handlers saw, through the loop's argument.
struct Seen {
    std::vector<std::pair<int, uint32_t>> calls;
    // May stay null as long as doneAtType is -1: no queued packet has that type, so the handler
    // never writes through it.
    int* done = nullptr;
    int doneAtType = -1;
    int doneValue = 0;
};

void RecordingHandler(SSHVars*, int type, uint32_t seq, void* arg)
{
    Seen* seen = static_cast<Seen*>(arg);
    seen->calls.emplace_back(type, seq);
    if (type == seen->doneAtType)
        *seen->done = seen->doneValue;
}

// Does nothing; the table test needs a second address that can be told apart from
// RecordingHandler.
void OtherHandler(SSHVars*, int, uint32_t, void*) {}

// Notes the call as (-1, 0) before raising the error, so the call is counted whether or not
// error() returns.
void FailingHandler(SSHVars* ctx, int, uint32_t, void* arg)
{
    static_cast<Seen*>(arg)->calls.emplace_back(-1, 0);
    error(ctx, SSH_ERR_CHANNEL, "handler failed");
}

class SshDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_packets = &packets;
        dispatch_set_packet_ops(session.get(), &kFakeOps);
    }
    void TearDown() override { g_packets = nullptr; }

    void Queue(std::initializer_list<std::pair<int, uint32_t>> list)
    {
        for (const auto& packet : list)
            packets.incoming.push_back(packet);
    }

    TestSession session;
    FakePacketLayer packets;
};

TEST_F(SshDispatchTest, SetupRangeAndRegisterFillTheirEntriesOnly)
{
    dispatch_setup(session.get(), RecordingHandler);
    // Both ends are inclusive, so types 20 and 49 change as well, while 19 and 50 keep
    // RecordingHandler.
    dispatch_set_range(session.get(), 20, 49, OtherHandler);
    // The range runs past the table's end and must be clipped to it, clearing the entries from 250
    // up.
    dispatch_set_range(session.get(), 250, 300, nullptr);
    dispatch_register(session.get(), 52, OtherHandler);
    // Neither 255 nor -1 may be written. The check below expects null for each entry from 250 up,
    // although this registration comes after the range was cleared.
    dispatch_register(session.get(), 255, OtherHandler);
    dispatch_register(session.get(), -1, OtherHandler);
    const dispatch_handler* table = session->dispatch.handlers;
    for (int type = 0; type < kSshDispatchSize; ++type) {
        dispatch_handler expected = RecordingHandler;
        if ((type >= 20 && type <= 49) || type == 52)
            expected = OtherHandler;
        if (type >= 250)
            expected = nullptr;
        EXPECT_EQ(table[type], expected) << "type " << type;
    }
}

TEST_F(SshDispatchTest, NonBlockingRunHandlesEveryCompletePacketThenReturnsZero)
{
    dispatch_register(session.get(), 94, RecordingHandler);
    dispatch_register(session.get(), 96, RecordingHandler);
    Queue({{94, 7}, {96, 8}});
    Seen seen;
    // A poll that returns 0 ends the run with result 0. The done pointer may be null, in which
    // case no flag is consulted.
    EXPECT_EQ(dispatch_loop(session.get(), DISPATCH_NONBLOCK, nullptr, &seen), 0);
    std::vector<std::pair<int, uint32_t>> expected = {{94, 7}, {96, 8}};
    EXPECT_EQ(seen.calls, expected);
    EXPECT_TRUE(packets.disconnects.empty());
}

TEST_F(SshDispatchTest, BlockingRunReturnsTheDoneFlagOnceAHandlerSetsIt)
{
    dispatch_set_range(session.get(), 50, 53, RecordingHandler);
    // The flag is set while type 52 is handled, the third packet. The loop looks at it before
    // reading again, so (51, 4) stays queued and the flag's value 5 is the result.
    Queue({{51, 1}, {53, 2}, {52, 3}, {51, 4}});
    int done = 0;
    Seen seen;
    seen.done = &done;
    seen.doneAtType = 52;
    seen.doneValue = 5;
    EXPECT_EQ(dispatch_loop(session.get(), DISPATCH_BLOCK, &done, &seen), 5);
    EXPECT_EQ(seen.calls.size(), 3u);
    EXPECT_EQ(packets.incoming.size(), 1u);
}

TEST_F(SshDispatchTest, TypesWithoutHandlerEndTheSession)
{
    struct Case {
        int mode;
        int type;
    };
    // 42 and 255 are entries nobody registered, 0 is no message, and 300 lies beyond the table and
    // must be refused without indexing it.
    const Case cases[] = {{DISPATCH_NONBLOCK, 42}, {DISPATCH_NONBLOCK, 255}, {DISPATCH_BLOCK, 0}, {DISPATCH_BLOCK, 300}};
    for (const Case& c : cases) {
        TestSession fresh;
        FakePacketLayer freshPackets;
        g_packets = &freshPackets;
        dispatch_set_packet_ops(fresh.get(), &kFakeOps);
        dispatch_register(fresh.get(), 94, RecordingHandler);
        // The first packet proves that the loop was working, the second ends the session, and the
        // third must remain in the queue. That gives one recorded call and one packet left over.
        freshPackets.incoming = {{94, 1}, {c.type, 2}, {94, 3}};
        Seen seen;
        EXPECT_TRUE(Abandoned([&] { dispatch_loop(fresh.get(), c.mode, nullptr, &seen); })) << c.type;
        ASSERT_EQ(freshPackets.disconnects.size(), 1u) << c.type;
        EXPECT_EQ(freshPackets.disconnects[0], "protocol error: rcvd type " + std::to_string(c.type));
        EXPECT_EQ(seen.calls.size(), 1u) << c.type;
        EXPECT_EQ(freshPackets.incoming.size(), 1u) << c.type;
    }
    // The loop's last freshPackets is gone by now, so the pointer goes back to the fixture's own
    // layer.
    g_packets = &packets;
}

// Type 0 is no message: a read that yields it ends the session even when
// dispatch_setup filled every entry.
TEST_F(SshDispatchTest, TypeZeroEndsTheSessionWhateverTheTableHolds)
{
    dispatch_setup(session.get(), RecordingHandler);
    Queue({{0, 1}});
    Seen seen;
    EXPECT_TRUE(Abandoned([&] { dispatch_loop(session.get(), DISPATCH_BLOCK, nullptr, &seen); }));
    EXPECT_TRUE(seen.calls.empty());
    ASSERT_EQ(packets.disconnects.size(), 1u);
    EXPECT_EQ(packets.disconnects[0], "protocol error: rcvd type 0");
}

TEST_F(SshDispatchTest, UnexpectedProtocol2MessageIsAnsweredAndTheSessionGoesOn)
{
    session->proto20_mode = 1;
    dispatch_setup(session.get(), dispatch_protocol_error);
    dispatch_register(session.get(), 94, RecordingHandler);
    // The sequence number has four different bytes, so a swapped or shortened value would show. It
    // is 16909060 in decimal, the form the log line uses.
    Queue({{80, 0x01020304}, {94, 9}});
    Seen seen;
    EXPECT_EQ(dispatch_loop(session.get(), DISPATCH_NONBLOCK, nullptr, &seen), 0);
    // The answer is message 3, SSH2's UNIMPLEMENTED, carrying the sequence number of the refused
    // packet. The loop then goes on to type 94.
    std::vector<std::vector<uint32_t>> expectedSent = {{3, 0x01020304}};
    EXPECT_EQ(packets.sent, expectedSent);
    EXPECT_TRUE(packets.flushedAfterSend);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, 94);
    EXPECT_TRUE(session.host.Logged("dispatch_protocol_error: type 80 seq 16909060"));
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
}

TEST_F(SshDispatchTest, UnexpectedProtocol1MessageIsFatal)
{
    // proto20_mode is not set here, so the same handler that answers under protocol 2 ends the
    // session with an error and sends nothing.
    dispatch_setup(session.get(), dispatch_protocol_error);
    Queue({{17, 4}});
    EXPECT_TRUE(Abandoned([&] { dispatch_loop(session.get(), DISPATCH_NONBLOCK, nullptr, nullptr); }));
    EXPECT_EQ(session->state, SSH_ERR_PROTOCOL);
    EXPECT_STREQ(session->error_text, "protocol error");
    EXPECT_TRUE(packets.sent.empty());
}

// On a proxy thread an error only records the ended state; the packets
// behind it are left for nobody.
TEST_F(SshDispatchTest, HandlerThatEndsTheSessionStopsTheLoop)
{
    dispatch_register(session.get(), 94, FailingHandler);
    Queue({{94, 1}, {94, 2}});
    Seen seen;
    // The call is not wrapped in Abandoned because error() returns to the handler and the handler
    // to the loop. The loop has to notice the ended state itself and return 0 before it takes the
    // second packet.
    EXPECT_EQ(dispatch_loop(session.get(), DISPATCH_NONBLOCK, nullptr, &seen), 0);
    EXPECT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(session->state, SSH_ERR_CHANNEL);
    EXPECT_EQ(packets.incoming.size(), 1u);
}

TEST_F(SshDispatchTest, LoopWithoutPacketLayerIsFatal)
{
    // Takes away the operations that SetUp installed; the loop must report this as a protocol
    // error instead of calling through a null table.
    dispatch_set_packet_ops(session.get(), nullptr);
    EXPECT_TRUE(Abandoned([&] { dispatch_loop(session.get(), DISPATCH_NONBLOCK, nullptr, nullptr); }));
    EXPECT_EQ(session->state, SSH_ERR_PROTOCOL);
}

}  // namespace
