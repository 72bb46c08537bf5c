#pragma once
#include <cstdint>

class CInternalPipe;

// The wall clock of the task scheduler, and its way of sleeping on that clock.
// Tests move a clock of their own instead of waiting for real time to pass.
class ISchedulerClock {
public:
    virtual ~ISchedulerClock() = default;
    // Wall-clock seconds since 1970.
    virtual int64_t Now() = 0;
    // Returns when the event is signalled or the seconds have passed.
    virtual void WaitForEvent(CInternalPipe& event, int seconds) = 0;
};

// The system's wall clock; one instance serves every scheduler.
ISchedulerClock& SystemSchedulerClock();
