// A session takes buffers when bytes come and gives them back when it waits
// again: an idle session holds no read or write buffer, and its reconnect
// buffer holds storage only for the output it has kept. None of this may
// change what the peers see.

#include <gtest/gtest.h>

#include "ProxyEngineFixture.h"
#include "proxy/ReconnectBuffer.h"
#include "proxy/SessionLink.h"

using namespace proxytest;

namespace {

class IdleStorageTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }

    // The storage of the client's session once no step of it runs.
    CProxySession::HeldStorage Settled(TestClient& client)
    {
        SessionUse held{FindSessionOf(Table(), client)};
        EXPECT_NE(held.session, nullptr);
        if (!held.session)
            return {};
        EXPECT_TRUE(WaitFor([&] { return held.session->GetUseCount() == 1; }));
        return held.session->GetHeldStorage();
    }

    // Waits until the session's messages hold no storage; false when some stays.
    bool MessagesGoIdle(TestClient& client)
    {
        SessionUse held{FindSessionOf(Table(), client)};
        if (!held.session)
            return false;
        return WaitFor([&] {
            CProxySession::HeldStorage storage = held.session->GetHeldStorage();
            return held.session->GetUseCount() == 1 && storage.clientRead == 0 && storage.clientWrite == 0 &&
                   storage.hostRead == 0 && storage.hostWrite == 0;
        });
    }
};

// Text without the reconnect buffer's escape byte or Telnet commands, so
// that what is kept is exactly what was sent.
std::string Piece(int index, size_t length)
{
    std::string text = "piece " + std::to_string(index) + ":";
    while (text.size() < length)
        text.push_back(static_cast<char>('a' + (text.size() + static_cast<size_t>(index)) % 26));
    text.resize(length);
    return text;
}

TEST_F(IdleStorageTest, ASessionThatNeverReceivesHoldsNoBuffer)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ASSERT_TRUE(MessagesGoIdle(*client)) << "an idle session keeps a read or write buffer";
    CProxySession::HeldStorage storage = Settled(*client);
    EXPECT_EQ(storage.reconnect, 0) << "no host output yet, yet the reconnect buffer took storage";
    EXPECT_EQ(storage.reconnectSize, CReconnectBuffer::kDefaultSize);
}

// Bytes that come after the links went idle are received whole, however
// many reads they take, and the buffers go back once they have crossed.
TEST_F(IdleStorageTest, DataArrivingAfterIdleIsRelayedWhole)
{
    auto client = OpenSession();
    ASSERT_TRUE(client);
    ASSERT_TRUE(MessagesGoIdle(*client));
    struct Case {
        const char* name;
        size_t length;
    };
    const Case cases[] = {
        {"one keystroke", 1},
        {"exactly one read", static_cast<size_t>(CSessionLink::kReadSize)},
        {"a burst of many reads", 300000},
        {"a keystroke after the burst", 1},
    };
    size_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i)
            data[i] = PatternByte(offset + i);
        offset += c.length;
        ExpectEcho(*client, data);
        EXPECT_TRUE(MessagesGoIdle(*client)) << "the buffers stayed taken";
    }
    EXPECT_EQ(m_host.Connections(), 1);
}

// The reconnect buffer grows with the kept output to its configured size and
// no further; a returning client gets the newest whole records, the same
// bytes a ring of that size holds, then live output.
TEST_F(IdleStorageTest, AReconnectBufferTakenOnFirstHostOutputKeepsItsSizeAndReplaysTheNewestOutput)
{
    std::string sessionId;
    auto client = std::make_unique<TestClient>(m_proxyPort);
    std::string reply;
    ASSERT_TRUE(client->SendAll(HspFrame("host;" + HostText())));
    ASSERT_TRUE(ReadHspReply(*client, reply));
    ASSERT_EQ(ReplyField(reply, "errorstatus"), "0");
    sessionId = ReplyField(reply, "sessionid");
    ASSERT_FALSE(sessionId.empty());
    EXPECT_EQ(Settled(*client).reconnect, 0);

    ExpectEcho(*client, "e");
    CProxySession::HeldStorage first = Settled(*client);
    EXPECT_EQ(first.reconnect, CReconnectBuffer::kFirstStorage);
    EXPECT_EQ(first.reconnectSize, CReconnectBuffer::kDefaultSize);

    // Each piece is echoed (and kept) as one record of its length and the
    // two mark bytes: 49 records of 100 bytes fill 4998 of the 5000 bytes.
    constexpr int kPieces = 60;
    constexpr size_t kPieceLength = 100;
    for (int i = 0; i < kPieces; ++i)
        ExpectEcho(*client, Piece(i, kPieceLength));
    CProxySession::HeldStorage full = Settled(*client);
    EXPECT_EQ(full.reconnect, CReconnectBuffer::kDefaultSize);
    EXPECT_EQ(full.reconnectSize, CReconnectBuffer::kDefaultSize);

    uint32_t number = 0;
    {
        SessionUse held{FindSessionOf(Table(), *client)};
        ASSERT_NE(held.session, nullptr);
        number = held.session->GetNumber();
    }
    // The reset reaches the session through its own receive, reported as
    // the completion port reports a failed read.
    client->Reset();
    ASSERT_TRUE(WaitForLog("I/O completion error on Client main"));
    {
        SessionUse held{Table().FindByNumber(number)};
        ASSERT_NE(held.session, nullptr);
        ASSERT_TRUE(WaitFor([&] { return !held.session->HasClientLink(); }));
    }

    TestClient back(m_proxyPort);
    ASSERT_TRUE(back.SendAll(HspFrame("host;" + HostText() + ";sessionid;" + sessionId)));
    ASSERT_TRUE(ReadHspReply(back, reply));
    ASSERT_EQ(ReplyField(reply, "errorstatus"), "0");
    constexpr int kKeptPieces = (CReconnectBuffer::kDefaultSize) / (kPieceLength + 2);
    std::string expected;
    for (int i = kPieces - kKeptPieces; i < kPieces; ++i)
        expected += Piece(i, kPieceLength);
    std::string replay;
    ASSERT_TRUE(back.RecvExactly(replay, expected.size()));
    EXPECT_EQ(replay, expected);
    ExpectEcho(back, "live");
    EXPECT_EQ(m_host.Connections(), 1);
}

}  // namespace
