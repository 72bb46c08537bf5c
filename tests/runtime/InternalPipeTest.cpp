/*
 * Exercises the blocking pointer queue and its event, first from one thread and then with
 * producers and consumers running against each other. Items are small integers cast to pointers,
 * so nothing queued has to be allocated or freed. The single-threaded tests stay within the
 * capacity and take from a queue that holds items, since no other thread could end a wait there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/InternalPipe.h"

namespace {

void* Item(intptr_t value)
{
    return reinterpret_cast<void*>(value);
}

intptr_t Value(void* item)
{
    return reinterpret_cast<intptr_t>(item);
}

}  // namespace

TEST(InternalPipeTest, SmallCapacitiesTakeTheDefault)
{
    // 40 is the last request replaced by the default and 41 the first one kept.
    struct Case {
        int requested;
        int expected;
    } cases[] = {{0, 24576}, {-3, 24576}, {40, 24576}, {41, 41}, {65536, 65536}};
    for (const Case& c : cases) {
        CInternalPipe2 queue(c.requested, 50);
        EXPECT_EQ(queue.GetCapacity(), c.expected) << c.requested;
    }
}

TEST(InternalPipeTest, EventWaitTimesOutAndKeepsAnUnwaitedSignal)
{
    CInternalPipe pipe;
    EXPECT_EQ(pipe.Wait(20), 0);
    // Nobody is waiting now, so the event has to remember the signal for a later Wait, even one
    // with a timeout of 0.
    pipe.Signal();
    EXPECT_EQ(pipe.Wait(0), 1);
    // Auto-reset: the signal was consumed.
    EXPECT_EQ(pipe.Wait(10), 0);
}

TEST(InternalPipeTest, TakeSeveralKeepsOrderAcrossTheWrap)
{
    CInternalPipe2 queue(41, 50);
    void* out[64];
    // Move the indexes close to the end of the ring first.
    for (int i = 0; i < 38; ++i)
        queue.Put(Item(1000 + i));
    ASSERT_EQ(queue.Get(out, 64), 38);
    // With 38 of 41 places already passed, ten more items run over the end of the ring.
    for (int i = 1; i <= 10; ++i)
        queue.Put(Item(i));
    int got = queue.Get(out, 4);
    ASSERT_EQ(got, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Value(out[i]), i + 1);
    // Items remain, so the event stays signalled for the next taker.
    EXPECT_EQ(queue.Wait(0), 1);
    got = queue.Get(out, 64);
    ASSERT_EQ(got, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Value(out[i]), i + 5);
    EXPECT_EQ(queue.GetCount(), 0);
}

TEST(InternalPipeTest, PeakBacklogIsTheHighestCount)
{
    CInternalPipe2 queue(100, 50);
    void* out[8];
    for (int i = 0; i < 5; ++i)
        queue.Put(Item(i + 1));
    EXPECT_EQ(queue.Get(out, 8), 5);
    for (int i = 0; i < 3; ++i)
        queue.Put(Item(i + 1));
    // The backlog was 5, then 0, then 3: the peak is neither the last backlog nor the total of 8.
    EXPECT_EQ(queue.GetPeakBacklog(), 5);
    EXPECT_EQ(queue.GetQueueFullCount(), 0);
}

TEST(InternalPipeTest, PutOnAFullQueueWaitsForRoomAndCountsEachWait)
{
    CInternalPipe2 queue(41, 50);
    for (int i = 0; i < 41; ++i)
        queue.Put(Item(i + 1));
    std::atomic<bool> putDone{false};
    std::thread producer([&] {
        queue.Put(Item(42));
        putDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(putDone);
    // One blocked Put is counted once per wait, not once per call. The bound is low so that a late
    // thread start does not fail the test.
    EXPECT_GE(queue.GetQueueFullCount(), 2);
    // Taking one item makes the room the producer waits for; without it the join below would never
    // return.
    EXPECT_EQ(Value(queue.GetOne()), 1);
    producer.join();
    EXPECT_TRUE(putDone);
    void* out[64];
    ASSERT_EQ(queue.Get(out, 64), 41);
    EXPECT_EQ(Value(out[40]), 42);
}

TEST(InternalPipeTest, GetBlocksUntilAnItemArrives)
{
    CInternalPipe2 queue(64, 20);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        queue.Put(Item(7));
    });
    EXPECT_EQ(Value(queue.GetOne()), 7);
    producer.join();
}

// Several producers and consumers: every item arrives exactly once and each
// producer's items arrive in the order it put them.
TEST(InternalPipeTest, ManyProducersAndConsumersLoseNothing)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 20000;
    CInternalPipe2 queue(64, 20);  // small, so producers meet a full queue
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<bool> orderBroken{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                queue.Put(Item(static_cast<intptr_t>(p) * kPerProducer + i + 1));
        });
    std::atomic<int> stopsSeen{0};
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            // Another consumer may take the numbers in between, so a consumer can check only that
            // a producer's numbers rise, not that they are consecutive.
            std::vector<int> last(kProducers, -1);
            void* out[16];
            for (;;) {
                int n = queue.Get(out, 16);
                for (int k = 0; k < n; ++k) {
                    intptr_t v = Value(out[k]);
                    if (v < 0) {
                        // One batch may hold the stops of several consumers; keeping them would
                        // leave another consumer blocked in Get forever.
                        ++stopsSeen;
                        // Hand any further items on; this consumer is done.
                        for (int r = k + 1; r < n; ++r)
                            queue.Put(out[r]);
                        return;
                    }
                    // Item 40006 gives index 40005, which is producer 2 and sequence 5.
                    int index = static_cast<int>(v - 1);
                    int producer = index / kPerProducer;
                    int sequence = index % kPerProducer;
                    if (sequence <= last[producer])
                        orderBroken = true;
                    last[producer] = sequence;
                    seen[index]++;
                }
            }
        });
    // The stops must be queued behind the last item, or a consumer could leave while items are
    // still coming.
    for (int p = 0; p < kProducers; ++p)
        threads[p].join();
    for (int c = 0; c < kConsumers; ++c)
        queue.Put(Item(-1));
    for (size_t t = kProducers; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(stopsSeen, kConsumers);
    EXPECT_FALSE(orderBroken);
    int missing = 0;
    int doubled = 0;
    for (auto& count : seen) {
        missing += count == 0;
        doubled += count > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
}
