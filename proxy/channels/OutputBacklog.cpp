/*
 * Keeps unsent bytes as the range [m_begin, m_end) of one growing buffer. Writers reserve room at
 * the back, fill it and commit it; sending moves m_begin forward. The running totals are untouched
 * by moving, growing or wiping, so they stay usable as stream offsets.
 */
#include "proxy/channels/OutputBacklog.h"

#include <cstring>
#include <new>
#include <openssl/crypto.h>

#include "runtime/TcpSocket.h"

COutputBacklog::~COutputBacklog()
{
    Release();
}

char* COutputBacklog::Reserve(int n)
{
    if (n <= 0)
        return nullptr;
    if (m_capacity - m_end >= n)
        return m_buffer.get() + m_end;
    int used = Size();
    // Moving the held bytes to the front is enough when the buffer has room.
    if (m_capacity - used >= n) {
        memmove(m_buffer.get(), m_buffer.get() + m_begin, static_cast<size_t>(used));
        m_begin = 0;
        m_end = used;
        return m_buffer.get() + m_end;
    }
    int capacity = m_capacity > 0 ? m_capacity : 1024;
    // With 1000 bytes held in a 1024-byte buffer, a request for 3000 doubles to 2048 and then
    // 4096, which leaves 3096 free.
    while (capacity - used < n) {
        // Growth ends at 1 << 30, so the doubling cannot overflow an int.
        if (capacity > (1 << 29))
            return nullptr;
        capacity *= 2;
    }
    std::unique_ptr<char[]> grown(new (std::nothrow) char[static_cast<size_t>(capacity)]);
    if (!grown)
        return nullptr;
    if (used > 0)
        memcpy(grown.get(), m_buffer.get() + m_begin, static_cast<size_t>(used));
    // Release also zeroes the indexes, so it comes after the copy and before the new values are
    // set.
    Release();
    m_buffer = std::move(grown);
    m_capacity = capacity;
    m_begin = 0;
    m_end = used;
    return m_buffer.get() + m_end;
}

bool COutputBacklog::Append(const char* data, int n)
{
    if (n == 0)
        return true;
    char* target = Reserve(n);
    if (!target)
        return false;
    if (n > 0)
        memcpy(target, data, static_cast<size_t>(n));
    Commit(n);
    return true;
}

int COutputBacklog::SendAvailable(CTcpSocket* socket)
{
    while (!Empty()) {
        int count = socket ? socket->SendAvailable(m_buffer.get() + m_begin, Size()) : -1;
        if (count < 0)
            return -1;
        // The socket takes nothing more now; the rest stays for a later call.
        if (count == 0)
            break;
        m_begin += count;
        m_sentTotal += static_cast<uint64_t>(count);
    }
    if (Empty()) {
        m_begin = m_end = 0;
        if (m_capacity > kKeptCapacity)
            Release();
    }
    return Size();
}

void COutputBacklog::Clear()
{
    Release();
}

void COutputBacklog::Release()
{
    // The bytes may be ciphertext or a reply with a session ID; they are
    // wiped before the memory goes back.
    if (m_buffer)
        OPENSSL_cleanse(m_buffer.get(), static_cast<size_t>(m_capacity));
    m_buffer.reset();
    m_capacity = 0;
    m_begin = 0;
    m_end = 0;
}
