#include <gtest/gtest.h>

#include "ProxyEngineFixture.h"
#include "platform/LocalTime.h"
#include "proxy/SessionLink.h"

using namespace proxytest;

namespace {

// Waits until no job runs the session (the caller's own use aside).
bool WaitIdle(CProxySession* session)
{
    return WaitFor([&] { return session->GetUseCount() == 1; });
}

// The number of the client's session once no job runs it; 0 when there is none.
uint32_t IdleSessionNumber(CProxySessionTable& table, TestClient& client)
{
    CProxySession* session = FindSessionOf(table, client);
    if (!session)
        return 0;
    uint32_t number = WaitIdle(session) ? session->GetNumber() : 0;
    session->ReleaseUse();
    return number;
}

class RelayTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }
};

// How a client sends a stream through the echo host and reads it back.
struct StreamPace {
    size_t total;
    size_t piece;
    std::chrono::microseconds sendPause;
    size_t readSize;
    std::chrono::microseconds readPause;
};

// Sends the stream from a second thread while reading the echo, and expects
// every byte back in order. The stream never repeats within the relay, so a
// lost, doubled or reordered chunk cannot go unnoticed.
void ExpectStreamEchoed(TestClient& client, const StreamPace& pace)
{
    std::atomic<bool> sendFailed{false};
    std::thread writer([&] {
        std::vector<char> piece(pace.piece);
        for (size_t offset = 0; offset < pace.total; offset += pace.piece) {
            size_t length = std::min(pace.piece, pace.total - offset);
            for (size_t i = 0; i < length; ++i)
                piece[i] = PatternByte(offset + i);
            if (!client.SendAll(piece.data(), length)) {
                sendFailed = true;
                return;
            }
            std::this_thread::sleep_for(pace.sendPause);
        }
    });
    std::vector<char> buffer(pace.readSize);
    size_t received = 0;
    size_t firstMismatch = pace.total;
    while (received < pace.total) {
        ssize_t n = client.RecvSome(buffer.data(), buffer.size());
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && firstMismatch == pace.total; ++i)
            if (buffer[i] != PatternByte(received + i))
                firstMismatch = received + i;
        received += static_cast<size_t>(n);
        std::this_thread::sleep_for(pace.readPause);
    }
    writer.join();
    EXPECT_FALSE(sendFailed);
    EXPECT_EQ(received, pace.total);
    EXPECT_EQ(firstMismatch, pace.total);
}

TEST_F(RelayTest, TenMegabytesCrossTheListenerTheLinkPairAndTheMonitorWithoutLoss)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ExpectStreamEchoed(*client, {10u << 20, 65536, std::chrono::microseconds(0), 65536, std::chrono::microseconds(0)});
    EXPECT_EQ(m_host.Connections(), 1);
}

// A client that types keystroke-sized pieces without pause and reads slowly:
// pieces relayed without a pool hand-off interleave with the pool's jobs as
// buffers fill and drain, and every byte still arrives, in order.
// (The client keeps reading: a client that sends but stops reading for over a
// second while the relay waits to write to it is closed by design.)
TEST_F(RelayTest, AClientThatReadsSlowlyGetsEveryByteInOrder)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    int small = 16384;
    ASSERT_EQ(setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ExpectStreamEchoed(*client, {3u << 20, 700, std::chrono::microseconds(50), 8192, std::chrono::microseconds(1000)});
    EXPECT_EQ(m_host.Connections(), 1);
}

using SessionTableTest = ProxyEngineTest;

TEST_F(SessionTableTest, LookUpsTakeAUseOfTheSessionTheyHandOut)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    SessionUse held{FindSessionOf(Table(), *client)};
    ASSERT_NE(held.session, nullptr);
    ASSERT_TRUE(WaitIdle(held.session));
    CProxySession* session = held.session;

    CProxySession* byId = Table().FindBySessionId(session->GetSessionId(), nullptr);
    EXPECT_EQ(byId, session);
    EXPECT_EQ(session->GetUseCount(), 2);
    CProxySession* byNumber = Table().FindByNumber(session->GetNumber());
    EXPECT_EQ(byNumber, session);
    EXPECT_EQ(session->GetUseCount(), 3);
    EXPECT_TRUE(Table().UseIfPresent(session, session->GetNumber()));
    EXPECT_EQ(session->GetUseCount(), 4);
    for (int i = 0; i < 3; ++i)
        session->ReleaseUse();

    // Nothing found, no use taken.
    std::string upper = session->GetSessionId();
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Table().FindBySessionId(upper.c_str(), nullptr), nullptr);
    EXPECT_EQ(Table().FindBySessionId(session->GetSessionId(), session), nullptr);
    EXPECT_EQ(Table().FindByNumber(session->GetNumber() + 1000), nullptr);
    EXPECT_FALSE(Table().UseIfPresent(session, session->GetNumber() + 1));
    CInetAddress otherPort;
    otherPort.Assign(session->GetClientAddress());
    otherPort.SetPort(session->GetClientAddress().GetPort() + 1);
    CProxySession* found[2] = {};
    EXPECT_EQ(Table().FindAllByClientAddress(otherPort, 0, found, 2), 0);
    EXPECT_EQ(session->GetUseCount(), 1);

    EXPECT_EQ(Table().FindAllByClientAddress(otherPort, 1, found, 2), 1);
    EXPECT_EQ(found[0], session);
    EXPECT_EQ(session->GetUseCount(), 2);
    session->ReleaseUse();
}

TEST_F(SessionTableTest, AFreshSessionWaitsForItsRequestAndIsNeverSwept)
{
    TestClient client(m_proxyPort);
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(WaitForLog("Session state from: PSS_STEADY (0), to: PSS_CONFIGURE (1)"));
    SessionUse held;
    ASSERT_TRUE(WaitFor([&] { return (held.session = FindSessionOf(Table(), client)) != nullptr; }));
    // One state change, then the session waits for the read it armed.
    ASSERT_TRUE(WaitForLog("Start read I/O read. Client Read buffer"));
    EXPECT_EQ(held.session->GetCurrentState(), PSS_CONFIGURE);
    EXPECT_TRUE(held.session->HasClientLink());
    std::string log = Log();
    EXPECT_EQ(log.find("Session state from:"), log.rfind("Session state from:"));

    Table().Sweep(m_application->Now() + 10 * 86400);
    ASSERT_TRUE(client.SendAll(HspFrame("host;" + HostText())));
    std::string reply;
    ASSERT_TRUE(ReadHspReply(client, reply));
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    ExpectEcho(client, "still here");
}

// What a client's end does to its session, by the request's host-release
// code ("disconnecthost"): 1 releases the host on an abort, 2 on an orderly
// close, 3 on both; otherwise the host session waits for the client's return.
struct ClientEndCase {
    const char* name;
    int hostRelease;
    bool reset;
    bool sessionEnds;
};

const ClientEndCase kClientEndCases[] = {
    {"no release, orderly close", 0, false, false},
    {"no release, reset", 0, true, false},
    {"release on abort, orderly close", 1, false, false},
    {"release on abort, reset", 1, true, true},
    {"release on close, orderly close", 2, false, true},
    {"release on close, reset", 2, true, false},
    {"release always, orderly close", 3, false, true},
    {"release always, reset", 3, true, true},
};

using StateMachineTest = ProxyEngineTest;

TEST_F(StateMachineTest, AClientEndReleasesTheHostOnlyAsTheRequestAsked)
{
    int hostConnections = 0;
    for (const ClientEndCase& c : kClientEndCases) {
        SCOPED_TRACE(c.name);
        auto client = OpenSession(";disconnecthost;" + std::to_string(c.hostRelease));
        ASSERT_TRUE(client);
        ++hostConnections;
        ExpectEcho(*client, c.name);
        uint32_t number = IdleSessionNumber(Table(), *client);
        ASSERT_NE(number, 0u);

        if (c.reset)
            client->Reset();
        else
            client->Close();
        if (c.sessionEnds) {
            EXPECT_TRUE(WaitFor([&] { return !IsLive(number); }));
            continue;
        }
        SessionUse kept{Table().FindByNumber(number)};
        ASSERT_NE(kept.session, nullptr);
        EXPECT_TRUE(WaitFor([&] { return !kept.session->HasClientLink(); }));
        EXPECT_TRUE(WaitFor([&] { return kept.session->GetCurrentState() == PSS_READY; }));
        EXPECT_NE(kept.session->GetHostLink(), nullptr);
    }
    EXPECT_EQ(m_host.Connections(), hostConnections);
}

TEST_F(StateMachineTest, AHostThatClosesEndsTheSessionAndTheClient)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ExpectEcho(*client, "before");
    m_host.CloseConnections();
    EXPECT_TRUE(client->SeesEnd());
    EXPECT_TRUE(WaitForLog("Aborting session due to host connection closure"));
    EXPECT_TRUE(WaitFor([&] { return Table().IsEmpty() == 1; }));
}

// The two markers come back through the completion port behind the failed
// read of the host link that the termination closed, so the session is
// destroyed only after that completion was drained.
TEST_F(StateMachineTest, TheFlushMarkersFollowTheCompletionsOfTheDeletedLinks)
{
    auto client = OpenSession(";disconnecthost;2");
    ASSERT_TRUE(client);
    ExpectEcho(*client, "x");
    client->Close();
    ASSERT_TRUE(WaitForLog("Delaying destruction of session"));
    std::string log = Log();
    size_t drained = log.find("Ignoring I/O completion status due to connection closure");
    size_t requeue = log.find("Requeue flush call");
    size_t flush = log.find("Session requests event queue flush");
    size_t delayed = log.find("Delaying destruction of session");
    ASSERT_NE(drained, std::string::npos) << log;
    ASSERT_NE(requeue, std::string::npos);
    ASSERT_NE(flush, std::string::npos);
    EXPECT_LT(log.find("Destroying Host echo link"), drained);
    EXPECT_LT(drained, requeue);
    EXPECT_LT(requeue, flush);
    EXPECT_LT(flush, delayed);
}

TEST_F(StateMachineTest, TerminatingASessionByNumberEndsItAndItsClient)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    uint32_t number = IdleSessionNumber(Table(), *client);
    ASSERT_NE(number, 0u);
    EXPECT_EQ(m_application->TerminateSession(number + 1000), 0);
    EXPECT_EQ(m_application->TerminateSession(number), 1);
    EXPECT_TRUE(client->SeesEnd());
    EXPECT_TRUE(WaitFor([&] { return !IsLive(number); }));
    EXPECT_TRUE(WaitForLog("Destroying session per user request"));
}

TEST_F(StateMachineTest, ASuspendedServiceClosesNewClientsWithoutASession)
{
    m_application->SetProxyServiceState(0, 1);
    ASSERT_TRUE(WaitForLog("main: Proxy service suspended"));
    TestClient refused(m_proxyPort);
    ASSERT_TRUE(refused.IsConnected());
    EXPECT_TRUE(refused.SeesEnd());
    EXPECT_TRUE(WaitForLog("Ignoring connection request for suspended service 'main'"));
    EXPECT_EQ(Table().IsEmpty(), 1);

    m_application->SetProxyServiceState(0, 0);
    ASSERT_TRUE(WaitForLog("main: Proxy service resumed"));
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ExpectEcho(*client, "served again");
}

using SweepTest = ManualSweepFixture<ProxyEngineTest>;

TEST_F(SweepTest, AnIdleClientIsClosedAndLaterItsDetachedHostSession)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ExpectEcho(*client, "x");
    uint32_t number = IdleSessionNumber(Table(), *client);
    ASSERT_NE(number, 0u);

    m_clock.Advance(30);
    Table().Sweep(m_clock.Now());
    ExpectEcho(*client, "not idle long enough");

    m_clock.Advance(61);
    Table().Sweep(m_clock.Now());
    EXPECT_TRUE(client->SeesEnd());
    EXPECT_TRUE(WaitForLog("Closing inactive client link (no activity for 60 seconds). Host link will be closed "
                           "120 seconds from now."));
    {
        SessionUse kept{Table().FindByNumber(number)};
        ASSERT_NE(kept.session, nullptr);
        // The step that closed the client renews the activity after the
        // link is gone: the clock moves on only once that step is over, so
        // the host's time-out is measured from the renewed activity.
        EXPECT_TRUE(WaitFor([&] { return !kept.session->HasClientLink() && kept.session->GetUseCount() == 1; }));
    }

    // The client's closing renewed the activity: the host's time-out counts from there.
    m_clock.Advance(100);
    Table().Sweep(m_clock.Now());
    m_clock.Advance(21);
    Table().Sweep(m_clock.Now());
    EXPECT_TRUE(WaitFor([&] { return !IsLive(number); }));
    EXPECT_TRUE(WaitForLog("Closing inactive session (no client connection for 120 seconds)"));
}

class NoClientTimeoutSweepTest : public SweepTest {
protected:
    std::string ProxyOptions() const override { return "    timeout 0s\n"; }
};

TEST_F(NoClientTimeoutSweepTest, AnAttachedClientKeepsItsSessionPastEveryLimit)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ASSERT_NE(IdleSessionNumber(Table(), *client), 0u);
    for (int sweep = 0; sweep < 3; ++sweep) {
        m_clock.Advance(1000);
        Table().Sweep(m_clock.Now());
    }
    ExpectEcho(*client, "still attached");
}

}  // namespace
