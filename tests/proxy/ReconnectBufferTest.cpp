#include "proxy/ReconnectBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "proxy/ProxyMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t ESC = 0xED;
constexpr uint8_t MARK = 0xEE;
constexpr uint8_t IAC = 0xFF;
constexpr uint8_t SB = 0xFA;
constexpr uint8_t SE = 0xF0;
constexpr uint8_t WILL = 0xFB;
constexpr uint8_t WONT = 0xFC;
constexpr uint8_t DO = 0xFD;
constexpr uint8_t DONT = 0xFE;
constexpr uint8_t GA = 0xF9;

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

void Add(CReconnectBuffer& buffer, const Bytes& chunk, bool ssh = false)
{
    buffer.Add(chunk.data(), static_cast<int>(chunk.size()), ssh);
}

// What the buffer replays now; empty when Extract reports nothing.
Bytes Extracted(const CReconnectBuffer& buffer)
{
    Bytes output(static_cast<size_t>(buffer.GetExtractCapacity()) + 1);
    int length = -1;
    if (!buffer.Extract(output.data(), buffer.GetExtractCapacity(), &length)) {
        EXPECT_EQ(length, 0);
        return {};
    }
    EXPECT_GT(length, 0);
    EXPECT_LE(length, buffer.GetExtractCapacity());
    output.resize(static_cast<size_t>(length));
    return output;
}

TEST(ReconnectBufferTest, ChunkIsStoredAsMarkedRecordAndExtractedWhole)
{
    CReconnectBuffer buffer(0);
    ASSERT_EQ(buffer.IsValid(), 1);
    EXPECT_EQ(buffer.GetSize(), CReconnectBuffer::kDefaultSize);
    EXPECT_FALSE(buffer.HasData());

    Add(buffer, Text("0123456789"));
    EXPECT_EQ(buffer.GetPosition(), 12);
    EXPECT_FALSE(buffer.IsWrapped());
    EXPECT_EQ(Extracted(buffer), Text("0123456789"));
    // Extraction leaves the ring alone.
    EXPECT_EQ(Extracted(buffer), Text("0123456789"));
    EXPECT_EQ(buffer.GetPosition(), 12);
}

TEST(ReconnectBufferTest, EscapeByteSurvivesRoundTrip)
{
    CReconnectBuffer buffer(100);
    Bytes chunk = {'a', ESC, 'b', ESC, ESC, MARK, 'c', ESC};
    Add(buffer, chunk, true);
    // Mark, eight bytes and one more for each of the four escape bytes.
    EXPECT_EQ(buffer.GetPosition(), 2 + 8 + 4);
    EXPECT_EQ(Extracted(buffer), chunk);
}

TEST(ReconnectBufferTest, RecordsKeepTheirOrderAndBoundaries)
{
    CReconnectBuffer buffer(100);
    Add(buffer, Text("one"));
    Add(buffer, {ESC});
    Add(buffer, {MARK, 'x'});
    EXPECT_EQ(Extracted(buffer), (Bytes{'o', 'n', 'e', ESC, MARK, 'x'}));
}

struct TelnetCase {
    const char* name;
    Bytes chunk;
    // The record kept for a host without SSH; empty: nothing is added.
    Bytes kept;
};

TEST(ReconnectBufferTest, LeadingTelnetCommandsAreDroppedOnlyForTelnetHosts)
{
    const TelnetCase cases[] = {
        {"negotiation only", {IAC, WILL, 1}, {}},
        {"every negotiation verb", {IAC, WILL, 1, IAC, WONT, 2, IAC, DO, 3, IAC, DONT, 4}, {}},
        {"negotiation before text", {IAC, DO, 1, 'A', 'B'}, Text("AB")},
        {"command after text is kept", {'A', IAC, DO, 1}, {'A', IAC, DO, 1}},
        {"subnegotiation without end", {IAC, SB, 24, 1, 'A', 'B'}, {}},
        {"subnegotiation ending in a lone IAC", {IAC, SB, 24, 'a', IAC}, {}},
        {"subnegotiation then text", {IAC, SB, 24, 0, 'x', IAC, SE, 'H', 'i'}, Text("Hi")},
        {"subnegotiation then negotiation", {IAC, SB, 31, 0, 80, IAC, SE, IAC, WILL, 3, 'Z'}, Text("Z")},
        {"subnegotiation end found from the third byte", {IAC, SB, IAC, SE, 'Q'}, Text("Q")},
        {"empty subnegotiation only", {IAC, SB, IAC, SE}, {}},
        {"escaped IAC is data", {IAC, IAC, 'A'}, {IAC, IAC, 'A'}},
        {"other command stops dropping", {IAC, GA, 'A'}, {IAC, GA, 'A'}},
        {"fewer than three bytes", {IAC, WILL}, {IAC, WILL}},
        {"negotiation then a short rest", {IAC, DO, 1, IAC, SB}, {IAC, SB}},
    };
    for (const TelnetCase& c : cases) {
        SCOPED_TRACE(c.name);
        CReconnectBuffer telnet(100);
        Add(telnet, c.chunk, false);
        EXPECT_EQ(Extracted(telnet), c.kept);
        EXPECT_EQ(telnet.HasData(), !c.kept.empty());

        CReconnectBuffer ssh(100);
        Add(ssh, c.chunk, true);
        EXPECT_EQ(Extracted(ssh), c.chunk);
    }
}

TEST(ReconnectBufferTest, WrappedRingReplaysFromFirstMarkAfterOldestByte)
{
    CReconnectBuffer buffer(20);
    Add(buffer, Text("0123456789"));
    Add(buffer, Text("abcdefghij"));
    EXPECT_TRUE(buffer.IsWrapped());
    EXPECT_EQ(buffer.GetPosition(), 4);
    EXPECT_EQ(buffer.GetExtractCapacity(), 20);
    // The rest of the first record is still in the ring but starts no record.
    EXPECT_EQ(Extracted(buffer), Text("abcdefghij"));
}

TEST(ReconnectBufferTest, MarkAcrossRingEndStartsTheReplay)
{
    CReconnectBuffer buffer(10);
    Add(buffer, Text("ABCDEFG"));
    // Its mark takes the ring's last and first byte.
    Add(buffer, Text("xy"));
    EXPECT_EQ(buffer.GetPosition(), 3);
    EXPECT_EQ(Extracted(buffer), Text("xy"));
}

TEST(ReconnectBufferTest, EscapeAcrossRingEndIsDecodedAsOneByte)
{
    CReconnectBuffer buffer(10);
    Add(buffer, Text("ABCD"));
    // The escape byte lands on the ring's last byte, its double on the first.
    Add(buffer, {'x', ESC, 'y'});
    EXPECT_EQ(buffer.GetPosition(), 2);
    EXPECT_EQ(Extracted(buffer), (Bytes{'x', ESC, 'y'}));
}

TEST(ReconnectBufferTest, EscapedMarkByteAcrossRingEndIsData)
{
    CReconnectBuffer buffer(10);
    Add(buffer, Text("ABCD"));
    // ESC ESC at the ring's end and start, then the data byte MARK: the pair
    // that spans the end is not a record mark.
    Add(buffer, {'x', ESC, MARK});
    EXPECT_EQ(Extracted(buffer), (Bytes{'x', ESC, MARK}));
}

TEST(ReconnectBufferTest, RecordLongerThanRingReplaysItsNewestBytes)
{
    CReconnectBuffer buffer(16);
    Bytes chunk;
    for (int i = 0; i < 40; ++i)
        chunk.push_back(static_cast<uint8_t>('a' + i % 26));
    Add(buffer, chunk);
    EXPECT_EQ(Extracted(buffer), Bytes(chunk.end() - 16, chunk.end()));
}

TEST(ReconnectBufferTest, OverwrittenMarkLeavesNoStrayByte)
{
    // The first byte of the only mark is overwritten; its second byte is the
    // oldest and must not come out as data.
    CReconnectBuffer buffer(12);
    Add(buffer, Text("abcdefghij"));
    Add(buffer, Text("0123456789k"));
    ASSERT_TRUE(buffer.IsWrapped());
    Bytes out = Extracted(buffer);
    std::string tail = "0123456789k";
    ASSERT_LE(out.size(), tail.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), tail.substr(tail.size() - out.size()));
    EXPECT_EQ(out.size(), 11u);
}

TEST(ReconnectBufferTest, NewestEscapeAndOldestMarkByteFormNoMark)
{
    // One record fills the ring; its newest stored byte is an escape byte and
    // its oldest visible byte a data 0xEE. The two are not neighbours.
    CReconnectBuffer buffer(8);
    Add(buffer, {'a', 'a', 'a', 'a', 'a', 'a', MARK, 'b', 'c', 'd', 'e', 'f', ESC});
    ASSERT_TRUE(buffer.IsWrapped());
    ASSERT_EQ(buffer.GetPosition(), 0);
    EXPECT_EQ(Extracted(buffer), (Bytes{'b', 'c', 'd', 'e', 'f', ESC}));
}

TEST(ReconnectBufferTest, ExtractRefusesMissingParametersAndShortOutput)
{
    CReconnectBuffer buffer(50);
    uint8_t output[64];
    int length = 7;
    EXPECT_EQ(buffer.Extract(output, sizeof output, &length), 0) << "empty";
    EXPECT_EQ(length, 0);

    Add(buffer, Text("hello"));
    EXPECT_EQ(buffer.Extract(nullptr, 64, &length), 0);
    EXPECT_EQ(buffer.Extract(output, 64, nullptr), 0);
    EXPECT_EQ(buffer.Extract(output, buffer.GetExtractCapacity() - 1, &length), 0);
    EXPECT_EQ(length, 0);
    ASSERT_EQ(buffer.Extract(output, buffer.GetExtractCapacity(), &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output), static_cast<size_t>(length)), "hello");
}

TEST(ReconnectBufferTest, AddIgnoresEmptyChunks)
{
    CReconnectBuffer buffer(50);
    buffer.Add(nullptr, 5, false);
    buffer.Add("abc", 0, false);
    buffer.Add("abc", -1, true);
    EXPECT_FALSE(buffer.HasData());
    EXPECT_EQ(buffer.GetPosition(), 0);
}

// A session's buffer holds no storage until its host writes, and then only
// what the records need; its size stays the configured one throughout.
TEST(ReconnectBufferTest, StorageIsTakenWithTheFirstRecordItKeeps)
{
    CReconnectBuffer buffer(0);
    EXPECT_EQ(buffer.IsValid(), 1);
    EXPECT_EQ(buffer.GetSize(), CReconnectBuffer::kDefaultSize);
    EXPECT_EQ(buffer.GetStorage(), 0);
    Add(buffer, {IAC, DO, 1});
    EXPECT_EQ(buffer.GetStorage(), 0) << "a chunk of Telnet commands records nothing";
    EXPECT_EQ(Extracted(buffer), Bytes{});

    Add(buffer, Text("e"));
    EXPECT_EQ(buffer.GetStorage(), CReconnectBuffer::kFirstStorage);
    EXPECT_EQ(Extracted(buffer), Text("e"));

    CReconnectBuffer whole(300);
    Bytes large(1000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<uint8_t>('a' + i % 26);
    Add(whole, large);
    EXPECT_EQ(whole.GetStorage(), 300) << "a record beyond the ring takes it whole";
    EXPECT_EQ(Extracted(whole), Bytes(large.end() - 300, large.end()));
}

TEST(ReconnectBufferTest, NegativeSizeMakesAnInvalidBufferThatDoesNothing)
{
    CReconnectBuffer buffer(-1);
    EXPECT_EQ(buffer.IsValid(), 0);
    Add(buffer, Text("abc"));
    EXPECT_FALSE(buffer.HasData());
    uint8_t output[8];
    int length = 3;
    EXPECT_EQ(buffer.Extract(output, sizeof output, &length), 0);
    CProxyMessage message(16);
    EXPECT_EQ(buffer.Extract(message), 0);
}

TEST(ReconnectBufferTest, ExtractAppendsIntoMessageGrowingIt)
{
    CReconnectBuffer buffer(0);
    Bytes chunk;
    for (int i = 0; i < 3000; ++i)
        chunk.push_back(static_cast<uint8_t>(i % 251));
    Add(buffer, chunk, true);

    CProxyMessage message(100);
    memcpy(message.GetBuffer(), "pre", 3);
    message.Advance(3);
    ASSERT_EQ(buffer.Extract(message), 1);
    ASSERT_EQ(message.GetLength(), 3 + 3000);
    EXPECT_EQ(std::string(message.GetBuffer(), 3), "pre");
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), reinterpret_cast<uint8_t*>(message.GetBuffer()) + 3));

    CReconnectBuffer empty(10);
    EXPECT_EQ(empty.Extract(message), 0);
    EXPECT_EQ(message.GetLength(), 3 + 3000);
}

// The property test's model of the buffer, written from the rules rather than
// from the buffer's code: the Telnet filter, the stored form and which
// records lie wholly within the ring's window.
class ReplayModel {
public:
    ReplayModel(int size, bool ssh) : m_size(size), m_ssh(ssh) {}

    static Bytes WithoutLeadingTelnet(Bytes chunk)
    {
        const uint8_t end[] = {IAC, SE};
        while (chunk.size() >= 3 && chunk[0] == IAC) {
            uint8_t command = chunk[1];
            if (command == SB) {
                auto found = std::search(chunk.begin() + 2, chunk.end(), std::begin(end), std::end(end));
                if (found == chunk.end())
                    return {};
                chunk.erase(chunk.begin(), found + 2);
            } else if (command == WILL || command == WONT || command == DO || command == DONT) {
                chunk.erase(chunk.begin(), chunk.begin() + 3);
            } else {
                break;
            }
        }
        return chunk;
    }

    void Add(const Bytes& chunk)
    {
        Bytes body = m_ssh ? chunk : WithoutLeadingTelnet(chunk);
        if (body.empty())
            return;
        Record record{m_stored, body};
        if (m_stored % m_size == m_size - 1)
            ++m_marksAcrossEnd;
        m_stored += 2;
        for (uint8_t byte : body) {
            if (byte == ESC && m_stored % m_size == m_size - 1)
                ++m_escapesAcrossEnd;
            m_stored += byte == ESC ? 2 : 1;
        }
        m_filtered.insert(m_filtered.end(), body.begin(), body.end());
        m_records.push_back(std::move(record));
    }

    int64_t Stored() const { return m_stored; }
    const Bytes& Filtered() const { return m_filtered; }
    int MarksAcrossEnd() const { return m_marksAcrossEnd; }
    int EscapesAcrossEnd() const { return m_escapesAcrossEnd; }

    // The bodies of the newest records whose mark lies wholly in the window,
    // and the stored bytes in the window ahead of the first of them.
    Bytes CompleteRecords(Bytes* ahead, bool* aheadHasEscapeOrMark) const
    {
        int64_t windowStart = std::max<int64_t>(0, m_stored - m_size);
        size_t first = m_records.size();
        while (first > 0 && m_records[first - 1].start >= windowStart)
            --first;
        Bytes bodies;
        for (size_t i = first; i < m_records.size(); ++i)
            bodies.insert(bodies.end(), m_records[i].body.begin(), m_records[i].body.end());
        // The stored form of the cut record: rebuild its tail inside the window.
        ahead->clear();
        *aheadHasEscapeOrMark = false;
        if (first > 0) {
            const Record& cut = m_records[first - 1];
            Bytes stored = {ESC, MARK};
            for (uint8_t byte : cut.body) {
                stored.push_back(byte);
                if (byte == ESC)
                    stored.push_back(ESC);
            }
            int64_t skip = windowStart - cut.start;
            if (skip < static_cast<int64_t>(stored.size()))
                ahead->assign(stored.begin() + std::max<int64_t>(skip, 0), stored.end());
            for (uint8_t byte : *ahead)
                if (byte == ESC || byte == MARK)
                    *aheadHasEscapeOrMark = true;
        }
        return bodies;
    }

private:
    struct Record {
        int64_t start;
        Bytes body;
    };

    int m_size;
    bool m_ssh;
    int64_t m_stored = 0;
    Bytes m_filtered;
    std::vector<Record> m_records;
    int m_marksAcrossEnd = 0;
    int m_escapesAcrossEnd = 0;
};

// Chunks rich in the bytes that matter: escape and mark bytes, Telnet
// commands at the start, subnegotiations with and without their end.
Bytes RandomChunk(std::mt19937& random)
{
    static const uint8_t alphabet[] = {ESC, ESC, ESC, MARK, MARK, IAC, SE, SB, WILL, 'A', 'b', 'c', 0x00, '\n'};
    auto pick = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
    Bytes chunk;
    switch (pick(6)) {
    case 0:
        chunk = {IAC, static_cast<uint8_t>(WILL + pick(4)), static_cast<uint8_t>(pick(40))};
        break;
    case 1:
        chunk = {IAC, SB, 24, 0, 'v', 't'};
        if (pick(3) != 0) {
            chunk.push_back(IAC);
            chunk.push_back(SE);
        }
        break;
    case 2:
        chunk = {IAC, IAC};
        break;
    default:
        break;
    }
    uint32_t length = pick(14);
    for (uint32_t i = 0; i < length; ++i)
        chunk.push_back(alphabet[pick(sizeof alphabet)]);
    return chunk;
}

bool IsSuffix(const Bytes& tail, const Bytes& whole)
{
    return tail.size() <= whole.size() && std::equal(tail.begin(), tail.end(), whole.end() - tail.size());
}

// The sizes beyond CReconnectBuffer::kFirstStorage take their storage in
// steps while the records come; the replay is the same at every step.
TEST(ReconnectBufferTest, ReplayIsAlwaysATailOfTheFilteredOutput)
{
    const int sizes[] = {7, 8, 13, 32, 101, 300, 1500};
    const uint32_t seeds[] = {1, 20240611, 77};
    int marksAcrossEnd = 0;
    int escapesAcrossEnd = 0;
    for (int size : sizes) {
        for (bool ssh : {false, true}) {
            for (uint32_t seed : seeds) {
                SCOPED_TRACE(testing::Message() << "size " << size << " ssh " << ssh << " seed " << seed);
                std::mt19937 random(seed);
                CReconnectBuffer buffer(size);
                ReplayModel model(size, ssh);
                for (int step = 0; step < 400 || model.Stored() <= 20 * size; ++step) {
                    Bytes chunk = RandomChunk(random);
                    Add(buffer, chunk, ssh);
                    model.Add(chunk);

                    ASSERT_EQ(buffer.GetPosition(), model.Stored() % size);
                    ASSERT_EQ(buffer.IsWrapped(), model.Stored() >= size);
                    // Storage for what is in use, at most doubled, never beyond the size.
                    int64_t inUse = std::min<int64_t>(model.Stored(), size);
                    ASSERT_GE(buffer.GetStorage(), inUse) << "step " << step;
                    ASSERT_LE(buffer.GetStorage(),
                              std::min<int64_t>(size, std::max<int64_t>(CReconnectBuffer::kFirstStorage, 2 * inUse)))
                        << "step " << step;
                    Bytes replay = Extracted(buffer);
                    if (!buffer.IsWrapped()) {
                        ASSERT_EQ(replay, model.Filtered()) << "step " << step;
                        continue;
                    }
                    ASSERT_TRUE(IsSuffix(replay, model.Filtered())) << "step " << step;
                    Bytes ahead;
                    bool aheadHasEscapeOrMark = false;
                    Bytes complete = model.CompleteRecords(&ahead, &aheadHasEscapeOrMark);
                    ASSERT_GE(replay.size(), complete.size()) << "step " << step;
                    // Without escape or mark bytes in the cut record's rest,
                    // no mark can be seen there: the replay is exactly the
                    // complete records, or that rest when there are none.
                    if (!aheadHasEscapeOrMark) {
                        ASSERT_EQ(replay, complete.empty() ? ahead : complete) << "step " << step;
                    }
                }
                ASSERT_GT(model.Stored(), 20 * size) << "the ring wrapped many times";
                marksAcrossEnd += model.MarksAcrossEnd();
                escapesAcrossEnd += model.EscapesAcrossEnd();
            }
        }
    }
    EXPECT_GT(marksAcrossEnd, 0);
    EXPECT_GT(escapesAcrossEnd, 0);
}

} // namespace
