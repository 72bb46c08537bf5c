/*
 * Keeps used bytes at the front of one buffer and takes new ones in the free tail behind them.
 * Writers fill the tail and report the count through Advance; Consume drops bytes from the front
 * and moves the rest up. A change of the used count or the capacity also recomputes the free
 * count, on which the bounds checks rest.
 */
#include "proxy/ProxyMessage.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

CProxyMessage::CProxyMessage(int capacity)
{
    if (capacity > 0)
        m_buffer.reset(new (std::nothrow) char[static_cast<size_t>(capacity)]);
    m_capacity = m_buffer ? capacity : 0;
    KeepFreeInStep();
}

CProxyMessage::~CProxyMessage() = default;

// The descriptor points into the current buffer, so Grow, which replaces that buffer, makes it
// stale.
ProxyRecvBuf* CProxyMessage::GetRecvBuf()
{
    m_zeroed = false;
    m_recvBuf.length = static_cast<uint32_t>(m_free);
    m_recvBuf.buffer = GetEnd();
    return &m_recvBuf;
}

void CProxyMessage::SetTag(const char* text)
{
    size_t length = text ? strnlen(text, kTagSize - 1) : 0;
    if (length > 0)
        memcpy(m_tag, text, length);
    m_tag[length] = '\0';
}

void CProxyMessage::SetLength(int n)
{
    m_zeroed = false;
    m_used = n < 0 ? 0 : (n > m_capacity ? m_capacity : n);
    KeepFreeInStep();
}

void CProxyMessage::Advance(int n)
{
    if (n <= 0)
        return;
    m_zeroed = false;
    // Judged against the free count before this call changes it: with 100 bytes free, 100 or 150
    // sets the flag and 99 clears it.
    m_filled = n >= m_free;
    m_used += n > m_free ? m_free : n;
    KeepFreeInStep();
}

void CProxyMessage::Reset()
{
    m_used = 0;
    m_eof = false;
    KeepFreeInStep();
    if (m_buffer && !m_zeroed)
        memset(m_buffer.get(), 0, static_cast<size_t>(m_capacity));
    m_zeroed = true;
}

bool CProxyMessage::Grow(int n)
{
    if (n <= 0)
        return n == 0;
    // Subtracting keeps the test itself from overflowing.
    if (n > INT_MAX - m_capacity)
        return false;
    int capacity = m_capacity + n;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(capacity)]);
    if (!buffer)
        return false;
    if (m_used > 0)
        memcpy(buffer.get(), m_buffer.get(), static_cast<size_t>(m_used));
    m_buffer = std::move(buffer);
    m_capacity = capacity;
    // Only the used bytes were copied, so the new tail holds arbitrary bytes that the next Reset
    // must clear.
    m_zeroed = false;
    KeepFreeInStep();
    return true;
}

bool CProxyMessage::Reserve(int n)
{
    return n <= m_capacity || Grow(n - m_capacity);
}

void CProxyMessage::Consume(int n)
{
    // Dropping everything (also nothing from an empty message) resets it; a
    // count beyond the used bytes counts as everything.
    if (n >= m_used) {
        Reset();
        return;
    }
    if (n <= 0)
        return;
    m_zeroed = false;
    memmove(m_buffer.get(), m_buffer.get() + n, static_cast<size_t>(m_used - n));
    m_used -= n;
    KeepFreeInStep();
}

int CProxyMessage::AppendFrom(CProxyMessage& source)
{
    if (&source == this)
        return 0;
    int count = source.m_used;
    if (count > m_free) {
        long long shortfall = count - m_free;
        // Rounds up: a shortfall of 1 gives 1024, and 1025 gives 2048.
        long long step = (shortfall + kGrowStep - 1) / kGrowStep * kGrowStep;
        if (step <= INT_MAX)
            Grow(static_cast<int>(step));
    }
    int moved = count < m_free ? count : m_free;
    if (moved > 0) {
        memcpy(GetEnd(), source.m_buffer.get(), static_cast<size_t>(moved));
        m_used += moved;
        KeepFreeInStep();
    }
    // Moving everything resets the source, which also clears its end-of-file flag.
    source.Consume(moved);
    return moved;
}

bool CProxyMessage::TakeBufferOf(CProxyMessage& source)
{
    if (&source == this || m_used != 0 || source.m_used == 0)
        return false;
    std::swap(m_buffer, source.m_buffer);
    std::swap(m_capacity, source.m_capacity);
    // The flag describes the buffer, so it travels with it.
    std::swap(m_zeroed, source.m_zeroed);
    m_used = source.m_used;
    source.m_used = 0;
    KeepFreeInStep();
    source.KeepFreeInStep();
    return true;
}

bool CProxyMessage::ShrinkToLength()
{
    int unused = m_capacity - m_used;
    // With a capacity of 4096, 1000 used bytes leave 3096 unused and shrink; 3000 leave 1096,
    // fewer than are used, and stay.
    if (m_used == 0 || unused <= kGrowStep || unused <= m_used)
        return false;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(m_used)]);
    if (!buffer)
        return false;
    memcpy(buffer.get(), m_buffer.get(), static_cast<size_t>(m_used));
    m_buffer = std::move(buffer);
    m_capacity = m_used;
    m_zeroed = false;
    KeepFreeInStep();
    return true;
}

void CProxyMessage::ReleaseStorage()
{
    if (m_used != 0)
        return;
    m_buffer.reset();
    m_capacity = 0;
    m_filled = false;
    m_zeroed = false;
    KeepFreeInStep();
}
