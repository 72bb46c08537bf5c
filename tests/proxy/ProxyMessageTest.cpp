/*
 * Tests for CProxyMessage, a growable byte buffer that the relay reads into and sends from. Bytes
 * are written at the end pointer or through the receive descriptor and made to count by Advance;
 * Consume, Reset, or an append or buffer exchange with another message takes them out again. The
 * tests follow that cycle while checking length, capacity, free space and zeroing, and then how
 * storage grows, shrinks, changes hands and is given back. Small helpers fill a message, read it
 * back and check the relation between its sizes, so the cases can be plain tables of numbers.
 */
#include "proxy/ProxyMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <cstring>
#include <string>

namespace {

// Writes the way a completed read does: bytes go to the end pointer first, then Advance makes them
// part of the length. The copy happens before any limit is applied, so the caller must leave at
// least text.size() bytes free.
void Fill(CProxyMessage& message, const std::string& text)
{
    memcpy(message.GetEnd(), text.data(), text.size());
    message.Advance(static_cast<int>(text.size()));
}

// Builds the string from the explicit length, so zero bytes inside the message are kept and stale
// bytes behind the length are left out.
std::string Contents(const CProxyMessage& message)
{
    return std::string(message.GetBuffer(), static_cast<size_t>(message.GetLength()));
}

// Letters that repeat every 26 bytes, so a shift by any other distance shows up as a content
// mismatch.
std::string Pattern(size_t length)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Looks at the whole capacity, not just the length, because leftovers behind the length are what
// the zeroing tests are after. A message without storage passes, since there is no byte to look
// at.
bool AllZero(const CProxyMessage& message)
{
    for (int i = 0; i < message.GetCapacity(); ++i)
        if (message.GetBuffer()[i] != 0)
            return false;
    return true;
}

// The relation that must hold after any operation: 0 <= length <= capacity, with free space as the
// exact remainder.
void ExpectInvariant(const CProxyMessage& message)
{
    EXPECT_GE(message.GetLength(), 0);
    EXPECT_LE(message.GetLength(), message.GetCapacity());
    EXPECT_EQ(message.GetFree(), message.GetCapacity() - message.GetLength());
}

// With length 0 the end pointer coincides with the start of the buffer, so the first write lands
// at offset 0.
TEST(ProxyMessageTest, StartsEmptyWithItsCapacity)
{
    CProxyMessage message(4000);
    EXPECT_EQ(message.GetCapacity(), 4000);
    EXPECT_EQ(message.GetLength(), 0);
    EXPECT_EQ(message.GetFree(), 4000);
    EXPECT_FALSE(message.IsEof());
    EXPECT_STREQ(message.GetTag(), "");
    EXPECT_EQ(message.GetEnd(), message.GetBuffer());
}

// An I/O completion hands back the overlapped pointer, so the message it belongs to must be
// recoverable from that pointer alone.
TEST(ProxyMessageTest, TheOverlappedPointerLeadsBackToTheMessage)
{
    CProxyMessage message(16);
    void* overlapped = message.GetOverlapped();
    EXPECT_EQ(CProxyMessage::FromOverlapped(overlapped), &message);
}

TEST(ProxyMessageTest, RecvBufCoversTheFreeTail)
{
    CProxyMessage message(100);
    Fill(message, "hello");
    ProxyRecvBuf* recv = message.GetRecvBuf();
    EXPECT_EQ(recv->buffer, message.GetBuffer() + 5);
    EXPECT_EQ(recv->length, 95u);
    // A read completion fills the tail and advances.
    memcpy(recv->buffer, " world", 6);
    // The descriptor is fetched again after this because the tail has moved: 100 - 5 - 6 leaves 89
    // bytes starting at offset 11.
    message.Advance(6);
    EXPECT_EQ(Contents(message), "hello world");
    recv = message.GetRecvBuf();
    EXPECT_EQ(recv->buffer, message.GetEnd());
    EXPECT_EQ(recv->length, 89u);
}

// Growth is the shortfall rounded up to a multiple of 1024. For 2025 bytes into a 4000-byte
// message holding 3000, 1000 are free, the shortfall is 1025, so 2048 are added and the capacity
// becomes 6048.
TEST(ProxyMessageTest, AppendGrowsInWholeKilobytesAndEmptiesTheSource)
{
    struct Case {
        const char* name;
        int targetCapacity;
        size_t targetBytes;
        size_t sourceBytes;
        int expectedCapacity;
    };
    const Case cases[] = {
        {"5000 bytes into an empty 4000-byte message", 4000, 0, 5000, 5024},
        {"10 bytes with exactly 10 free", 100, 90, 10, 100},
        {"10 bytes with more than 10 free", 4000, 0, 10, 4000},
        {"one byte short grows a whole kilobyte", 4000, 4000, 1, 5024},
        {"a shortfall of exactly 1024", 4000, 3000, 2024, 5024},
        {"a shortfall of 1025 grows two kilobytes", 4000, 3000, 2025, 6048},
        {"an empty source moves nothing", 4000, 10, 0, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProxyMessage target(c.targetCapacity);
        // One byte more than needed, so the empty-source case still has a buffer to check for
        // zeroes.
        CProxyMessage source(static_cast<int>(c.sourceBytes) + 1);
        std::string before = Pattern(c.targetBytes);
        // The source holds digits while the target holds letters, so a wrong seam between old and
        // appended bytes is visible.
        std::string moved(c.sourceBytes, 'Z');
        for (size_t i = 0; i < moved.size(); ++i)
            moved[i] = static_cast<char>('0' + i % 10);
        Fill(target, before);
        Fill(source, moved);

        EXPECT_EQ(target.AppendFrom(source), static_cast<int>(c.sourceBytes));
        EXPECT_EQ(target.GetCapacity(), c.expectedCapacity);
        EXPECT_EQ(Contents(target), before + moved);
        EXPECT_EQ(source.GetLength(), 0);
        EXPECT_TRUE(AllZero(source)) << "a source that gave everything is reset";
        ExpectInvariant(target);
        ExpectInvariant(source);
    }
}

// An append empties its source, so appending a message to itself must be turned away with 0 or its
// own bytes would be lost.
TEST(ProxyMessageTest, AppendToItselfMovesNothing)
{
    CProxyMessage message(8);
    Fill(message, "abc");
    EXPECT_EQ(message.AppendFrom(message), 0);
    EXPECT_EQ(Contents(message), "abc");
}

TEST(ProxyMessageTest, ConsumeOfEverythingZeroesTheBuffer)
{
    CProxyMessage message(64);
    Fill(message, "some bytes");
    message.SetEof(true);
    // The text is exactly 10 bytes long, so this takes the last one; emptying the message also
    // drops the end-of-file flag.
    message.Consume(10);
    EXPECT_EQ(message.GetLength(), 0);
    EXPECT_EQ(message.GetFree(), 64);
    EXPECT_FALSE(message.IsEof());
    EXPECT_TRUE(AllZero(message));
}

TEST(ProxyMessageTest, ConsumeOfPartMovesTheRestToTheFront)
{
    struct Case {
        const char* name;
        std::string text;
        int count;
        std::string rest;
    };
    // In the overlapping case 293 bytes move down by 7, so source and destination ranges overlap
    // and a plain memcpy would be undefined. A count above the length, 9 of 3, is treated as 3.
    const Case cases[] = {
        {"drop the first byte", "abcdef", 1, "bcdef"},
        {"drop all but the last", "abcdef", 5, "f"},
        {"overlapping move", Pattern(300), 7, Pattern(300).substr(7)},
        {"nothing dropped", "abc", 0, "abc"},
        {"more than is there counts as everything", "abc", 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProxyMessage message(512);
        Fill(message, c.text);
        message.Consume(c.count);
        EXPECT_EQ(Contents(message), c.rest);
        ExpectInvariant(message);
    }
}

// Reserve takes the total capacity wanted, not an addition, and does not round it to kilobytes as
// appending does: 6000 asked gives 6000, of which 4 are used and 5996 free.
TEST(ProxyMessageTest, ReserveGrowsToExactlyTheSizeAndKeepsTheBytes)
{
    CProxyMessage message(4000);
    Fill(message, "kept");
    EXPECT_TRUE(message.Reserve(3000));
    EXPECT_EQ(message.GetCapacity(), 4000);
    EXPECT_TRUE(message.Reserve(6000));
    EXPECT_EQ(message.GetCapacity(), 6000);
    EXPECT_EQ(message.GetFree(), 5996);
    EXPECT_EQ(Contents(message), "kept");
    // A message never shrinks.
    EXPECT_TRUE(message.Reserve(10));
    EXPECT_EQ(message.GetCapacity(), 6000);
}

// A refused Grow reports false and leaves capacity, length and bytes alone, so the caller can go
// on using the message as it was.
TEST(ProxyMessageTest, GrowThatCannotBeHadChangesNothing)
{
    CProxyMessage message(16);
    Fill(message, "abc");
    EXPECT_FALSE(message.Grow(INT_MAX));
    EXPECT_EQ(message.GetCapacity(), 16);
    EXPECT_EQ(Contents(message), "abc");
    ExpectInvariant(message);
}

// Reset empties the message but keeps its storage: all 32 bytes are free again for the next read.
TEST(ProxyMessageTest, ResetClearsLengthFlagAndBytes)
{
    CProxyMessage message(32);
    Fill(message, "data");
    message.SetEof(true);
    message.Reset();
    EXPECT_EQ(message.GetLength(), 0);
    EXPECT_EQ(message.GetFree(), 32);
    EXPECT_FALSE(message.IsEof());
    EXPECT_TRUE(AllZero(message));
}

// SetLength and Advance clamp instead of failing. From length 30 in a 32-byte buffer, Advance(5)
// stops at 32, not 35; a negative advance leaves 10 at 10 instead of moving back.
TEST(ProxyMessageTest, LengthStaysWithinTheBuffer)
{
    struct Case {
        const char* name;
        int setLength;
        int advance;
        int expected;
    };
    const Case cases[] = {
        {"set within the capacity", 10, 0, 10},
        {"set beyond the capacity stops at it", 50, 0, 32},
        {"set negative stops at 0", -1, 0, 0},
        {"advance within the free space", 10, 5, 15},
        {"advance past the free space stops at the capacity", 30, 5, 32},
        {"negative advance does nothing", 10, -3, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProxyMessage message(32);
        message.SetLength(c.setLength);
        message.Advance(c.advance);
        EXPECT_EQ(message.GetLength(), c.expected);
        ExpectInvariant(message);
    }
}

// Bytes that wait long keep only storage of their own size, and only when
// that frees more than half of the storage and more than one grow step.
TEST(ProxyMessageTest, ShrinkToLengthKeepsTheBytesInStorageOfTheirSize)
{
    struct Case {
        const char* name;
        int capacity;
        size_t used;
        bool shrinks;
    };
    // The first case leaves 61536 bytes unused, above both half of 65536 and 1024, so it shrinks.
    // With 40000 used, 25536 unused is less than half. At 1200 with 300 used, 900 is more than
    // half but below 1024. The empty message would pass both limits and is exempt all the same.
    const Case cases[] = {
        {"a read's leftover in a streaming buffer", 65536, 4000, true},
        {"more used than unused", 65536, 40000, false},
        {"unused no more than a grow step", 1200, 300, false},
        {"empty message keeps its storage for the next read", 65536, 0, false},
        {"full message", 8192, 8192, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProxyMessage message(c.capacity);
        std::string bytes = Pattern(c.used);
        Fill(message, bytes);
        EXPECT_EQ(message.ShrinkToLength(), c.shrinks);
        // A shrunk message has exactly as much storage as bytes, so its free space is 0 and the
        // append below has to grow it again.
        EXPECT_EQ(message.GetCapacity(), c.shrinks ? static_cast<int>(c.used) : c.capacity);
        EXPECT_EQ(Contents(message), bytes);
        EXPECT_EQ(message.GetFree(), message.GetCapacity() - message.GetLength());
        // The message still grows for bytes appended behind the kept ones.
        CProxyMessage more(16);
        Fill(more, "0123456789");
        EXPECT_EQ(message.AppendFrom(more), 10);
        EXPECT_EQ(Contents(message), bytes + "0123456789");
    }
}

// Longer text is cut silently to its first 15 characters, and a null pointer clears the tag
// instead of being kept out.
TEST(ProxyMessageTest, TagIsCutAtFifteenCharacters)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Client Read", "Client Read"},
        {"0123456789abcdefghij", "0123456789abcde"},
        {"exactly fifteen", "exactly fifteen"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        CProxyMessage message(1);
        message.SetTag(text);
        EXPECT_STREQ(message.GetTag(), expected) << text;
    }
    CProxyMessage message(1);
    message.SetTag("Host Write");
    message.SetTag(nullptr);
    EXPECT_STREQ(message.GetTag(), "");
}

}  // namespace

// The relay grows a read buffer only after a read filled it; a partial read
// must not count, or every keystroke session would take the large buffer.
TEST(ProxyMessageTest, WasFilledOnlyWhenAnAdvanceTakesAllTheFreeSpace)
{
    CProxyMessage message(100);
    EXPECT_FALSE(message.WasFilled());
    message.Advance(40);
    EXPECT_FALSE(message.WasFilled());
    // The first advance took 40 of 100 bytes, so these 60 are exactly what is left.
    message.Advance(60);
    EXPECT_TRUE(message.WasFilled());
    message.Reset();
    // The answer describes the last Advance and survives Reset, so it can still be asked after the
    // buffer was emptied. The next partial advance, 1 byte of 100, turns it off.
    EXPECT_TRUE(message.WasFilled());
    message.Advance(1);
    EXPECT_FALSE(message.WasFilled());
}

namespace {

// A stream chunk moved into an empty message of at least its capacity takes
// the source's buffer whole; otherwise nothing happens and the caller copies.
TEST(ProxyMessageTest, AnEmptyTargetTakesTheSourceBufferWithoutACopy)
{
    struct Case {
        int sourceCapacity;
        int targetCapacity;
        std::string targetBytes;
        bool taken;
    };
    // What decides here is whether the target holds bytes, not how the two capacities compare.
    // Taking the buffer is an exchange: for 64 into 32 the target ends with 64 bytes of storage
    // and the source with 32.
    const Case cases[] = {
        {64, 64, "", true},
        {64, 128, "", true},
        // A smaller target takes it too: the source grows again for its
        // next read instead of the target growing for a copy.
        {64, 32, "", true},
        {64, 64, "waiting", false},
        // A target without storage takes the source's; the source is left
        // without any until it next needs some.
        {64, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceCapacity << " into " << c.targetCapacity << " holding '"
                                        << c.targetBytes << "'");
        CProxyMessage source(c.sourceCapacity);
        CProxyMessage target(c.targetCapacity);
        source.Reset();
        // Puts the target's buffer into the zeroed state that the source is expected to receive in
        // the exchange.
        target.Reset();
        Fill(source, Pattern(40));
        if (!c.targetBytes.empty())
            Fill(target, c.targetBytes);
        // Both addresses are noted before the call, since comparing them afterwards is what tells
        // an exchange of buffers from a copy of bytes.
        const char* sourceBuffer = source.GetBuffer();
        const char* targetBuffer = target.GetBuffer();
        ASSERT_EQ(target.TakeBufferOf(source), c.taken);
        if (!c.taken) {
            EXPECT_EQ(Contents(source), Pattern(40));
            EXPECT_EQ(Contents(target), c.targetBytes);
            continue;
        }
        EXPECT_EQ(target.GetBuffer(), sourceBuffer);
        EXPECT_EQ(Contents(target), Pattern(40));
        EXPECT_EQ(target.GetCapacity(), c.sourceCapacity);
        EXPECT_EQ(source.GetBuffer(), targetBuffer);
        EXPECT_EQ(source.GetLength(), 0);
        EXPECT_EQ(source.GetCapacity(), c.targetCapacity);
        EXPECT_EQ(source.GetFree(), c.targetCapacity);
        EXPECT_TRUE(AllZero(source)) << "the source gets the zeroed buffer of the empty target";
    }
}

// A message that waits for nothing gives its storage back and takes it again
// when bytes come; one that still holds bytes keeps them and its storage.
TEST(ProxyMessageTest, AnEmptyMessageGivesItsStorageBackAndTakesItAgain)
{
    CProxyMessage message(4000);
    Fill(message, "kept");
    // Has no effect while 4 bytes are waiting; the same call after Consume(4) does give the
    // storage up.
    message.ReleaseStorage();
    EXPECT_TRUE(message.HasStorage());
    EXPECT_EQ(Contents(message), "kept");
    EXPECT_EQ(message.GetCapacity(), 4000);

    message.Consume(4);
    message.ReleaseStorage();
    EXPECT_FALSE(message.HasStorage());
    EXPECT_EQ(message.GetCapacity(), 0);
    EXPECT_EQ(message.GetFree(), 0);
    EXPECT_EQ(message.GetRecvBuf()->length, 0u) << "no receive may be posted into released storage";
    ExpectInvariant(message);

    CProxyMessage source(100);
    Fill(source, Pattern(100));
    EXPECT_EQ(message.AppendFrom(source), 100);
    EXPECT_EQ(Contents(message), Pattern(100));
    EXPECT_EQ(message.GetCapacity(), 1024) << "appending grows in whole steps from nothing";
    message.Consume(100);
    message.ReleaseStorage();
    // Reserve also starts from no storage at all, and gives exactly 3000 where the append above
    // rounded 100 up to 1024.
    ASSERT_TRUE(message.Reserve(3000));
    EXPECT_EQ(message.GetCapacity(), 3000);
    EXPECT_EQ(message.GetLength(), 0);
    ExpectInvariant(message);
}

// Reset leaves the whole buffer zero whatever was written into it since the
// last Reset, through any way in: a Reset that skips a buffer it takes for
// untouched must never skip a written one. The bytes are checked through a
// pointer taken before the first Reset, so the check is no way in itself.
TEST(ProxyMessageTest, EveryWayOfWritingIsZeroedByTheNextReset)
{
    // Each writer goes in by a different route. The first ones store a byte without calling
    // Advance, so the length stays 0 and Reset cannot use it to tell whether the buffer was
    // touched.
    const std::function<void(CProxyMessage&)> writers[] = {
        [](CProxyMessage& m) { m.GetBuffer()[m.GetCapacity() - 1] = 'x'; },
        [](CProxyMessage& m) { m.GetEnd()[5] = 'x'; },
        [](CProxyMessage& m) { m.GetRecvBuf()->buffer[7] = 'x'; },
        [](CProxyMessage& m) { Fill(m, "abc"); },
        [](CProxyMessage& m) {
            Fill(m, "abcdef");
            // Leaves 4 bytes of the 6 written, so offsets 4 and 5 lie behind the length, and a
            // Reset that cleared just the counted bytes could miss them.
            m.Consume(2);
        },
        [](CProxyMessage& m) {
            CProxyMessage other(8);
            other.Reset();
            Fill(other, "moved");
            m.AppendFrom(other);
        },
    };
    for (size_t i = 0; i < std::size(writers); ++i) {
        SCOPED_TRACE(testing::Message() << "writer " << i);
        CProxyMessage message(64);
        // This pointer must stay valid through both Resets and the writer; the writers store at
        // most 6 bytes in the 64, so none needs the message to grow.
        const char* bytes = message.GetBuffer();
        const int capacity = message.GetCapacity();
        // Brings the message to the state in which a further Reset might be skipped; the second
        // Reset must then notice what the writer did in between.
        message.Reset();
        writers[i](message);
        message.Reset();
        EXPECT_EQ(message.GetLength(), 0);
        EXPECT_TRUE(std::all_of(bytes, bytes + capacity, [](char c) { return c == 0; }));
    }
}

}  // namespace
