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

// Many packets through four threads, every tenth a marker: whether its thread
// spins or sleeps until the earlier packets are handled, no marker is acted
// on before any packet handed out ahead of it, and none is left waiting.
TEST(PacketFenceTest, EveryMarkerOfAStreamSeesEveryEarlierPacketHandled)
{
    constexpr int kThreads = 4;
    constexpr int kPackets = 2000;
    IoPort port;
    PacketFence fence(kThreads);
    std::vector<std::atomic<bool>> handled(kPackets + kThreads + 2);
    std::atomic<int> markersEarly{0};
    std::atomic<int> markersSeen{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index)
        threads.emplace_back([&, index] {
            for (int i = 0; i < kPackets + 1; ++i) {
                IoPortPacket packet;
                if (!port.Wait(15000, &packet, fence.Record(index)))
                    break;
                if (packet.key == 0) {
                    fence.Done(index);
                    break;
                }
                if (packet.sequence >= handled.size())
                    break;
                if (packet.key == kMarker) {
                    fence.AwaitEarlier(packet.sequence, index);
                    for (uint64_t s = 1; s < packet.sequence; ++s)
                        if (!handled[s].load()) {
                            ++markersEarly;
                            break;
                        }
                    ++markersSeen;
                } else if (packet.sequence % 7 == 0) {
                    // Some packets take a while, so that markers behind them sleep.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                handled[packet.sequence].store(true);
                fence.Done(index);
            }
        });
    for (int i = 1; i <= kPackets; ++i)
        port.Post(0, i % 10 == 0 ? kMarker : kEarly, nullptr);
    for (int i = 0; i < kThreads; ++i)
        port.Post(0, 0, nullptr);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(markersSeen.load(), kPackets / 10);
    EXPECT_EQ(markersEarly.load(), 0) << "a marker was acted on before an earlier packet was handled";
}
