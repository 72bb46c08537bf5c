#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Wakes a thread that waits for the other side of a session's streams:
// bytes appended to a stream, the session ended or stopped, a prompt
// answered. A waiter takes a mark, looks at what it waits for, and then
// waits from the mark: a change announced after the mark ends the wait at
// once, and a change that nobody announces is still seen after the
// waiter's own poll interval, as without a wake.
class SshWake {
public:
    uint64_t Mark() const { return m_sequence.load(); }
    void Notify();
    // Returns when Notify has run since the mark was taken, or after ms.
    void WaitSince(uint64_t mark, int ms);

private:
    std::atomic<uint64_t> m_sequence{0};
    std::atomic<int32_t> m_waiters{0};
    std::mutex m_lock;
    std::condition_variable m_changed;
};
