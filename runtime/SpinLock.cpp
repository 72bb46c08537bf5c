#include "runtime/SpinLock.h"

#include <chrono>
#include <thread>

namespace {

// Critical sections are short, so a waiter yields for a good while before it
// sleeps; the sleep is short because a 1 ms nap per handoff stalled the relay.
constexpr int kYieldRounds = 2000;
constexpr auto kSleepSlice = std::chrono::microseconds(50);

}  // namespace

bool CSpinLock::TryLock()
{
    uint32_t expected = 0;
    return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void CSpinLock::Lock()
{
    for (int spin = 0; spin < kYieldRounds; ++spin) {
        // Reading before the exchange keeps the cache line shared while it is held.
        if (m_word.load(std::memory_order_relaxed) == 0 && TryLock())
            return;
        std::this_thread::yield();
    }
    while (!TryLock())
        std::this_thread::sleep_for(kSleepSlice);
}
