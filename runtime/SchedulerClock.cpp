/*
 * Provides the one scheduler clock shared by the process, reading the wall clock and waiting on a
 * pipe event in milliseconds.
 */
#include "runtime/SchedulerClock.h"

#include "platform/LocalTime.h"
#include "runtime/InternalPipe.h"

namespace {

class CSystemSchedulerClock : public ISchedulerClock {
public:
    int64_t Now() override { return WallClockSeconds(); }
    void WaitForEvent(CInternalPipe& event, int seconds) override { event.Wait(seconds * 1000); }
};

}  // namespace

ISchedulerClock& SystemSchedulerClock()
{
    static CSystemSchedulerClock clock;
    return clock;
}
