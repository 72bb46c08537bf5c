/*
 * Feeds whole, split, oversized, damaged and random frames to CHspFrameReader and checks the read
 * result, the fields and the log. A frame is a 4-byte magic, six length digits, 32 checksum digits
 * and the body, so the body starts at byte 42 and the length field counts what follows the first
 * 10 bytes. Feed answers NeedMore until the frame is whole; the body is then split at semicolons.
 * A test keeps one reader throughout, so it calls Reset or Release between frames.
 */
#include "proxy/HspFrameReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "HspTestSupport.h"
#include "TestSupport.h"

namespace {

using hsp_test::Frame;

class HspFrameReaderTest : public testing::Test {
protected:
    // Hands the bytes over as one read. UNREG is the prefix expected in front of the reader's log
    // lines, and eof tells the reader that the connection has ended.
    HspReadResult Feed(const std::string& bytes, bool eof = false)
    {
        return m_reader.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), eof, &m_log, "UNREG");
    }
    // Feeds the frame in pieces of the given sizes (the rest last); the
    // result of the last piece.
    HspReadResult FeedInPieces(const std::string& frame, const std::vector<size_t>& pieces)
    {
        size_t done = 0;
        // Stops at the first result other than NeedMore, because the reader has then finished with
        // the frame and later pieces would no longer belong to it.
        for (size_t piece : pieces) {
            HspReadResult result = Feed(frame.substr(done, piece));
            done += piece;
            if (result != HspReadResult::NeedMore)
                return result;
        }
        return Feed(frame.substr(done));
    }
    // Copies each field up to its terminating zero, so the result can be compared as a whole and
    // no longer depends on the reader's buffer.
    std::vector<std::string> Fields()
    {
        std::vector<std::string> fields;
        for (int i = 0; i < m_reader.GetFieldCount(); ++i)
            fields.push_back(m_reader.GetFields()[i]);
        return fields;
    }
    std::vector<std::string> Errors() const { return m_log.TextsAt(LOG_ERROR); }

    CHspFrameReader m_reader;
    test_support::RecordingLog m_log{LOG_DEBUG};
};

TEST_F(HspFrameReaderTest, WholeFrameGivesItsFieldsAndFlavour)
{
    ASSERT_EQ(Feed(Frame("host;10.1.2.3:23;hspver;2")), HspReadResult::Complete);
    EXPECT_EQ(Fields(), (std::vector<std::string>{"host", "10.1.2.3:23", "hspver", "2"}));
    EXPECT_EQ(m_reader.GetFlavour(), HspFlavour::Md5);
    m_reader.Release();
    // The magic decides the flavour: *HS4 gives Sha1, while the frame above, built with the
    // default magic, gives Md5. After Release the reader takes this as the start of a new frame.
    ASSERT_EQ(Feed(Frame("host;x", "*HS4")), HspReadResult::Complete);
    EXPECT_EQ(m_reader.GetFlavour(), HspFlavour::Sha1);
    m_reader.Release();
    EXPECT_EQ(m_reader.GetFlavour(), HspFlavour::Sha1) << "the flavour outlives the buffer, for the reply";
    EXPECT_TRUE(Errors().empty());
}

TEST_F(HspFrameReaderTest, EverySplitIntoTwoReadsWaitsThenCompletes)
{
    std::string frame = Frame("host;10.1.2.3:23;termtype;IBM-3278-2");
    // The split falls once at each position inside the magic, the length, the checksum and the
    // body. Starting at 1 and stopping short of size() keeps both reads non-empty, so the first is
    // always incomplete.
    for (size_t split = 1; split < frame.size(); ++split) {
        m_reader.Reset();
        EXPECT_EQ(Feed(frame.substr(0, split)), HspReadResult::NeedMore) << split;
        EXPECT_EQ(Feed(frame.substr(split)), HspReadResult::Complete) << split;
        EXPECT_EQ(m_reader.GetFieldCount(), 4) << split;
    }
}

TEST_F(HspFrameReaderTest, FirstSegmentOfFiveBytesLogsWaitingOnce)
{
    std::string frame = Frame("host;10.1.2.3:23");
    // Five bytes end inside the length field, so the reader has to wait before it even knows the
    // size of the frame.
    EXPECT_EQ(FeedInPieces(frame, {5}), HspReadResult::Complete);
    EXPECT_EQ(m_log.TextsAt(LOG_DEBUG), (std::vector<std::string>{"UNREG: Waiting for more HSP data."}));
}

TEST_F(HspFrameReaderTest, LargeFrameGrowsTheBufferAcrossManyReads)
{
    std::string value(20000, 'a');
    std::string frame = Frame("sshkey;" + value + ";host;h");
    // The frame has 42 + 7 + 20000 + 7 = 20056 bytes, which makes twenty reads of 1000 and a last
    // one of 56.
    EXPECT_EQ(FeedInPieces(frame, std::vector<size_t>(20, 1000)), HspReadResult::Complete);
    ASSERT_EQ(m_reader.GetFieldCount(), 4);
    EXPECT_EQ(Fields()[1], value);
}

TEST_F(HspFrameReaderTest, LargestFrameThatFitsIsTakenOneMoreByteIsTooLarge)
{
    // 42 is the size of magic, length and checksum together, so this frame is one byte shorter
    // than the capacity limit. That is the largest size accepted; a frame exactly as long as the
    // limit is refused below.
    std::string largest = Frame(std::string(CHspFrameReader::kCapacityLimit - 1 - 42, 'x'));
    ASSERT_EQ(largest.size(), CHspFrameReader::kCapacityLimit - 1);
    EXPECT_EQ(FeedInPieces(largest, std::vector<size_t>(49, 1000)), HspReadResult::Complete);
    m_reader.Reset();
    std::string tooLarge = Frame(std::string(CHspFrameReader::kCapacityLimit - 42, 'x'));
    // The first 10 bytes already give the declared length, so the reader can refuse before any of
    // the body has arrived.
    EXPECT_EQ(Feed(tooLarge.substr(0, 10)), HspReadResult::TooLarge) << "refused on its header";
    EXPECT_EQ(Errors(), (std::vector<std::string>{"UNREG: HSP message too large"}));
}

TEST_F(HspFrameReaderTest, ChecksumDigitsInUpperCaseAreAccepted)
{
    std::string frame = Frame("host;10.1.2.3:23");
    // Bytes 10 to 41 hold the checksum.
    for (size_t i = 10; i < 42; ++i)
        frame[i] = static_cast<char>(toupper(frame[i]));
    EXPECT_EQ(Feed(frame), HspReadResult::Complete);
}

// Bytes after the declared length belong to the checksummed body: a client
// sends nothing after its request before the reply.
TEST_F(HspFrameReaderTest, BytesBeyondTheDeclaredLengthAreChecksummedWithTheBody)
{
    std::string body = "host;a;hspver;1";
    std::string frame = Frame(body);
    // The frame has 57 bytes and its true length value is 47. Declaring 36 ends it at byte 46,
    // which leaves 11 bytes beyond the declared end.
    frame.replace(4, 6, "000036");
    EXPECT_EQ(Feed(frame), HspReadResult::Complete);
    EXPECT_EQ(m_reader.GetFieldCount(), 4);
}

TEST_F(HspFrameReaderTest, BodyFieldsFollowTheSplittingRules)
{
    // Empty fields are kept: two semicolons make three fields, and an empty body still makes one.
    // A zero byte ends the body, so nothing behind it becomes a field; the explicit length of 15
    // is what keeps that zero in the test string.
    struct Case {
        std::string body;
        std::vector<std::string> fields;
    } cases[] = {
        {"host;10.1.2.3:23;", {"host", "10.1.2.3:23", ""}},
        {"", {""}},
        {";;", {"", "", ""}},
        {std::string("host;a\0;hidden;b", 15), {"host", "a"}},
    };
    for (const Case& c : cases) {
        m_reader.Reset();
        ASSERT_EQ(Feed(Frame(c.body)), HspReadResult::Complete);
        EXPECT_EQ(Fields(), c.fields);
    }
    std::string many;
    for (int i = 0; i < 150; ++i)
        many += (i ? ";" : "") + std::to_string(i);
    m_reader.Reset();
    ASSERT_EQ(Feed(Frame(many)), HspReadResult::Complete);
    // The numbers 0 to 149 make 150 fields, of which only the first kMaxFields are kept. The last
    // one reads 98 and not 98 with the remainder attached, so the excess is dropped.
    ASSERT_EQ(m_reader.GetFieldCount(), CHspFrameReader::kMaxFields);
    EXPECT_EQ(Fields().back(), "98");
}

// The length field's digits end at the first non-digit: a length written
// with fewer than six digits and padded after them is read as written. Each
// frame is fed but for its last byte: the full length waits for that byte, a
// shorter one is checked at once (and its checksum misses the last byte).
TEST_F(HspFrameReaderTest, LengthDigitsAreReadUpToTheFirstNonDigit)
{
    const std::string body = "host;10.1.2.3:23;hspver;2";
    // The body has 25 bytes and the frame 67, so the length is written as 57. The rows below rely
    // on these two digits to fill the field to exactly six characters.
    const std::string length = std::to_string(Frame(body).size() - 10);
    ASSERT_EQ(length.size(), 2u);
    struct Case {
        const char* name;
        std::string field;
        HspReadResult allButLast;
    } cases[] = {
        {"padded with blanks", length + "    ", HspReadResult::NeedMore},
        {"padded with semicolons", length + ";;;;", HspReadResult::NeedMore},
        {"five digits and a stray byte", "000" + length + "x", HspReadResult::NeedMore},
        {"a shorter length and a letter", "00040x", HspReadResult::BadChecksum},
    };
    for (const Case& c : cases) {
        m_log.Clear();
        m_reader.Reset();
        std::string frame = Frame(body);
        frame.replace(CHspFrameReader::kLengthOffset, CHspFrameReader::kLengthDigits, c.field);
        ASSERT_EQ(Feed(frame.substr(0, frame.size() - 1)), c.allButLast) << c.name;
        // The value 00040x declares 40 + 10 = 50 bytes, so the 66 bytes fed already count as a
        // whole frame and the read is over. There is nothing left to complete.
        if (c.allButLast != HspReadResult::NeedMore)
            continue;
        // The declared length that the reader reports includes magic and length field: 57 + 10 =
        // 67.
        EXPECT_EQ(m_reader.GetDeclaredLength(), frame.size()) << c.name;
        ASSERT_EQ(Feed(frame.substr(frame.size() - 1)), HspReadResult::Complete) << c.name;
        EXPECT_EQ(Fields(), (std::vector<std::string>{"host", "10.1.2.3:23", "hspver", "2"})) << c.name;
        EXPECT_TRUE(Errors().empty()) << c.name;
    }
}

struct FailureCase {
    const char* name;
    std::string input;
    HspReadResult result;
    const char* error;
};

// The rows also pin the order of the checks: the magic is judged before the length, and the length
// before the checksum. A sign or blank ahead of the digits makes the length zero, because reading
// stops at the first non-digit. The last row is refused for its size alone, although its magic is
// unknown as well.
TEST_F(HspFrameReaderTest, FramingErrorsEndTheReadWithTheirMessage)
{
    std::string good = Frame("host;10.1.2.3:23");
    std::string badDigit = good;
    // Byte 20 lies inside the checksum. Choosing between 0 and 1 keeps it a valid hex digit and
    // still guarantees that it differs from the original.
    badDigit[20] = badDigit[20] == '0' ? '1' : '0';
    std::string nonHex = good;
    nonHex.replace(10, 32, std::string(32, 'z'));
    std::string md5OnSha1 = good;
    // Only the magic changes, so the checksum remains the MD5 one while the reader now expects the
    // other flavour.
    md5OnSha1.replace(0, 4, "*HS4");
    // 31 + 10 = 41 bytes, one fewer than the 42 that a frame with an empty body needs.
    std::string truncated = "*HSP000031" + std::string(31, '0');
    const FailureCase cases[] = {
        {"unknown magic", "*HSX" + good.substr(4), HspReadResult::Unidentified, "UNREG: Unidentified HSP message"},
        {"magic in lower case", "*hsp" + good.substr(4), HspReadResult::Unidentified,
         "UNREG: Unidentified HSP message"},
        {"length 41", truncated, HspReadResult::Truncated, "UNREG: Truncated HSP message"},
        {"zero length", "*HSP000000", HspReadResult::ZeroLength, "UNREG: Invalid HSP frame length"},
        {"zero length in a *HS4 frame", "*HS4000000" + good.substr(10), HspReadResult::ZeroLength,
         "UNREG: Invalid HSP frame length"},
        {"no length digits", "*HSPabcdef", HspReadResult::ZeroLength, "UNREG: Invalid HSP frame length"},
        {"negative length", "*HSP-00040" + good.substr(10), HspReadResult::ZeroLength,
         "UNREG: Invalid HSP frame length"},
        {"plus sign", "*HSP+00040" + good.substr(10), HspReadResult::ZeroLength, "UNREG: Invalid HSP frame length"},
        {"blank in front of the digits", "*HSP  0040" + good.substr(10), HspReadResult::ZeroLength,
         "UNREG: Invalid HSP frame length"},
        // The digits end at the "a": "00" declares nothing.
        {"non-digit after zeros", "*HSP00a040" + good.substr(10), HspReadResult::ZeroLength,
         "UNREG: Invalid HSP frame length"},
        {"non-digit after a short length", "*HSP31;;;;" + std::string(31, '0'), HspReadResult::Truncated,
         "UNREG: Truncated HSP message"},
        {"unknown magic wins over a bad length", "*HSX-00040", HspReadResult::Unidentified,
         "UNREG: Unidentified HSP message"},
        {"six nines", "*HSP999999", HspReadResult::TooLarge, "UNREG: HSP message too large"},
        {"wrong checksum digit", badDigit, HspReadResult::BadChecksum, "UNREG: Invalid HSP message checksum"},
        {"checksum not hex", nonHex, HspReadResult::BadChecksum, "UNREG: Invalid HSP message checksum"},
        {"MD5 checksum in a *HS4 frame", md5OnSha1, HspReadResult::BadChecksum,
         "UNREG: Invalid HSP message checksum"},
        {"one read past the buffer's limit", std::string(CHspFrameReader::kCapacityLimit, '*'),
         HspReadResult::TooLarge, "UNREG: HSP message too large"},
    };
    for (const FailureCase& c : cases) {
        m_log.Clear();
        // Without the reset, a row could be judged by what the row before it left in the reader.
        m_reader.Reset();
        EXPECT_EQ(Feed(c.input), c.result) << c.name;
        std::vector<std::string> expected;
        if (c.error)
            expected.push_back(c.error);
        EXPECT_EQ(Errors(), expected) << c.name;
        EXPECT_EQ(m_reader.GetReceived(), 0u) << c.name << ": the buffer is freed";
    }
}

TEST_F(HspFrameReaderTest, EndOfFileBeforeTheFrameIsComplete)
{
    std::string frame = Frame("host;10.1.2.3:23");
    EXPECT_EQ(Feed(frame.substr(0, 20)), HspReadResult::NeedMore);
    // An empty read with eof set stands for a client that closes the connection after 20 of the 58
    // bytes.
    EXPECT_EQ(Feed("", true), HspReadResult::EndOfFile);
    EXPECT_EQ(Errors(), (std::vector<std::string>{"UNREG: EOF while reading HSP message"}));
}

// Random bytes in random pieces never complete a frame and never read or
// write outside the buffer (the sanitizer build watches the latter).
TEST_F(HspFrameReaderTest, RandomBytesNeverPassForAFrame)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(2104);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        size_t length = random() % 300;
        for (size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(random()));
        // In a third of the rounds, if there are enough bytes, the magic is made valid,
        // alternating between the two kinds. Otherwise nearly all input would end at the magic
        // check and never reach the length check.
        if (round % 3 == 0 && length >= 10)
            bytes.replace(0, 4, round % 2 ? "*HSP" : "*HS4");
        m_reader.Reset();
        size_t done = 0;
        HspReadResult result = HspReadResult::NeedMore;
        while (done < bytes.size() && result == HspReadResult::NeedMore) {
            // Pieces have 1 to 64 bytes; the 1 guarantees that the loop advances.
            size_t piece = 1 + random() % 64;
            result = Feed(bytes.substr(done, piece));
            done += piece;
        }
        EXPECT_NE(result, HspReadResult::Complete) << "round " << round;
    }
}

// Changing any one byte outside the length digits spoils a good frame.
TEST_F(HspFrameReaderTest, EverySingleByteChangeOutsideTheLengthIsRefused)
{
    std::string good = Frame("host;10.1.2.3:23;sessionid;0123456789abcdef0123456789abcdef", "*HS4");
    for (size_t i = 0; i < good.size(); ++i) {
        // A changed length can still give a complete frame, since bytes beyond a shorter declared
        // length are checksummed with the body.
        if (i >= 4 && i < 10)
            continue;
        std::string changed = good;
        // Flipping the lowest bit turns a 0 into a 1. Flipping 0x20 instead could merely change
        // the case of a checksum letter, which the reader accepts.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        m_reader.Reset();
        EXPECT_NE(Feed(changed), HspReadResult::Complete) << "byte " << i;
    }
}

}  // namespace
