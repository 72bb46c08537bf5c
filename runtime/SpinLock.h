#pragma once
#include <atomic>
#include <cstdint>

// The lock of every short critical section: a 32-bit word taken by an atomic
// compare-exchange from 0 to 1 and released by an exchange to 0. A waiter
// yields for a while and then sleeps 50 us between tries. Not re-entrant.
class CSpinLock {
public:
    void Lock();
    bool TryLock();
    void Unlock() { m_word.exchange(0, std::memory_order_release); }
    void Reset() { m_word.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_word{0};
};

class CSpinGuard {
public:
    explicit CSpinGuard(CSpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CSpinGuard() { m_lock.Unlock(); }
    CSpinGuard(const CSpinGuard&) = delete;
    CSpinGuard& operator=(const CSpinGuard&) = delete;

private:
    CSpinLock& m_lock;
};
