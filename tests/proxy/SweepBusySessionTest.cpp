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

    int CountInLog(const std::string& text) const
    {
        std::string log = Log();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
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

// Checks that find the session not idle the way they ask leave it as it is.
TEST_F(SweepBusySessionTest, AQueuedCheckThatNoLongerHoldsChangesNothing)
{
    struct Case {
        const char* name;
        int state;
        int64_t idleSeconds;
    };
    const Case cases[] = {
        {"client check, client active", PSS_CLIENT_INACTIVE, 0},
        {"client check, client active within its time-out", PSS_CLIENT_INACTIVE, 59},
        {"host check, client attached", PSS_HOST_INACTIVE, 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = OpenSession();
        ASSERT_TRUE(client);
        ExpectEcho(*client, c.name);
        SessionUse held{FindSessionOf(Table(), *client)};
        ASSERT_NE(held.session, nullptr);
        ASSERT_TRUE(WaitFor([&] { return held.session->GetUseCount() == 1; }));
        m_clock.Advance(c.idleSeconds);

        const std::string dispatched = held.session->GetName() + std::string(": Session dispatched (PSDT_STATE:") +
                                       ProxySessionStateName(c.state) + ")";
        int before = CountInLog(dispatched);
        held.session->QueueState(c.state);
        ASSERT_TRUE(WaitForLog(dispatched, before + 1));
        ASSERT_TRUE(WaitFor([&] { return held.session->GetUseCount() == 1; }));

        EXPECT_TRUE(held.session->HasClientLink());
        EXPECT_EQ(held.session->GetCurrentState(), PSS_READY);
        EXPECT_FALSE(held.session->IsAborted());
        ExpectEcho(*client, "still attached");
    }
    EXPECT_EQ(CountInLog("Closing inactive"), 0);
}

}  // namespace
