// The sweeper queues its inactivity checks for every session it finds idle,
// also one that is busy in a step (in use) at that moment; the session then
// checks again under its own lock, so a check that comes for a session that
// is no longer idle, or not idle the way the check asks, changes nothing.

#include <gtest/gtest.h>

#include "ProxyEngineFixture.h"
#include "proxy/ProxySessionState.h"

using namespace proxytest;

namespace {

class SweepBusySessionTest : public ManualSweepFixture<ProxyEngineTest> {
protected:
    std::string LogLevel() const override { return "debug"; }

    // Queues the check for a client's session after the clock moved on by
    // the idle time, waits until the session ran it, and expects the
    // session just as it was.
    void ExpectQueuedCheckChangesNothing(int state, int64_t idleSeconds)
    {
        SCOPED_TRACE(std::string(ProxySessionStateName(state)) + " after " + std::to_string(idleSeconds) + " s");
        auto client = OpenSession();
        ASSERT_TRUE(client);
        ExpectEcho(*client, "active");
        SessionUse held{FindSessionOf(Table(), *client)};
        ASSERT_NE(held.session, nullptr);
        ASSERT_TRUE(WaitFor([&] { return held.session->GetUseCount() == 1; }));
        m_clock.Advance(idleSeconds);

        const std::string dispatched = held.session->GetName() + std::string(": Session dispatched (PSDT_STATE:") +
                                       ProxySessionStateName(state) + ")";
        int before = CountInLog(dispatched);
        held.session->QueueState(state);
        ASSERT_TRUE(WaitForLog(dispatched, before + 1));
        ASSERT_TRUE(WaitFor([&] { return held.session->GetUseCount() == 1; }));

        EXPECT_TRUE(held.session->HasClientLink());
        EXPECT_EQ(held.session->GetCurrentState(), PSS_READY);
        EXPECT_FALSE(held.session->IsAborted());
        ExpectEcho(*client, "still attached");
    }

};

TEST_F(SweepBusySessionTest, AnIdleClientOfASessionInUseIsClosedBySweep)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ExpectEcho(*client, "x");
    SessionUse busy{FindSessionOf(Table(), *client)};
    ASSERT_NE(busy.session, nullptr);
    ASSERT_TRUE(WaitFor([&] { return busy.session->GetUseCount() == 1; }));

    m_clock.Advance(61);
    // The test's own use makes the session look busy to the sweep.
    ASSERT_GE(busy.session->GetUseCount(), 1);
    Table().Sweep(m_clock.Now());
    EXPECT_TRUE(client->SeesEnd());
    EXPECT_TRUE(WaitForLog("Closing inactive client link (no activity for 60 seconds)"));
    EXPECT_TRUE(WaitFor([&] { return !busy.session->HasClientLink(); }));
    EXPECT_NE(busy.session->GetHostLink(), nullptr) << "the host stays for the client's return";
    EXPECT_EQ(m_host.Connections(), 1);
}

// A client check that finds the client active leaves it attached.
TEST_F(SweepBusySessionTest, AClientCheckForAnActiveClientChangesNothing)
{
    // The clock moves on between the cases but never past the client time-out.
    for (int64_t idleSeconds : {0, 59})
        ExpectQueuedCheckChangesNothing(PSS_CLIENT_INACTIVE, idleSeconds);
    EXPECT_EQ(CountInLog("Closing inactive"), 0);
}

// Clients never time out here, so only the host check could act, and it
// finds the client attached however long the host has been idle.
class AttachedClientSweepTest : public SweepBusySessionTest {
protected:
    std::string ProxyOptions() const override { return "    timeout 0s\n"; }
};

TEST_F(AttachedClientSweepTest, AHostCheckForASessionWithItsClientChangesNothing)
{
    ExpectQueuedCheckChangesNothing(PSS_HOST_INACTIVE, 121);
    EXPECT_EQ(CountInLog("Closing inactive"), 0);
}

}  // namespace
