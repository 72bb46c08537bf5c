/*
 * Passes a signal between threads as a mutex-guarded flag, so several sets before a wait merge
 * into one.
 */
#include "platform/AutoResetEvent.h"

#include <chrono>

void AutoResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = true;
    }
    m_cond.notify_one();
}

bool AutoResetEvent::Wait(int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A negative time only polls the flag.
    if (milliseconds < 0)
        milliseconds = 0;
    bool got = m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_signalled; });
    if (got)
        m_signalled = false;
    return got;
}
