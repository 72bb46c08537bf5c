#include "ssh/transport/SshWake.h"

#include <chrono>

void SshWake::Notify()
{
    // The sequence moves before the waiters are counted, and a waiter counts
    // itself before it compares the sequence (both sequentially consistent):
    // either the notifier sees the waiter and wakes it under the lock, or the
    // waiter sees the new sequence and does not sleep.
    m_sequence.fetch_add(1);
    if (m_waiters.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
    }
    m_changed.notify_all();
}

void SshWake::WaitSince(uint64_t mark, int ms)
{
    if (ms <= 0)
        return;
    std::unique_lock<std::mutex> guard(m_lock);
    m_waiters.fetch_add(1);
    m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_sequence.load() != mark; });
    m_waiters.fetch_sub(1);
}
