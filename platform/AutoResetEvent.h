#pragma once
#include <condition_variable>
#include <mutex>

// An event that releases one waiter per signal; a signal with no waiter stays
// set until the next wait takes it.
class AutoResetEvent {
public:
    void Set();
    // Returns true when the event was signalled within the time.
    bool Wait(int milliseconds);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;
};
