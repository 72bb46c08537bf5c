// The host-selection handshake on its own (frame bytes in, request and reply
// out), and its life in a session: taken for the request, gone once the
// reply is sent, with what the session needs of the request kept.

#include "proxy/HostSelectionHandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HspTestSupport.h"
#include "ProxyEngineFixture.h"
#include "TestSupport.h"

namespace {

using hsp_test::Frame;

class HostSelectionHandshakeTest : public testing::Test {
protected:
    HspReadResult Feed(const std::string& bytes, bool keepForCapture)
    {
        return m_handshake.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false,
                                keepForCapture, &m_log, "UNREG");
    }
    std::string Captured() const
    {
        return std::string(reinterpret_cast<const char*>(m_handshake.CapturedBytes()), m_handshake.CapturedLength());
    }
    HspRequestOutcome Parse()
    {
        HspSessionView session{&m_log, "10.0.0.9:4000-7", m_sessionId, sizeof m_sessionId};
        return m_handshake.ParseRequest(m_service, session);
    }

    CHostSelectionHandshake m_handshake;
    hsp_test::FakeProxyService m_service;
    test_support::RecordingLog m_log{LOG_DEBUG};
    char m_sessionId[33] = "00000000000000000000000000000000";
};

// A frame split over reads is captured whole, only while capture asks for
// it, and a new frame starts a new capture.
TEST_F(HostSelectionHandshakeTest, CaptureKeepsTheWholeFrameAcrossReadsOnlyWhenAsked)
{
    const std::string frame = Frame("host;10.1.2.3:23;termtype;vt100");
    struct Case {
        const char* name;
        bool keep;
        std::string expected;
    };
    for (const Case& c : {Case{"kept", true, frame}, Case{"not kept", false, ""}}) {
        SCOPED_TRACE(c.name);
        m_handshake.Begin();
        ASSERT_EQ(Feed(frame.substr(0, 7), c.keep), HspReadResult::NeedMore);
        EXPECT_TRUE(m_handshake.IsReading());
        ASSERT_EQ(Feed(frame.substr(7, 30), c.keep), HspReadResult::NeedMore);
        ASSERT_EQ(Feed(frame.substr(37), c.keep), HspReadResult::Complete);
        EXPECT_EQ(Captured(), c.expected);
        m_handshake.EndReading();
        m_handshake.DropCapture();
        EXPECT_EQ(m_handshake.CapturedLength(), 0u);
    }
    // Bytes of an ended frame are not carried into the next one.
    ASSERT_EQ(Feed(frame.substr(0, 20), true), HspReadResult::NeedMore);
    m_handshake.EndReading();
    ASSERT_EQ(Feed(frame, true), HspReadResult::Complete);
    EXPECT_EQ(Captured(), frame);
}

// The request is parsed from the frame read, and a new handshake round
// leaves nothing of the earlier request (its credentials least of all).
TEST_F(HostSelectionHandshakeTest, ParsesTheFrameAndBeginForgetsTheEarlierRequest)
{
    ASSERT_EQ(Feed(Frame("host;10.1.2.3:23;termtype;vt220;termrows;30;disconnecthost;3;sshusername;6164;"
                         "sshpassword;707764;reconnect;1b52"),
                   false),
              HspReadResult::Complete);
    ASSERT_EQ(Parse(), HspRequestOutcome::Connect);
    const HspRequest& request = m_handshake.Request();
    EXPECT_STREQ(request.termType, "vt220");
    EXPECT_EQ(request.termRows, 30);
    EXPECT_EQ(request.hostReleaseCode, 3);
    EXPECT_EQ(request.hostService, hsp_test::FakeHostService(0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.sshPassword), request.sshPasswordLength), "pwd");
    m_handshake.Begin();
    EXPECT_FALSE(m_handshake.IsReading());
    EXPECT_EQ(request.termType[0], '\0');
    EXPECT_EQ(request.sshPasswordLength, 0);
    EXPECT_EQ(request.sshPassword[0], 0);
    EXPECT_EQ(request.reconnectLength, 0);
    EXPECT_EQ(request.hostReleaseCode, 0);
    EXPECT_EQ(request.hostService, nullptr);
}

using namespace proxytest;

class HandshakeLifeTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }

    // The reply's fields to a request for the echo host naming the session ID.
    std::unique_ptr<TestClient> Return(const std::string& sessionId, const std::string& extraFields,
                                       std::string* reply)
    {
        auto client = std::make_unique<TestClient>(m_proxyPort);
        if (!client->IsConnected() ||
            !client->SendAll(HspFrame("host;" + HostText() + ";sessionid;" + sessionId + extraFields)) ||
            !ReadHspReply(*client, *reply))
            return nullptr;
        return client;
    }
    // Waits until the client's session has let go of its handshake.
    bool HandshakeGone(TestClient& client)
    {
        SessionUse held{FindSessionOf(Table(), client)};
        return held.session != nullptr && WaitFor([&] { return held.session->GetHandshake() == nullptr; });
    }
};

TEST_F(HandshakeLifeTest, TheSessionLetsGoOfItsHandshakeOnceTheReplyIsSent)
{
    auto client = OpenSession(";termtype;vt100;reconnect;1b52");
    ASSERT_TRUE(client) << Log();
    EXPECT_TRUE(HandshakeGone(*client));
    ExpectEcho(*client, "still relayed");
}

// The older session answers a returning client with the client's handshake
// and then lets it go, but keeps its request's "disconnecthost": a later
// return to it is refused as the request asked.
TEST_F(HandshakeLifeTest, AReturningClientsHostReleaseOutlivesItsHandshake)
{
    std::string reply;
    auto first = OpenSession();
    ASSERT_TRUE(first) << Log();
    std::string sessionId;
    {
        SessionUse held{FindSessionOf(Table(), *first)};
        ASSERT_NE(held.session, nullptr);
        sessionId = held.session->GetSessionId();
    }
    auto second = Return(sessionId, ";disconnecthost;3", &reply);
    ASSERT_TRUE(second);
    ASSERT_EQ(ReplyField(reply, "errorstatus"), "0") << Log();
    ASSERT_TRUE(WaitForLog("to make room for")) << Log();
    EXPECT_TRUE(HandshakeGone(*second));
    ExpectEcho(*second, "resumed");
    // The ID the returning client was given: the session it went through
    // first may still be in the table with the same client address.
    std::string secondId = ReplyField(reply, "sessionid");
    ASSERT_FALSE(secondId.empty()) << reply;
    auto third = Return(secondId, "", &reply);
    ASSERT_TRUE(third);
    EXPECT_EQ(ReplyField(reply, "errorstatus"), std::to_string(HSP_NEW_TARGET));
    EXPECT_TRUE(WaitForLog("was configured to always close connection. Creating new session")) << Log();
    EXPECT_TRUE(HandshakeGone(*third));
    ExpectEcho(*third, "a new host connection");
    EXPECT_EQ(m_host.Connections(), 2);
}

}  // namespace
