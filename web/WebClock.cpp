/*
 * Reads the system time unless a replacement function is set; the pointer is atomic, so threads
 * need no lock.
 */
#include "web/WebClock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<int64_t (*)()> s_clock{nullptr};

}  // namespace

int64_t WebClockNow()
{
    int64_t (*clock)() = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

void SetWebClockForTesting(int64_t (*clock)())
{
    s_clock.store(clock);
}
