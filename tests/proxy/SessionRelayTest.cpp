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
    EXPECT_EQ(relay.GetClientWriteRecorded(), 0);
    EXPECT_EQ(Contents(relay.ClientWrite()), "output");
}

struct PartialSendCase {
    const char* name;
    int sent;                    // of the six recorded bytes "abcdef"
    std::string leftAfterSend;   // in "Client Write" after the send
    int recordedAfterSend;
};

class SessionRelayRecordTest : public ::testing::TestWithParam<PartialSendCase> {};

// Output is recorded when it is flushed; when the client takes only part of
// it, the rest stays in "Client Write" already recorded. New host output
// behind it must be the only thing the next record adds.
TEST_P(SessionRelayRecordTest, RecordsOnlyTheBytesNotYetRecordedAfterASend)
{
    const PartialSendCase& c = GetParam();
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abcdef");
    EXPECT_EQ(relay.RecordForReconnect(true), 6);

    relay.ConsumeClientWrite(c.sent);
    EXPECT_EQ(Contents(relay.ClientWrite()), c.leftAfterSend);
    EXPECT_EQ(relay.GetClientWriteRecorded(), c.recordedAfterSend);
    // Flushing the rest again records nothing new.
    EXPECT_EQ(relay.RecordForReconnect(true), 0);

    Fill(relay.ClientWrite(), "gh");
    EXPECT_EQ(relay.RecordForReconnect(true), 2);
    EXPECT_EQ(relay.GetClientWriteRecorded(), c.recordedAfterSend + 2);
    EXPECT_EQ(Replayed(*relay.GetReconnectBuffer()), "abcdefgh");
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionRelayRecordTest,
                         ::testing::Values(PartialSendCase{"NothingSent", 0, "abcdef", 6},
                                           PartialSendCase{"PartSent", 2, "cdef", 4},
                                           PartialSendCase{"AllSent", 6, "", 0}),
                         [](const ::testing::TestParamInfo<PartialSendCase>& info) { return info.param.name; });

// Output that found no client leaves "Client Write"; whatever comes next is
// new and is recorded whole.
TEST(SessionRelayTest, DroppedClientWriteCountsAsUnrecorded)
{
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abc");
    relay.RecordForReconnect(true);
    relay.DropClientWrite();
    EXPECT_EQ(relay.ClientWrite().GetLength(), 0);
    EXPECT_EQ(relay.GetClientWriteRecorded(), 0);

    Fill(relay.ClientWrite(), "de");
    EXPECT_EQ(relay.RecordForReconnect(true), 2);
    EXPECT_EQ(Replayed(*relay.GetReconnectBuffer()), "abcde");
}

// A new reconnect buffer holds none of "Client Write" yet.
TEST(SessionRelayTest, ANewReconnectBufferStartsTheRecordedCountAgain)
{
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abc");
    relay.RecordForReconnect(true);
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    EXPECT_EQ(relay.GetClientWriteRecorded(), 0);
    EXPECT_EQ(relay.RecordForReconnect(true), 3);
    EXPECT_EQ(Replayed(*relay.GetReconnectBuffer()), "abc");
}

// The replay delivers what "Client Write" kept after a failed write to the
// old client; only output not yet recorded stays to be sent after it.
TEST(SessionRelayTest, AReplayTakesOverTheRecordedPartOfClientWrite)
{
    CSessionRelay relay;
    relay.SetReconnectBuffer(std::make_unique<CReconnectBuffer>(0));
    Fill(relay.ClientWrite(), "abcdef");
    relay.RecordForReconnect(true);
    relay.ConsumeClientWrite(2);
    Fill(relay.ClientWrite(), "gh");

    ASSERT_TRUE(relay.PrepareReplay());
    EXPECT_EQ(Contents(relay.Replay()), "abcdef");
    EXPECT_EQ(Contents(relay.ClientWrite()), "gh");
    EXPECT_EQ(relay.GetClientWriteRecorded(), 0);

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
