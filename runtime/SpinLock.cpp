#include "runtime/SpinLock.h"

#include "platform/Sleep.h"

bool CSpinLock::TryLock()
{
    uint32_t expected = 0;
    return m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void CSpinLock::Lock()
{
    for (int spin = 0; spin < 64; ++spin) {
        if (TryLock())
            return;
        std::this_thread::yield();
    }
    while (!TryLock())
        SleepMilliseconds(1);
}
