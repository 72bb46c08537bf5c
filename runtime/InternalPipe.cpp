/*
 * Passes pointers between threads through a ring of slots guarded by a spin lock, with an
 * auto-reset event to wake a waiting consumer. Put stores under the lock and signals after
 * releasing it; Get takes a batch under the lock and waits only when it found the ring empty.
 * m_queued tells full from empty, which equal indexes cannot.
 */
#include "runtime/InternalPipe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/Sleep.h"

CInternalPipe::CInternalPipe()
{
    m_name[0] = '\0';
}

void CInternalPipe::SetName(const char* name)
{
    snprintf(m_name, sizeof m_name, "%s", name ? name : "");
}

CInternalPipe2::CInternalPipe2(int capacity, int waitMilliseconds)
    : m_waitMilliseconds(waitMilliseconds > 0 ? waitMilliseconds : kStandardWaitMs)
{
    // A request for 40 slots or fewer gets 24576, so the inline array serves only when the
    // allocation fails.
    m_capacity = capacity <= kInlineSlots ? kDefaultCapacity : capacity;
    m_slots = new (std::nothrow) void*[m_capacity];
    if (!m_slots) {
        m_slots = m_inlineSlots;
        m_capacity = kInlineSlots;
    }
    m_queueName[0] = '\0';
    SetName("InternalPipe2");
}

CInternalPipe2::~CInternalPipe2()
{
    if (m_slots != m_inlineSlots)
        delete[] m_slots;
}

void CInternalPipe2::SetName(const char* name)
{
    snprintf(m_queueName, sizeof m_queueName, "%s", name ? name : "");
    CInternalPipe::SetName(name);
}

int CInternalPipe2::Put(void* item)
{
    for (;;) {
        bool stored = false;
        m_lock.Lock();
        if (m_queued < m_capacity) {
            // The index may rest one past the last slot after a store and is wrapped only before
            // the next one.
            if (m_writeIndex == m_capacity)
                m_writeIndex = 0;
            m_slots[m_writeIndex++] = item;
            ++m_queued;
            if (++m_backlog > m_peakBacklog)
                m_peakBacklog = m_backlog;
            stored = true;
        } else {
            ++m_queueFullCount;
        }
        m_lock.Unlock();
        // The signal is sent even when the ring was full, to wake a consumer that can make room.
        Signal();
        if (stored)
            return 0;
        SleepMilliseconds(100);
    }
}

int CInternalPipe2::Get(void** output, int maximum)
{
    if (maximum < 1)
        maximum = 1;
    for (;;) {
        int taken = 0;
        bool more = false;
        m_lock.Lock();
        if (m_queued > 0) {
            int n = std::min(m_queued, maximum);
            if (m_readIndex == m_capacity)
                m_readIndex = 0;
            // With 100 slots, read index 95 and 10 items to take, run is 5: slots 95 to 99 are
            // copied first, then 0 to 4, and the index ends at 5.
            int run = std::min(n, m_capacity - m_readIndex);
            memcpy(output, m_slots + m_readIndex, sizeof(void*) * run);
            m_readIndex += run;
            if (m_readIndex == m_capacity)
                m_readIndex = 0;
            if (n > run) {
                memcpy(output + run, m_slots, sizeof(void*) * (n - run));
                m_readIndex = n - run;
            }
            m_queued -= n;
            if (m_backlog > 0)
                m_backlog = std::max(0, m_backlog - n);
            taken = n;
            more = m_queued > 0;
        }
        m_lock.Unlock();
        if (taken > 0) {
            // Several signals can merge into one wake-up, so a consumer that leaves items behind
            // passes it on.
            if (more)
                Signal();
            return taken;
        }
        Wait(m_waitMilliseconds);
    }
}

void* CInternalPipe2::GetOne()
{
    void* item = nullptr;
    Get(&item, 1);
    return item;
}

int CInternalPipe2::GetCount()
{
    CSpinGuard guard(m_lock);
    return m_queued;
}

int CInternalPipe2::GetPeakBacklog()
{
    CSpinGuard guard(m_lock);
    return m_peakBacklog;
}

int CInternalPipe2::GetQueueFullCount()
{
    CSpinGuard guard(m_lock);
    return m_queueFullCount;
}
