// How a returning client takes hold of its older session: the older
// session's lock is taken in address order or only tried, so no two
// hand-overs wait for each other for ever; a session that is still taking a
// client refuses the next one with errorstatus 13; a session that is ending
// or has no host is no session to return to (errorstatus 1); and the return
// itself counts as the client's activity for the sweeper.

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

#include "ProxyEngineFixture.h"
#include "platform/LocalTime.h"

using namespace proxytest;

namespace {

// The local port of a test client's connection, as the proxy names its peer.
int LocalPort(const TestClient& client)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

std::string ErrorStatus(const std::string& reply)
{
    return ReplyField(reply, "errorstatus");
}

class SessionReturnTest : public ProxyEngineTest {
protected:
    static constexpr char kWaitingForMore[] = "Waiting for more HSP data.";

    std::string LogLevel() const override { return "debug"; }

    // A client with a new session of the echo host, and the session's ID.
    std::unique_ptr<TestClient> Open(std::string& sessionId)
    {
        auto client = std::make_unique<TestClient>(m_proxyPort);
        std::string reply;
        if (!client->SendAll(HspFrame("host;" + HostText())) || !ReadHspReply(*client, reply) ||
            ErrorStatus(reply) != "0")
            return nullptr;
        sessionId = ReplyField(reply, "sessionid");
        return client;
    }

    std::string ReturnFrame(const std::string& sessionId, const std::string& extra = "")
    {
        return HspFrame("host;" + HostText() + ";sessionid;" + sessionId + extra);
    }

    // Waits until the session with the ID has let its client go and waits in PSS_READY.
    bool WaitDetached(const std::string& sessionId)
    {
        return WaitFor([&] {
            SessionUse use{Table().FindBySessionId(sessionId.c_str(), nullptr)};
            return use.session && !use.session->HasClientLink() && use.session->GetCurrentState() == PSS_READY;
        });
    }


    uint32_t NumberOf(const std::string& sessionId)
    {
        SessionUse use{Table().FindBySessionId(sessionId.c_str(), nullptr)};
        return use.session ? use.session->GetNumber() : 0;
    }

    // Waits until the client's new session has armed the read of its
    // request: its first step ran and no job runs it (the caller's use aside).
    bool WaitForRequestRead(TestClient& client)
    {
        return WaitFor([&] {
            SessionUse use{FindSessionOf(Table(), client)};
            return use.session && use.session->GetCurrentState() == PSS_CONFIGURE &&
                   use.session->GetUseCount() == 1;
        });
    }
};

// The older session keeps far more output than the sockets between the
// proxy and a client can take, so a replay to a returning client that does
// not read mostly waits in the proxy. A second client for the same ID either
// meets the session while it still takes the first client, or displaces
// that client; neither waits for the other's replay.
class BlockedReplayTest : public SessionReturnTest {
protected:
    static constexpr size_t kKept = 16u << 20;
    std::string HostOptions() const override { return "    reconnect-buffer 20971520\n"; }

    // Sends kKept pattern bytes through the echo host and checks them as they come back.
    void PumpPattern(TestClient& client)
    {
        std::atomic<bool> sendFailed{false};
        std::thread writer([&] {
            std::vector<char> chunk(65536);
            for (size_t offset = 0; offset < kKept; offset += chunk.size()) {
                for (size_t i = 0; i < chunk.size(); ++i)
                    chunk[i] = PatternByte(offset + i);
                if (!client.SendAll(chunk.data(), chunk.size())) {
                    sendFailed = true;
                    return;
                }
            }
        });
        EXPECT_EQ(ReceivePattern(client), kKept);
        writer.join();
        EXPECT_FALSE(sendFailed);
    }

    // Reads kKept bytes; the count of those that match the pattern in order.
    size_t ReceivePattern(TestClient& client)
    {
        std::vector<char> buffer(65536);
        size_t received = 0;
        while (received < kKept) {
            ssize_t n = client.RecvSome(buffer.data(), std::min(buffer.size(), kKept - received));
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[static_cast<size_t>(i)] != PatternByte(received + static_cast<size_t>(i)))
                    return received + static_cast<size_t>(i);
            received += static_cast<size_t>(n);
        }
        return received;
    }
};

TEST_F(BlockedReplayTest, TwoReturnsAtOnceNeitherWaitsAndOneEndsAttached)
{
    std::string sessionId;
    auto first = Open(sessionId);
    ASSERT_TRUE(first);
    PumpPattern(*first);
    first->Reset();
    ASSERT_TRUE(WaitDetached(sessionId));

    TestClient one(m_proxyPort);
    TestClient two(m_proxyPort);
    ASSERT_TRUE(one.SendAll(ReturnFrame(sessionId)));
    ASSERT_TRUE(two.SendAll(ReturnFrame(sessionId)));
    std::string replyOne;
    std::string replyTwo;
    ASSERT_TRUE(ReadHspReply(one, replyOne));
    ASSERT_TRUE(ReadHspReply(two, replyTwo));
    std::multiset<std::string> statuses{ErrorStatus(replyOne), ErrorStatus(replyTwo)};
    TestClient* winner = nullptr;
    TestClient* loser = nullptr;
    if (statuses == std::multiset<std::string>{"0", "13"}) {
        ASSERT_TRUE(WaitForLog("Ignoring connection flood from client"));
        winner = ErrorStatus(replyOne) == "0" ? &one : &two;
        loser = winner == &one ? &two : &one;
        EXPECT_EQ(ReplyField(ErrorStatus(replyOne) == "0" ? replyOne : replyTwo, "sessionid"), sessionId);
    } else {
        ASSERT_EQ(statuses, (std::multiset<std::string>{"0", "0"}));
        ASSERT_TRUE(WaitForLog("to make room for"));
        std::string link = "Dismantling client link 127.0.0.1:" + std::to_string(LocalPort(one)) + " ";
        loser = Log().find(link) != std::string::npos ? &one : &two;
        winner = loser == &one ? &two : &one;
    }
    // The client left out of the session is closed, whatever part of the
    // replay it saw.
    std::vector<char> drain(65536);
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i)
        ended = loser->RecvSome(drain.data(), drain.size()) <= 0;
    EXPECT_TRUE(ended);

    // The attached client gets everything the host sent, then live bytes.
    EXPECT_EQ(ReceivePattern(*winner), kKept);
    ExpectEcho(*winner, "live after the replay");
    EXPECT_EQ(m_host.Connections(), 1);
}

// Two new clients that both choose one session ID (sessionidmode 1) each
// look for the other's session while holding their own session's lock. The
// hand-overs must neither wait for each other for ever nor both end up
// without a host: one client gets a new host session ("New session", 1);
// the other is refused (13) or, once that session is complete, takes it
// over (0), which closes the first client. Every round must end that way,
// whichever order the two requests are handled in.
TEST_F(SessionReturnTest, TwoNewSessionsChoosingOneIdNeverWaitForEachOther)
{
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        char sessionId[33];
        snprintf(sessionId, sizeof sessionId, "5e55101d%024x", round);
        std::string frame = ReturnFrame(sessionId, ";sessionidmode;1");
        // Both requests are completed by their last byte at the same moment,
        // so that the two look-ups often overlap.
        int waiting = CountInLog(kWaitingForMore);
        TestClient one(m_proxyPort);
        TestClient two(m_proxyPort);
        ASSERT_TRUE(one.SendAll(frame.substr(0, frame.size() - 1)));
        ASSERT_TRUE(two.SendAll(frame.substr(0, frame.size() - 1)));
        ASSERT_TRUE(WaitForLog(kWaitingForMore, waiting + 2));
        ASSERT_TRUE(one.SendAll(frame.substr(frame.size() - 1)));
        ASSERT_TRUE(two.SendAll(frame.substr(frame.size() - 1)));
        std::string replyOne;
        std::string replyTwo;
        ASSERT_TRUE(ReadHspReply(one, replyOne));
        ASSERT_TRUE(ReadHspReply(two, replyTwo));
        std::string statusOne = ErrorStatus(replyOne);
        std::string statusTwo = ErrorStatus(replyTwo);
        bool oneIsNew = statusOne == "1";
        ASSERT_TRUE(oneIsNew != (statusTwo == "1")) << statusOne << " " << statusTwo;
        const std::string& other = oneIsNew ? statusTwo : statusOne;
        ASSERT_TRUE(other == "0" || other == "13") << other;
        // The client that took the session over is the one left; else the new session's.
        bool oneRemains = oneIsNew == (other == "13");
        TestClient& remaining = oneRemains ? one : two;
        TestClient& closed = oneRemains ? two : one;
        ExpectEcho(remaining, "round " + std::to_string(round));
        EXPECT_TRUE(closed.SeesEnd());
        EXPECT_EQ(m_host.Connections(), round + 1);
        EXPECT_EQ(ReplyField(oneRemains ? replyOne : replyTwo, "sessionid"), sessionId);
    }
}

// The operator ends a detached session just before its client comes back:
// the session is marked aborted at once, so the return must never be handed
// to it, whether the look-up still finds it aborted, terminating or not at
// all. Each round races the end of the session against the return.
TEST_F(SessionReturnTest, AReturnToASessionThatIsBeingEndedGetsANewOne)
{
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string sessionId;
        auto first = Open(sessionId);
        ASSERT_TRUE(first);
        ExpectEcho(*first, "before");
        first->Close();
        ASSERT_TRUE(WaitDetached(sessionId));
        uint32_t number = NumberOf(sessionId);
        ASSERT_NE(number, 0u);

        TestClient back(m_proxyPort);
        ASSERT_TRUE(WaitForRequestRead(back));
        ASSERT_EQ(m_application->TerminateSession(number), 1);
        ASSERT_TRUE(back.SendAll(ReturnFrame(sessionId)));
        std::string reply;
        ASSERT_TRUE(ReadHspReply(back, reply));
        EXPECT_EQ(ErrorStatus(reply), "1");
        EXPECT_NE(ReplyField(reply, "sessionid"), sessionId);
        ExpectEcho(back, "a new host session");
        EXPECT_EQ(m_host.Connections(), 2 * (round + 1));
    }
    EXPECT_TRUE(WaitForLog("expired. Creating new session", kRounds));
}

using ReturnSweepTest = ManualSweepFixture<SessionReturnTest>;

// A client that comes back to a session that sat without a client for
// longer than the client time-out has just been active: its return, not the
// session's last traffic, is what the client time-out counts from.
TEST_F(ReturnSweepTest, AReturningClientIsIdleOnlyFromItsReturnOn)
{
    std::string sessionId;
    auto first = Open(sessionId);
    ASSERT_TRUE(first);
    ExpectEcho(*first, "kept");
    first->Close();
    ASSERT_TRUE(WaitDetached(sessionId));
    m_clock.Advance(100);
    Table().Sweep(m_clock.Now());

    const std::string kick = "Session dispatched (PSDT_KICKER";
    int kicks = CountInLog(kick);
    TestClient back(m_proxyPort);
    ASSERT_TRUE(back.SendAll(ReturnFrame(sessionId)));
    std::string reply;
    ASSERT_TRUE(ReadHspReply(back, reply));
    ASSERT_EQ(ErrorStatus(reply), "0");
    std::string replay;
    ASSERT_TRUE(back.RecvExactly(replay, 4));
    EXPECT_EQ(replay, "kept");
    {
        // The sweeper passes over a session in use: the resumption's last
        // step (a kick) and this look-up's use are over before it runs.
        SessionUse session{Table().FindBySessionId(sessionId.c_str(), nullptr)};
        ASSERT_NE(session.session, nullptr);
        ASSERT_TRUE(WaitForLog(kick, kicks + 1));
        ASSERT_TRUE(WaitFor([&] {
            return session.session->GetCurrentState() == PSS_READY && session.session->GetUseCount() == 1;
        }));
        EXPECT_EQ(session.session->GetLastActivity(), m_clock.Now());
    }

    // A sweep right after the return leaves the client alone (it does not
    // even mark the session); one past the client time-out from the return
    // on closes it.
    Table().Sweep(m_clock.Now());
    {
        SessionUse session{Table().FindBySessionId(sessionId.c_str(), nullptr)};
        ASSERT_NE(session.session, nullptr);
        EXPECT_NE(session.session->GetSweepMark(), m_clock.Now() - 120);
    }
    m_clock.Advance(61);
    Table().Sweep(m_clock.Now());
    EXPECT_TRUE(back.SeesEnd());
    EXPECT_TRUE(WaitForLog("Closing inactive client link (no activity for 60 seconds)"));
    EXPECT_EQ(CountInLog("Closing inactive client link"), 1);
    EXPECT_EQ(m_host.Connections(), 1);
}

}  // namespace
