#include "proxy/ReconnectBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "proxy/ProxyMessage.h"

namespace {
// A record begins with kEscape kMark; a data byte equal to kEscape is doubled.
constexpr unsigned char kEscape = 0xED;
constexpr unsigned char kMark = 0xEE;

constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kSb = 0xFA;
constexpr unsigned char kSe = 0xF0;
constexpr unsigned char kWill = 0xFB;
constexpr unsigned char kDont = 0xFE;

// The offset just behind the first IAC SE at or after `from`, or -1.
int FindSubnegotiationEnd(const unsigned char* bytes, int from, int length)
{
    for (int i = from; i + 1 < length; ++i)
        if (bytes[i] == kIac && bytes[i + 1] == kSe)
            return i + 2;
    return -1;
}

// The number of leading bytes that are Telnet option negotiation (WILL, WONT,
// DO, DONT) and complete subnegotiations; the whole length when a
// subnegotiation at the start does not end within the chunk. The screen a
// returning client needs does not depend on them, and replaying them would
// restart option negotiation.
int LeadingTelnetCommands(const unsigned char* bytes, int length)
{
    int offset = 0;
    while (length - offset >= 3 && bytes[offset] == kIac) {
        unsigned char command = bytes[offset + 1];
        if (command == kSb) {
            int end = FindSubnegotiationEnd(bytes, offset + 2, length);
            if (end < 0)
                return length;
            offset = end;
        } else if (command >= kWill && command <= kDont) {
            offset += 3;
        } else {
            break;
        }
    }
    return offset;
}
} // namespace

CReconnectBuffer::CReconnectBuffer(int size)
{
    if (size == 0)
        size = kDefaultSize;
    if (size > 0)
        m_size = size;
}

bool CReconnectBuffer::Reserve(int64_t stored)
{
    // Once wrapped the ring is whole; before, only the bytes up to the
    // position are in use and a record ends within the storage it needs.
    int64_t needed = m_wrapped ? m_size : std::min<int64_t>(m_position + stored, m_size);
    if (needed <= m_storage)
        return true;
    int64_t grown = std::max<int64_t>({needed, int64_t{m_storage} * 2, kFirstStorage});
    int capacity = static_cast<int>(std::min<int64_t>(grown, m_size));
    std::unique_ptr<unsigned char[]> ring(new (std::nothrow) unsigned char[static_cast<size_t>(capacity)]);
    if (!ring)
        return false;
    if (m_position > 0)
        memcpy(ring.get(), m_ring.get(), static_cast<size_t>(m_position));
    m_ring = std::move(ring);
    m_storage = capacity;
    return true;
}

void CReconnectBuffer::Put(unsigned char byte)
{
    m_ring[m_position] = byte;
    if (++m_position == m_size) {
        m_position = 0;
        m_wrapped = true;
    }
}

bool CReconnectBuffer::Add(const void* bytes, int length, bool ssh)
{
    if (!IsValid() || !bytes || length <= 0)
        return true;
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    int first = ssh ? 0 : LeadingTelnetCommands(data, length);
    if (first >= length)
        return true;
    const unsigned char* end = data + length;
    // The stored record: the mark, then the bytes with each escape doubled.
    int64_t escapes = 0;
    for (const unsigned char* at = data + first; (at = static_cast<const unsigned char*>(
                                                      memchr(at, kEscape, static_cast<size_t>(end - at))));
         ++at)
        ++escapes;
    int64_t stored = 2 + (length - first) + escapes;
    if (!Reserve(stored))
        return false;
    // Only the newest m_size stored bytes survive the record: the older ones
    // would be overwritten before it ends, so they are passed over (their
    // ring positions counted) instead of being written.
    int64_t skip = 0;
    if (stored > m_size) {
        skip = stored - m_size;
        m_position = static_cast<int>((m_position + skip) % m_size);
        m_wrapped = true;
    }
    auto putByte = [&](unsigned char byte) {
        if (skip > 0)
            --skip;
        else
            Put(byte);
    };
    putByte(kEscape);
    putByte(kMark);
    for (const unsigned char* at = data + first; at < end;) {
        const auto* escape = static_cast<const unsigned char*>(memchr(at, kEscape, static_cast<size_t>(end - at)));
        const unsigned char* runEnd = escape ? escape : end;
        int64_t run = runEnd - at;
        int64_t passed = std::min(skip, run);
        skip -= passed;
        PutRun(at + passed, static_cast<int>(run - passed));
        if (!escape)
            break;
        putByte(kEscape);
        putByte(kEscape);
        at = escape + 1;
    }
    return true;
}

void CReconnectBuffer::PutRun(const unsigned char* bytes, int count)
{
    while (count > 0) {
        int piece = std::min(count, m_size - m_position);
        memcpy(m_ring.get() + m_position, bytes, static_cast<size_t>(piece));
        bytes += piece;
        count -= piece;
        m_position += piece;
        if (m_position == m_size) {
            m_position = 0;
            m_wrapped = true;
        }
    }
}

int CReconnectBuffer::FindFirstMark() const
{
    // The newest byte (just before the position) and the oldest (at the
    // position) are not neighbours in the stream, so no mark spans them.
    int index = m_position;
    for (int offset = 0; offset + 1 < m_size; ++offset) {
        int next = index + 1 == m_size ? 0 : index + 1;
        if (m_ring[index] == kEscape && m_ring[next] == kMark)
            return offset;
        index = next;
    }
    return -1;
}

int CReconnectBuffer::Decode(int start, int count, unsigned char* output) const
{
    int produced = 0;
    bool escaped = false;
    int index = start;
    for (int i = 0; i < count; ++i) {
        unsigned char byte = m_ring[index];
        if (++index == m_size)
            index = 0;
        if (escaped) {
            escaped = false;
            if (byte != kMark)
                output[produced++] = byte;
        } else if (byte == kEscape) {
            escaped = true;
        } else {
            output[produced++] = byte;
        }
    }
    return produced;
}

int CReconnectBuffer::Extract(void* output, int capacity, int* length) const
{
    if (!output || !length)
        return 0;
    *length = 0;
    if (!IsValid() || !HasData() || capacity < GetExtractCapacity())
        return 0;
    unsigned char* target = static_cast<unsigned char*>(output);
    int produced;
    if (!m_wrapped) {
        produced = Decode(0, m_position, target);
    } else {
        // The oldest bytes may begin inside a record (even inside a doubled
        // byte): the replay starts behind the first mark after them. Without
        // a mark, an oldest byte 0xEE may be the rest of a mark whose first
        // byte was overwritten; it is skipped rather than replayed as data.
        int mark = FindFirstMark();
        int skip = mark >= 0 ? mark + 2 : m_ring[m_position] == kMark ? 1 : 0;
        int start = skip < m_size - m_position ? m_position + skip : skip - (m_size - m_position);
        produced = Decode(start, m_size - skip, target);
    }
    *length = produced;
    return produced > 0 ? 1 : 0;
}

int CReconnectBuffer::Extract(CProxyMessage& message) const
{
    int needed = GetExtractCapacity();
    if (!IsValid() || needed == 0)
        return 0;
    if (message.GetFree() < needed && !message.Reserve(message.GetLength() + needed))
        return 0;
    int produced = 0;
    if (!Extract(message.GetEnd(), message.GetFree(), &produced))
        return 0;
    message.Advance(produced);
    return 1;
}
