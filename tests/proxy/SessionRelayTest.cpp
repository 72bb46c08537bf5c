// The relay of one session on its own: bytes copied through a translation
// table, "Client Write" recorded for a returning client exactly once, the
// write messages' storage given back only when nothing waits, and the
// tallies of host output that found no client.

#include "proxy/SessionRelay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "proxy/ReconnectBuffer.h"
#include "runtime/XlateTable.h"

namespace {

// Appends the text behind the message's bytes, growing it as needed.
void Fill(CProxyMessage& message, const std::string& text)
{
    if (text.empty())
        return;
    ASSERT_TRUE(message.Reserve(message.GetLength() + static_cast<int>(text.size())));
    memcpy(message.GetEnd(), text.data(), text.size());
    message.Advance(static_cast<int>(text.size()));
}

std::string Contents(const CProxyMessage& message)
{
    return std::string(message.GetBuffer(), static_cast<size_t>(message.GetLength()));
}

// Every byte one higher: translating a byte twice shows, and so does a
// byte that was not translated at all.
std::unique_ptr<CXlateTable> ShiftTable(const char* name, int shift)
{
    unsigned char map[CXlateTable::kMapSize];
    for (int i = 0; i < CXlateTable::kMapSize; ++i)
        map[i] = static_cast<unsigned char>(i + shift);
    return std::make_unique<CXlateTable>(name, map);
}

std::string Shifted(const std::string& text, int shift)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) + shift);
    return out;
}

// What a returning client would be shown.
std::string Replayed(const CReconnectBuffer& buffer)
{
    CProxyMessage out(0);
    if (!buffer.Extract(out))
        return "";
    return Contents(out);
}

TEST(SessionRelayTest, MessagesCarryTheTagsTheLogNames)
{
    CSessionRelay relay;
    EXPECT_STREQ(relay.ClientRead().GetTag(), "Client Read");
    EXPECT_STREQ(relay.ClientWrite().GetTag(), "Client Write");
    EXPECT_STREQ(relay.HostRead().GetTag(), "Host Read");
    EXPECT_STREQ(relay.HostWrite().GetTag(), "Host Write");
    EXPECT_STREQ(relay.HostPoll().GetTag(), "Host Poll");
    EXPECT_STREQ(relay.Replay().GetTag(), "Reconnect");
}

struct CopyCase {
    const char* name;
    std::string before;  // already in the target
    std::string moved;   // in the source
    int shift;           // 0: no table
};

class SessionRelayCopyTest : public ::testing::TestWithParam<CopyCase> {};

// Only the moved bytes are translated: what the target held already went
// through its table when it came.
TEST_P(SessionRelayCopyTest, MovesTheSourceBehindTheTargetAndTranslatesOnlyWhatMoved)
{
    const CopyCase& c = GetParam();
    std::unique_ptr<CXlateTable> table = c.shift ? ShiftTable("shift", c.shift) : nullptr;
    CProxyMessage source(0);
    CProxyMessage target(0);
    Fill(target, c.before);
    Fill(source, c.moved);

    int moved = CSessionRelay::CopyMessage(source, target, table.get());

    EXPECT_EQ(moved, static_cast<int>(c.moved.size()));
    EXPECT_EQ(Contents(target), c.before + Shifted(c.moved, c.shift));
    EXPECT_EQ(source.GetLength(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionRelayCopyTest,
                         ::testing::Values(CopyCase{"EmptyTargetNoTable", "", "hello", 0},
                                           CopyCase{"EmptyTargetWithTable", "", "hello", 1},
                                           CopyCase{"FilledTargetNoTable", "abc", "hello", 0},
                                           CopyCase{"FilledTargetWithTable", "abc", "hello", 1},
                                           CopyCase{"EmptySource", "abc", "", 1}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

// A stream's chunk crosses into an empty target without a copy: the target
// takes the source's very buffer, and the source is left with the target's.
TEST(SessionRelayTest, AnEmptyTargetTakesTheSourcesBuffer)
{
    CProxyMessage source(0);
    CProxyMessage target(0);
    Fill(source, std::string(3000, 'x'));
    const char* chunk = source.GetBuffer();

    EXPECT_EQ(CSessionRelay::CopyMessage(source, target, nullptr), 3000);
    EXPECT_EQ(target.GetBuffer(), chunk);
    EXPECT_EQ(source.GetCapacity(), 0);
}

// Each direction uses its own table: the client's bytes go to "Host Write"
// through the to-host table, the host's to "Client Write" through the
// from-host table.
TEST(SessionRelayTest, EachDirectionTranslatesThroughItsOwnTable)
{
    std::unique_ptr<CXlateTable> fromHost = ShiftTable("from", 1);
    std::unique_ptr<CXlateTable> toHost = ShiftTable("to", 2);
    CSessionRelay relay;
    relay.SetTranslation(fromHost.get(), toHost.get(), 1);
    EXPECT_EQ(relay.GetCodeSet(), 1);

    Fill(relay.ClientRead(), "abc");
    EXPECT_EQ(relay.CopyToHost(relay.ClientRead()), 3);
    Fill(relay.HostRead(), "abc");
    EXPECT_EQ(relay.CopyToClient(relay.HostRead()), 3);

    EXPECT_EQ(Contents(relay.HostWrite()), Shifted("abc", 2));
    EXPECT_EQ(Contents(relay.ClientWrite()), Shifted("abc", 1));
    EXPECT_EQ(relay.ClientRead().GetLength(), 0);
    EXPECT_EQ(relay.HostRead().GetLength(), 0);
}

TEST(SessionRelayTest, RecordsNothingWithoutAReconnectBuffer)
{
    CSessionRelay relay;
    Fill(relay.ClientWrite(), "output");
    EXPECT_EQ(relay.RecordForReconnect(false), 0);
    relay.NoteClientWriteTaken(6);
    EXPECT_EQ(relay.DeliverClientWrite(4, false), 0);
    // Delivered output leaves "Client Write" all the same.
    EXPECT_EQ(Contents(relay.ClientWrite()), "ut");
    EXPECT_EQ(relay.GetClientWriteTaken(), 2);
}

struct DeliveryCase {
    const char* name;
    int taken;                  // of "abcdef", by the client's channel
    int delivered;              // of those, handed to the socket
    std::string recorded;       // in the reconnect buffer afterwards
    std::string left;           // in "Client Write" afterwards
    int takenAfter;
};

class SessionRelayDeliveryTest : public ::testing::TestWithParam<DeliveryCase> {};

// Output enters the reconnect buffer only once the client's socket has it;
// until then it stays in "Client Write", whether or not the channel took it.
TEST_P(SessionRelayDeliveryTest, RecordsOnlyDeliveredOutputAndKeepsTheRest)
{
    const DeliveryCase& c = GetParam();
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abcdef");
    relay.NoteClientWriteTaken(c.taken);
    relay.DeliverClientWrite(c.delivered, true);
    EXPECT_EQ(Replayed(*relay.GetReconnectBuffer()), c.recorded);
    EXPECT_EQ(Contents(relay.ClientWrite()), c.left);
    EXPECT_EQ(relay.GetClientWriteTaken(), c.takenAfter);

    // Later output is delivered behind it, in order, each byte once.
    Fill(relay.ClientWrite(), "gh");
    relay.NoteClientWriteTaken(relay.ClientWrite().GetLength() - relay.GetClientWriteTaken());
    relay.DeliverClientWrite(relay.ClientWrite().GetLength(), true);
    EXPECT_EQ(Replayed(*relay.GetReconnectBuffer()), "abcdefgh");
    EXPECT_EQ(relay.ClientWrite().GetLength(), 0);
    EXPECT_EQ(relay.GetClientWriteTaken(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionRelayDeliveryTest,
                         ::testing::Values(DeliveryCase{"NothingTaken", 0, 0, "", "abcdef", 0},
                                           DeliveryCase{"TakenNotDelivered", 6, 0, "", "abcdef", 6},
                                           DeliveryCase{"PartDelivered", 6, 2, "ab", "cdef", 4},
                                           DeliveryCase{"AllDelivered", 6, 6, "abcdef", "", 0},
                                           DeliveryCase{"MoreThanHeld", 6, 9, "abcdef", "", 0}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

// Output that found no client is recorded whole and leaves "Client Write";
// whatever comes next is new.
TEST(SessionRelayTest, OutputWithoutAClientIsRecordedWholeAndDropped)
{
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abc");
    relay.NoteClientWriteTaken(2);
    EXPECT_EQ(relay.RecordForReconnect(true), 3);
    relay.DropClientWrite();
    EXPECT_EQ(relay.ClientWrite().GetLength(), 0);
    EXPECT_EQ(relay.GetClientWriteTaken(), 0);

    Fill(relay.ClientWrite(), "de");
    EXPECT_EQ(relay.RecordForReconnect(true), 2);
    EXPECT_EQ(Replayed(*relay.GetReconnectBuffer()), "abcde");
}

// A client that comes back while its old connection held far more output
// than the reconnect buffer keeps: the replay is the delivered output the
// buffer holds, and every byte the old socket never took is still in
// "Client Write" to follow it, none of it twice.
TEST(SessionRelayTest, AReplayLeavesEveryUndeliveredByteToFollowIt)
{
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    std::string stream;
    for (int i = 0; stream.size() < 30000; ++i)
        stream += std::to_string(100000 + i);
    const size_t delivered = 12000;
    Fill(relay.ClientWrite(), stream);
    relay.NoteClientWriteTaken(static_cast<int>(stream.size()));
    relay.DeliverClientWrite(static_cast<int>(delivered), true);
    // The old client's link is replaced.
    relay.ForgetClientWriteTaken();

    ASSERT_TRUE(relay.PrepareReplay());
    std::string replay = Contents(relay.Replay());
    ASSERT_FALSE(replay.empty());
    ASSERT_LE(replay.size(), delivered);
    EXPECT_EQ(replay, stream.substr(delivered - replay.size(), replay.size()));
    EXPECT_EQ(Contents(relay.ClientWrite()), stream.substr(delivered));
    EXPECT_EQ(relay.GetClientWriteTaken(), 0);

    relay.EndReplay();
    EXPECT_EQ(relay.Replay().GetLength(), 0);
    EXPECT_FALSE(relay.Replay().HasStorage());
}

TEST(SessionRelayTest, AnEmptyReconnectBufferGivesNoReplay)
{
    CSessionRelay relay;
    EXPECT_FALSE(relay.PrepareReplay());
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abc");
    EXPECT_FALSE(relay.PrepareReplay());
    // Nothing was replayed, so nothing leaves "Client Write".
    EXPECT_EQ(Contents(relay.ClientWrite()), "abc");
}

// A reconnect string goes to the host as the client's own bytes would.
TEST(SessionRelayTest, AReconnectStringIsStagedThroughTheToHostTable)
{
    std::unique_ptr<CXlateTable> toHost = ShiftTable("to", 1);
    CSessionRelay relay;
    relay.SetTranslation(nullptr, toHost.get(), 0);
    Fill(relay.ClientRead(), "stale");
    const unsigned char text[] = {'r', 'e', 't'};
    ASSERT_TRUE(relay.StageReconnectString(text, 3));
    EXPECT_EQ(Contents(relay.ClientRead()), Shifted("ret", 1));
}

struct StorageCase {
    const char* name;
    bool hostWriteHolds;  // "Host Write" has bytes
    bool clientWriteHolds;
    bool clientStreams;   // the client link streams: it feeds "Host Write"
    bool hostStreams;
    bool hostWriteKeeps;  // expected
    bool clientWriteKeeps;
};

class SessionRelayStorageTest : public ::testing::TestWithParam<StorageCase> {};

// A write message gives its storage back once it is empty, unless the read
// that feeds it streams; bytes waiting always keep it. The read messages
// are the links' business and stay as they are.
TEST_P(SessionRelayStorageTest, ReleasesOnlyIdleWriteStorage)
{
    const StorageCase& c = GetParam();
    CSessionRelay relay;
    for (CProxyMessage* message : {&relay.ClientRead(), &relay.HostRead(), &relay.HostWrite(), &relay.ClientWrite()})
        ASSERT_TRUE(message->Reserve(64));
    if (c.hostWriteHolds)
        Fill(relay.HostWrite(), "to host");
    if (c.clientWriteHolds)
        Fill(relay.ClientWrite(), "to client");

    relay.ReleaseIdleStorage(c.clientStreams, c.hostStreams);

    EXPECT_EQ(relay.HostWrite().HasStorage(), c.hostWriteKeeps);
    EXPECT_EQ(relay.ClientWrite().HasStorage(), c.clientWriteKeeps);
    EXPECT_TRUE(relay.ClientRead().HasStorage());
    EXPECT_TRUE(relay.HostRead().HasStorage());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionRelayStorageTest,
    ::testing::Values(StorageCase{"BothIdle", false, false, false, false, false, false},
                      StorageCase{"HostWriteHoldsBytes", true, false, false, false, true, false},
                      StorageCase{"ClientWriteHoldsBytes", false, true, false, false, false, true},
                      StorageCase{"ClientStreams", false, false, true, false, true, false},
                      StorageCase{"HostStreams", false, false, false, true, false, true},
                      StorageCase{"BothStream", false, false, true, true, true, true},
                      StorageCase{"BothHoldWhileNeitherStreams", true, true, false, false, true, true}),
    [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

// The first read of each kind is reported at once with its own bytes; the
// later ones are counted for the report, which then starts them again.
TEST(SessionRelayTest, UndeliveredOutputIsTalliedByKind)
{
    CSessionRelay relay;
    EXPECT_TRUE(relay.CountUndelivered(true, 10));
    EXPECT_FALSE(relay.CountUndelivered(true, 20));
    EXPECT_FALSE(relay.CountUndelivered(true, 30));
    EXPECT_TRUE(relay.CountUndelivered(false, 5));

    EXPECT_EQ(relay.GetBuffered().reads, 3);
    EXPECT_EQ(relay.GetBuffered().bytes, 50u);
    EXPECT_EQ(relay.GetDiscarded().reads, 1);
    EXPECT_EQ(relay.GetDiscarded().bytes, 0u);

    relay.ClearUndelivered();
    EXPECT_EQ(relay.GetBuffered().reads, 0);
    EXPECT_EQ(relay.GetDiscarded().bytes, 0u);
    EXPECT_TRUE(relay.CountUndelivered(true, 7));
}

}  // namespace
