// A session's flow control on its own, over a client and a host link on
// socket pairs: the stall clock that ends a client which takes nothing for
// the write time-out (but never one that takes something, however slowly),
// and the paused reads that start again only once the other side drained.
#include "proxy/SessionFlowControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "ProxyEngineFixture.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"
#include "proxy/SessionRelay.h"
#include "runtime/TcpSocket.h"

namespace {

using proxytest::ProxyEngineTest;

constexpr int kTimeoutSeconds = 10;
constexpr int64_t kTimeoutMs = int64_t{kTimeoutSeconds} * 1000;
// Zero stands for "no kick" and "no stall" in the results below, so the clock starts well away
// from it.
constexpr int64_t kStart = 1000000;

// Time reaches the flow only as arguments, so no test sleeps. The tests fill and reset the relay's
// messages directly to play a side that is slow or has drained.
class SessionFlowControlTest : public ProxyEngineTest {
protected:
    void SetUp() override
    {
        ProxyEngineTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // checked again here before the session is built.
        if (HasFatalFailure())
            return;
        // A session in no table only lends its application to the links.
        m_session = std::make_unique<CProxySession>(m_service, m_application, nullptr);
        m_clientLink = MakeLink(false, &m_clientPeer);
        m_hostLink = MakeLink(true, &m_hostPeer);
        ASSERT_NE(m_clientLink, nullptr);
        ASSERT_NE(m_hostLink, nullptr);
    }

    void TearDown() override
    {
        // The links were given a raw pointer to the session, so they go first. The session in turn
        // goes before the base fixture is torn down.
        m_clientLink.reset();
        m_hostLink.reset();
        m_session.reset();
        // A peer is still -1 when SetUp stopped before making its link.
        for (int fd : {m_clientPeer, m_hostPeer})
            if (fd >= 0)
                close(fd);
        ProxyEngineTest::TearDown();
    }

    std::unique_ptr<CSessionLink> MakeLink(bool isHost, int* peer)
    {
        // One end goes into the link's socket, the other to the caller as a plain descriptor that
        // the fixture must close. On failure the peer is left untouched.
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return nullptr;
        *peer = fds[1];
        CProxyMessage* read = isHost ? &m_relay.HostRead() : &m_relay.ClientRead();
        CProxyMessage* write = isHost ? &m_relay.HostWrite() : &m_relay.ClientWrite();
        return CSessionLink::Create(m_session.get(), std::make_unique<CTcpSocket>(fds[0]), read, write, "flow",
                                    isHost, false, false);
    }

    static void Put(CProxyMessage& message, const char* text)
    {
        int length = static_cast<int>(strlen(text));
        // Reserve is passed the total length, not just the added bytes. A failed assertion here
        // leaves only Put, and the calling test goes on.
        ASSERT_TRUE(message.Reserve(message.GetLength() + length));
        memcpy(message.GetEnd(), text, static_cast<size_t>(length));
        message.Advance(length);
    }

    std::unique_ptr<CProxySession> m_session;
    CSessionRelay m_relay;
    std::unique_ptr<CSessionLink> m_clientLink;
    std::unique_ptr<CSessionLink> m_hostLink;
    int m_clientPeer = -1;
    int m_hostPeer = -1;
    // Bound while both links are still null. The flow sees the links that SetUp makes, and later
    // resets, because it refers to these very members; they must therefore be declared before it.
    CSessionFlowControl m_flow{m_clientLink, m_hostLink, m_relay};
};

TEST_F(SessionFlowControlTest, OutputWaitsOnlyInTheMessagesOfAnAttachedSide)
{
    EXPECT_FALSE(m_flow.ClientOutputWaiting());
    EXPECT_FALSE(m_flow.HostOutputWaiting());
    Put(m_relay.ClientWrite(), "to the client");
    Put(m_relay.HostWrite(), "to the host");
    EXPECT_TRUE(m_flow.ClientOutputWaiting());
    EXPECT_TRUE(m_flow.HostOutputWaiting());
    // Without its link, a side has nothing waiting for it.
    m_clientLink.reset();
    m_hostLink.reset();
    EXPECT_FALSE(m_flow.ClientOutputWaiting());
    EXPECT_FALSE(m_flow.HostOutputWaiting());
}

// One kick at a time watches a stall; a client that took something since
// the clock started gets the whole time-out again from then.
TEST_F(SessionFlowControlTest, StallClockEndsOnlyAClientThatTookNothingForTheTimeOut)
{
    Put(m_relay.ClientWrite(), "waiting");
    // The first note with output waiting starts the clock and returns when to check: 1000000 +
    // 10000 = 1010000.
    EXPECT_EQ(m_flow.NoteClientProgress(false, kStart, kTimeoutSeconds), kStart + kTimeoutMs);
    // A second note while the kick is due schedules none.
    EXPECT_EQ(m_flow.NoteClientProgress(true, kStart + 4000, kTimeoutSeconds), 0);
    // The progress moved the stall's start to 1004000, though the kick already due stays at
    // 1010000.
    EXPECT_EQ(m_flow.GetClientStallSince(), kStart + 4000);

    int64_t kick = -1;
    EXPECT_FALSE(m_flow.CheckClientStall(kStart + kTimeoutMs - 1, kTimeoutSeconds, true, &kick));
    EXPECT_EQ(kick, 0) << "a kick before its due time changes nothing";
    // At 1010000 only 6000 ms have passed since the progress, so the check asks for another kick
    // at 1014000.
    EXPECT_FALSE(m_flow.CheckClientStall(kStart + kTimeoutMs, kTimeoutSeconds, true, &kick));
    EXPECT_EQ(kick, kStart + 4000 + kTimeoutMs) << "progress moves the next check";
    // Now the full 10000 ms have passed without progress: the client counts as stalled and the
    // clock is cleared.
    EXPECT_TRUE(m_flow.CheckClientStall(kStart + 4000 + kTimeoutMs, kTimeoutSeconds, true, &kick));
    EXPECT_EQ(kick, 0);
    EXPECT_EQ(m_flow.GetClientStallSince(), 0);
}

TEST_F(SessionFlowControlTest, StallClockWatchesNothingItNeedNot)
{
    struct Case {
        const char* name;
        bool waiting;
        int timeoutSeconds;
        // Used only by the check, so a session that is not ready still gets its first kick
        // scheduled.
        bool ready;
        int64_t firstKick;
        bool stalled;
    };
    const Case cases[] = {
        {"nothing waits", false, kTimeoutSeconds, true, 0, false},
        {"no write time-out", true, 0, true, 0, false},
        {"session not ready at the kick", true, kTimeoutSeconds, false, kStart + kTimeoutMs, false},
        {"stalled", true, kTimeoutSeconds, true, kStart + kTimeoutMs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A flow of its own keeps one case's clock and due kick out of the next. The relay is
        // shared, so its message is reset instead.
        CSessionFlowControl flow(m_clientLink, m_hostLink, m_relay);
        m_relay.ClientWrite().Reset();
        if (c.waiting)
            Put(m_relay.ClientWrite(), "waiting");
        EXPECT_EQ(flow.NoteClientProgress(false, kStart, c.timeoutSeconds), c.firstKick);
        int64_t kick = -1;
        // At 1100000 the kick is long overdue, so only the case's own conditions decide the
        // outcome.
        EXPECT_EQ(flow.CheckClientStall(kStart + 10 * kTimeoutMs, c.timeoutSeconds, c.ready, &kick), c.stalled);
        EXPECT_EQ(kick, 0);
    }
}

TEST_F(SessionFlowControlTest, ClientThatDrainsStopsTheClock)
{
    Put(m_relay.ClientWrite(), "waiting");
    EXPECT_NE(m_flow.NoteClientProgress(false, kStart, kTimeoutSeconds), 0);
    m_relay.ClientWrite().Reset();
    EXPECT_EQ(m_flow.NoteClientProgress(true, kStart + 1, kTimeoutSeconds), 0);
    EXPECT_EQ(m_flow.GetClientStallSince(), 0);
    int64_t kick = -1;
    // The kick scheduled before the drain still arrives at 1010000 and must find nothing to end.
    EXPECT_FALSE(m_flow.CheckClientStall(kStart + kTimeoutMs, kTimeoutSeconds, true, &kick));
    EXPECT_EQ(kick, 0);
}

TEST_F(SessionFlowControlTest, PausedReadsResumeOnceTheOtherSideDrained)
{
    // The pauses work crosswise: host reads wait for the client's output to drain, client reads
    // for the host's.
    m_flow.PauseHostRead();
    m_flow.PauseClientRead();
    Put(m_relay.ClientWrite(), "for the client");
    Put(m_relay.HostWrite(), "for the host");
    EXPECT_FALSE(m_flow.TakeHostReadResume());
    EXPECT_FALSE(m_flow.TakeClientReadResume());

    m_relay.ClientWrite().Reset();
    EXPECT_TRUE(m_flow.TakeHostReadResume());
    EXPECT_FALSE(m_flow.TakeHostReadResume()) << "a resumed read is no longer paused";
    m_relay.HostWrite().Reset();
    EXPECT_TRUE(m_flow.TakeClientReadResume());
    EXPECT_FALSE(m_flow.TakeClientReadResume());
}

// A detached session's batched host read waits for its kick; a client that
// comes back lets it resume like any paused read.
TEST_F(SessionFlowControlTest, BatchedHostReadWaitsForItsKickWhileDetached)
{
    m_flow.BatchHostRead();
    m_clientLink.reset();
    // Nothing waits for the client here; it is the missing link that holds the batched read back.
    EXPECT_FALSE(m_flow.TakeHostReadResume());
    m_flow.EndHostBatch();
    EXPECT_FALSE(m_flow.IsHostReadPaused());

    m_flow.BatchHostRead();
    // MakeLink overwrites the stored descriptor, so the old peer has to be closed first or it
    // would leak.
    close(m_clientPeer);
    m_clientLink = MakeLink(false, &m_clientPeer);
    EXPECT_TRUE(m_flow.TakeHostReadResume());
    EXPECT_FALSE(m_flow.IsHostReadBatched());
}

TEST_F(SessionFlowControlTest, ForgettingTheClientEndsItsPauseAndStall)
{
    Put(m_relay.ClientWrite(), "waiting");
    m_flow.PauseClientRead();
    m_flow.NoteClientProgress(false, kStart, kTimeoutSeconds);
    // The output is still in the message at this point, so the pause and the clock are cleared by
    // the call itself, not by a drain.
    m_flow.ForgetClient();
    EXPECT_FALSE(m_flow.IsClientReadPaused());
    EXPECT_EQ(m_flow.GetClientStallSince(), 0);
}

}  // namespace
