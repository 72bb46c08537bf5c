/*
 * Holds one heap block whose bytes are wiped before the memory is given back. Allocate, Grow and
 * Assign all drop the old block through Release, the one place that wipes.
 */
#include "runtime/WipedBuffer.h"

#include <cstring>
#include <new>

bool CWipedBuffer::Allocate(size_t capacity)
{
    Release();
    if (capacity == 0)
        return true;
    m_data.reset(new (std::nothrow) unsigned char[capacity]());
    if (!m_data)
        return false;
    m_capacity = capacity;
    return true;
}

bool CWipedBuffer::Grow(size_t capacity, size_t keep)
{
    if (capacity <= m_capacity)
        return true;
    std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[capacity]());
    if (!larger)
        return false;
    if (keep > m_capacity)
        keep = m_capacity;
    if (keep > 0)
        memcpy(larger.get(), m_data.get(), keep);
    // The copy above must come first, since Release wipes the old bytes and sets m_capacity to 0.
    Release();
    m_data = std::move(larger);
    m_capacity = capacity;
    return true;
}

bool CWipedBuffer::Assign(const unsigned char* data, size_t length)
{
    // This wipes the old block, so data must not point into it.
    if (!Allocate(length))
        return false;
    if (length > 0)
        memcpy(m_data.get(), data, length);
    return true;
}

void CWipedBuffer::Release()
{
    // Unlike a plain memset, explicit_bzero is not dropped as a dead store.
    if (m_data)
        explicit_bzero(m_data.get(), m_capacity);
    m_data.reset();
    m_capacity = 0;
}
