#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/IoPort.h"
#include "platform/PacketFence.h"

namespace {

constexpr uintptr_t kEarly = 1;
constexpr uintptr_t kMarker = 2;
constexpr uintptr_t kLate = 3;

// Waits for the flag at most ten seconds; its final value.
bool AwaitFlag(const std::atomic<bool>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

}  // namespace

// Three threads wait on one port. The packet handed out first is still being
// handled when a marker and then a third packet come out: the marker's thread
// waits for the earlier packet but not for the later one, whose handling
// itself waits for the marker's.
TEST(PacketFenceTest, AMarkerWaitsForThePacketsHandedOutBeforeItAndForNoLaterOne)
{
    constexpr int kThreads = 3;
    IoPort port;
    PacketFence fence(kThreads);
    std::atomic<bool> earlyStarted{false};
    std::atomic<bool> releaseEarly{false};
    std::atomic<bool> earlyDone{false};
    std::atomic<bool> earlyDoneBeforeMarker{false};
    std::atomic<bool> markerDone{false};
    std::atomic<bool> lateStarted{false};
    std::atomic<bool> lateSawMarker{false};
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index)
        threads.emplace_back([&, index] {
            for (int i = 0; i < 10; ++i) {
                IoPortPacket packet;
                if (!port.Wait(15000, &packet, fence.Record(index)))
                    continue;
                if (packet.key == 0)
                    break;
                if (packet.key == kEarly) {
                    earlyStarted = true;
                    AwaitFlag(releaseEarly);
                    earlyDone = true;
                } else if (packet.key == kMarker) {
                    fence.AwaitEarlier(packet.sequence, index);
                    earlyDoneBeforeMarker = earlyDone.load();
                    markerDone = true;
                } else if (packet.key == kLate) {
                    lateStarted = true;
                    lateSawMarker = AwaitFlag(markerDone);
                }
                fence.Done(index);
            }
        });
    port.Post(0, kEarly, nullptr);
    ASSERT_TRUE(AwaitFlag(earlyStarted));
    port.Post(0, kMarker, nullptr);
    port.Post(0, kLate, nullptr);
    ASSERT_TRUE(AwaitFlag(lateStarted));
    // The marker's thread has had time to act on it too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(markerDone.load()) << "the marker was acted on while an earlier packet was handled";
    releaseEarly = true;
    for (int i = 0; i < kThreads; ++i)
        port.Post(0, 0, nullptr);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(earlyDoneBeforeMarker.load());
    EXPECT_TRUE(lateSawMarker.load()) << "the marker waited for a packet handed out after it";
}
