/*
 * Checks that a wait on SshWake ends through a notify or through its time limit, whichever
 * applies. A waiter first takes a mark and then waits on it, so a notify that falls between the
 * two steps still ends the wait. The tests tell a wake from a timeout by the time that passed on
 * the steady clock.
 */
#include "ssh/transport/SshWake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Sleep.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any wake takes, even on a loaded machine; a wait that
// runs into it was not woken.
constexpr int kLongWaitMs = 60000;
// Half the long wait, so a wait that ran its full 60 seconds cannot pass for a woken one.
constexpr auto kWokenWithin = std::chrono::seconds(30);

TEST(SshWakeTest, ANotifyAfterTheMarkIsNotLost)
{
    SshWake wake;
    uint64_t mark = wake.Mark();
    wake.Notify();
    auto start = Clock::now();
    wake.WaitSince(mark, kLongWaitMs);
    EXPECT_LT(Clock::now() - start, kWokenWithin);
    EXPECT_NE(wake.Mark(), mark);
}

TEST(SshWakeTest, AWaiterIsWokenByANotifyOfAnotherThread)
{
    SshWake wake;
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    Clock::duration waited{};
    std::thread waiter([&] {
        uint64_t mark = wake.Mark();
        // The flag is raised after the mark is taken; the other way round, the notify could come
        // before the mark and the wait would run its full time.
        waiting = true;
        auto start = Clock::now();
        wake.WaitSince(mark, kLongWaitMs);
        waited = Clock::now() - start;
        returned = true;
    });
    while (!waiting)
        SleepMilliseconds(1);
    // Leaves the waiter time to enter its wait, so a wait that returns without a notify shows in
    // the next check.
    SleepMilliseconds(50);
    EXPECT_FALSE(returned);
    wake.Notify();
    waiter.join();
    EXPECT_LT(waited, kWokenWithin);
}

TEST(SshWakeTest, WithoutANotifyTheWaitEndsAfterItsTime)
{
    SshWake wake;
    auto start = Clock::now();
    wake.WaitSince(wake.Mark(), 30);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    // No time at all is no wait.
    start = Clock::now();
    wake.WaitSince(wake.Mark(), 0);
    EXPECT_LT(Clock::now() - start, kWokenWithin);
}

}  // namespace
