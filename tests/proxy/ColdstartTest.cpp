// A coldstart ends the older sessions of its client's address that are set
// up (their client had its reply); sessions of that address that are still
// reading their request or connecting their host belong to clients waiting
// for an answer, and get it.

#include <gtest/gtest.h>

#include "ProxyEngineFixture.h"

using namespace proxytest;

namespace {

// Clients may name any host, so one of them can wait for a host that does
// not answer beside sessions of the echo host.
class ColdstartTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "debug"; }
    std::string ProxyServers() const override { return "*"; }
};

// A host whose listen queue is full: its SYNs are dropped until Open.
class SilentHost {
public:
    SilentHost() : m_listener(ListenOnLoopback(0, &m_port)), m_queued(m_port) {}
    ~SilentHost() { close(m_listener); }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

    bool IsSilent() const { return m_queued.IsConnected(); }
    std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Makes room in the queue: the proxy's next SYN is answered.
    bool Open() { return listen(m_listener, 16) == 0; }

private:
    int m_port = 0;
    int m_listener;
    TestClient m_queued;
};

TEST_F(ColdstartTest, SessionsNotYetSetUpKeepTheirClientsAndGetTheirReplies)
{
    SilentHost silent;
    ASSERT_TRUE(silent.IsSilent());

    auto setUp = OpenSession();
    ASSERT_TRUE(setUp);
    ExpectEcho(*setUp, "before the coldstart");

    const std::string halfwayFrame = HspFrame("host;" + HostText());
    auto halfway = std::make_unique<TestClient>(m_proxyPort);
    ASSERT_TRUE(halfway->SendAll(halfwayFrame.substr(0, 20)));
    ASSERT_TRUE(WaitForLog("Waiting for more HSP data."));

    auto connecting = std::make_unique<TestClient>(m_proxyPort);
    ASSERT_TRUE(connecting->SendAll(HspFrame("host;" + silent.Text())));
    ASSERT_TRUE(WaitForLog("Attempting to connect to host service '#" + silent.Text() + "'"));

    auto cold = std::make_unique<TestClient>(m_proxyPort);
    std::string reply;
    ASSERT_TRUE(cold->SendAll(HspFrame("host;" + HostText() + ";coldstart;1")));
    ASSERT_TRUE(ReadHspReply(*cold, reply));
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    ExpectEcho(*cold, "after the coldstart");

    // The one session that was set up is ended.
    EXPECT_TRUE(setUp->SeesEnd());
    ASSERT_TRUE(WaitForLog("per Coldstart request.")) << Log();
    EXPECT_EQ(CountInLog("per Coldstart request."), 1) << Log();

    // The client half-way through its request finishes it and is served.
    ASSERT_TRUE(halfway->SendAll(halfwayFrame.substr(20))) << Log();
    ASSERT_TRUE(ReadHspReply(*halfway, reply)) << Log();
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    ExpectEcho(*halfway, "served after all");

    // The client waiting for its host connect is answered once the host is.
    ASSERT_TRUE(silent.Open());
    ASSERT_TRUE(ReadHspReply(*connecting, reply)) << Log();
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    EXPECT_EQ(CountInLog("per Coldstart request."), 1) << Log();
}

}  // namespace
