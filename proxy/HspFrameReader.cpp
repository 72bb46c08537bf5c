/*
 * Assembles a request frame from client reads of arbitrary size and hands out its fields once the
 * checksum matches. Feed drives it: Append stores the bytes, ReadHeader runs once the magic and
 * length are in, and CheckFrame runs when the declared length has arrived. Failures pass through
 * Fail, which logs and drops the buffer, leaving the reader ready for a new frame. After Complete
 * the buffer stays, so Reset or Release must come before another frame is fed.
 */
#include "proxy/HspFrameReader.h"

#include <cstring>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/TextUtil.h"

namespace {
const char kEofMessage[] = "%s: EOF while reading HSP message";
const char kTooLargeMessage[] = "%s: HSP message too large";
const char kUnidentifiedMessage[] = "%s: Unidentified HSP message";
const char kTruncatedMessage[] = "%s: Truncated HSP message";
const char kInvalidLengthMessage[] = "%s: Invalid HSP frame length";
const char kBadChecksumMessage[] = "%s: Invalid HSP message checksum";
const char kWaitingMessage[] = "%s: Waiting for more HSP data.";

// Handles ASCII letters alone, so the result does not depend on the process locale.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lets a sender write its checksum digits in upper case. The length is explicit because the body
// follows the checksum without a terminator.
bool SameIgnoringCase(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}
}

void CHspFrameReader::Reset()
{
    Release();
}

// Clearing the counts with the buffer makes the next Feed start from an empty frame. m_flavour is
// deliberately left alone, as the reply still needs it.
void CHspFrameReader::Release()
{
    m_buffer.Release();
    m_received = 0;
    m_declaredLength = 0;
    m_fields[0] = nullptr;
    m_fieldCount = 0;
}

HspReadResult CHspFrameReader::Fail(HspReadResult result, IApplicationLog* log, const char* sessionName,
                                    const char* format)
{
    // A null format means no log line; Feed uses that for allocation failures.
    if (log && format)
        log->Log(LOG_ERROR, format, sessionName);
    Release();
    return result;
}

HspReadResult CHspFrameReader::Feed(const unsigned char* data, size_t length, bool endOfFile, IApplicationLog* log,
                                    const char* sessionName)
{
    if (m_buffer.Empty() && !m_buffer.Allocate(kInitialCapacity))
        return Fail(HspReadResult::NoMemory, log, sessionName, nullptr);
    // End of stream wins over any bytes passed with it, and also ends a partly received frame.
    if (endOfFile)
        return Fail(HspReadResult::EndOfFile, log, sessionName, kEofMessage);
    HspReadResult failure = HspReadResult::NoMemory;
    if (!Append(data, length, &failure))
        return Fail(failure, log, sessionName, failure == HspReadResult::TooLarge ? kTooLargeMessage : nullptr);

    // A declared length of 0 marks a header not yet read. Ten bytes cover the magic and length
    // digits, so the checksum need not have arrived.
    if (m_declaredLength == 0 && m_received >= kChecksumOffset) {
        HspReadResult header = ReadHeader(log, sessionName);
        // NeedMore from ReadHeader means the header was accepted; the same read may already hold
        // the whole frame, so the test below still has to run.
        if (header != HspReadResult::NeedMore)
            return header;
    }
    if (m_declaredLength != 0 && m_received >= m_declaredLength)
        return CheckFrame(log, sessionName);
    if (log)
        log->Log(LOG_DEBUG, kWaitingMessage, sessionName);
    return HspReadResult::NeedMore;
}

// Appends the bytes, growing the buffer so that one byte stays free for the
// terminating zero.
bool CHspFrameReader::Append(const unsigned char* data, size_t length, HspReadResult* failure)
{
    if (length == 0)
        return true;
    // The >= keeps the spare byte: with 2000 bytes held, 48 more and a capacity of 2048, the
    // buffer grows to 2049.
    if (m_received + length >= m_buffer.Capacity()) {
        size_t wanted = m_received + length + 1;
        if (wanted > kCapacityLimit || wanted < m_received) {
            *failure = HspReadResult::TooLarge;
            return false;
        }
        if (!m_buffer.Grow(wanted, m_received)) {
            *failure = HspReadResult::NoMemory;
            return false;
        }
    }
    memcpy(m_buffer.Data() + m_received, data, length);
    m_received += length;
    return true;
}

HspReadResult CHspFrameReader::ReadHeader(IApplicationLog* log, const char* sessionName)
{
    const char* frame = reinterpret_cast<const char*>(m_buffer.Data());
    // The length field's digits are read up to the first non-digit, so a
    // sender that pads a short length ("52    ") is understood; a field
    // that does not begin with a digit declares nothing.
    size_t value = 0;
    // At most six digits are read, so the value cannot exceed 999999 and cannot overflow.
    for (size_t i = kLengthOffset; i < kLengthOffset + kLengthDigits && frame[i] >= '0' && frame[i] <= '9'; ++i)
        value = value * 10 + static_cast<size_t>(frame[i] - '0');

    // The magic is judged before the length, so foreign data is reported as unidentified whatever
    // its length field says.
    if (memcmp(frame, kHspMagicMd5, kHspMagicSize) == 0)
        m_flavour = HspFlavour::Md5;
    else if (memcmp(frame, kHspMagicSha1, kHspMagicSize) == 0)
        m_flavour = HspFlavour::Sha1;
    else
        return Fail(HspReadResult::Unidentified, log, sessionName, kUnidentifiedMessage);
    if (value == 0)
        return Fail(HspReadResult::ZeroLength, log, sessionName, kInvalidLengthMessage);
    // The length field counts the checksum and body but not the ten bytes before them: "52"
    // declares 62 bytes, a 42-byte header and 20 bytes of body.
    size_t declared = value + kChecksumOffset;
    // Values from 1 to 31 cannot even hold the checksum. Refusing them here also keeps the
    // subtraction of the header size in CheckFrame from wrapping.
    if (declared < kHeaderSize)
        return Fail(HspReadResult::Truncated, log, sessionName, kTruncatedMessage);
    // A frame that can never fit the buffer is refused now rather than after
    // its sender has trickled in 50000 bytes.
    if (declared >= kCapacityLimit)
        return Fail(HspReadResult::TooLarge, log, sessionName, kTooLargeMessage);
    m_declaredLength = declared;
    return HspReadResult::NeedMore;
}

// Checks the checksum over everything after the header (bytes beyond the
// declared length included: a client sends nothing more before the reply)
// and splits the body at its semicolons.
HspReadResult CHspFrameReader::CheckFrame(IApplicationLog* log, const char* sessionName)
{
    unsigned char* frame = m_buffer.Data();
    // Uses the byte that Append kept free, so the last field ends as a C string.
    frame[m_received] = 0;
    char computed[kHspChecksumTextSize];
    // The checksum is taken before the split, because the split works in this same buffer and the
    // digest must cover the bytes as received.
    if (!ComputeHspFlavourChecksum(m_flavour, computed, frame + kHeaderSize, m_received - kHeaderSize) ||
        !SameIgnoringCase(reinterpret_cast<const char*>(frame + kChecksumOffset), computed, kChecksumDigits))
        return Fail(HspReadResult::BadChecksum, log, sessionName, kBadChecksumMessage);

    // Goes in as the size of m_fields, 100, and comes back as the number of fields.
    int count = kMaxFields + 1;
    SplitBySemicolon(reinterpret_cast<char*>(frame + kHeaderSize), m_fields, &count);
    m_fieldCount = count;
    return HspReadResult::Complete;
}
