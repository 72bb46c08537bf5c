#include "runtime/RecordPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "tests/runtime/RuntimeTestSupport.h"

namespace {

using runtime_test::WaitUntil;

// A record that may hold a heap copy, as the logger's and the capture's
// records do; liveCopies counts the copies not yet freed.
struct Record {
    static inline std::atomic<int> liveCopies{0};

    // Expects copy to be null: an earlier copy would be overwritten without being freed, and
    // liveCopies would stay too high.
    void Give(size_t size)
    {
        copy = new char[size];
        ++liveCopies;
    }
    // The only place that lowers liveCopies, so a count of zero shows the pool called this. The
    // null check lets it run on a record that never had a copy, or twice in a row.
    void Reset()
    {
        if (copy) {
            delete[] copy;
            copy = nullptr;
            --liveCopies;
        }
        owner.store(0);
    }

    Record* next = nullptr;
    char* copy = nullptr;
    // Zero means nobody holds the record; the threaded test stores thread numbers from 1 up.
    std::atomic<int> owner{0};
};

// A record whose groups cannot be made while `refuse` is set, to show the pool
// without memory; `refusals` counts the groups refused.
struct ScarceRecord {
    static inline std::atomic<bool> refuse{false};
    static inline std::atomic<int> refusals{0};

    // Being noexcept, a null result makes the new expression yield null without constructing any
    // records, which is how the pool sees a failed group.
    static void* operator new[](size_t size, const std::nothrow_t& tag) noexcept
    {
        if (refuse.load()) {
            ++refusals;
            return nullptr;
        }
        return ::operator new[](size, tag);
    }
    static void operator delete[](void* memory) noexcept { ::operator delete[](memory); }

    void Reset() {}

    ScarceRecord* next = nullptr;
};

// Sets ScarceRecord::refuse for the scope and clears it on every way out.
class RefusedMemory {
public:
    RefusedMemory()
    {
        // Cleared before refusal starts, so the count covers this scope alone.
        ScarceRecord::refusals.store(0);
        ScarceRecord::refuse.store(true);
    }
    ~RefusedMemory() { ScarceRecord::refuse.store(false); }
    RefusedMemory(const RefusedMemory&) = delete;
    RefusedMemory& operator=(const RefusedMemory&) = delete;
};

// The pool keeps ownership, so callers may drop the result without returning the records.
template <typename T>
std::vector<T*> TakeMany(CRecordPool<T>& pool, int count)
{
    std::vector<T*> records;
    for (int i = 0; i < count; ++i)
        records.push_back(pool.Take());
    return records;
}

struct GrowthCase {
    const char* name;
    int initial;
    int taken;
    int total;
    int expansions;
};

TEST(RecordPoolTest, GrowsByHalfTheInitialCountButNeverMoreThanFiftyOrLessThanOne)
{
    const GrowthCase cases[] = {
        {"the first group serves alone", 512, 512, 512, 0},
        {"half of 512 is capped at 50", 512, 513, 562, 1},
        {"half of 10 is 5", 10, 21, 25, 3},
        {"half of 1 is taken as 1", 1, 3, 3, 2},
        {"half of 200 is capped at 50, twice", 200, 301, 350, 3},
    };
    for (const GrowthCase& c : cases) {
        CRecordPool<Record> pool(c.initial);
        std::vector<Record*> records = TakeMany(pool, c.taken);
        RecordPoolStatistics statistics = pool.GetStatistics();
        EXPECT_EQ(statistics.initial, c.initial) << c.name;
        EXPECT_EQ(statistics.total, c.total) << c.name;
        EXPECT_EQ(statistics.expansions, c.expansions) << c.name;
        // A set drops duplicates, so equal sizes mean no record was handed out twice.
        EXPECT_EQ(std::set<Record*>(records.begin(), records.end()).size(), records.size()) << c.name;
        for (Record* record : records)
            EXPECT_EQ(record->next, nullptr) << c.name;
    }
}

TEST(RecordPoolTest, ReturnedRecordsAreResetAndServeBeforeTheListGrows)
{
    CRecordPool<Record> pool(8);
    std::vector<Record*> first = TakeMany(pool, 8);
    for (Record* record : first) {
        record->Give(300);
        record->owner.store(7);
        pool.Return(record);
    }
    EXPECT_EQ(Record::liveCopies.load(), 0) << "Return frees the copies";

    std::vector<Record*> second = TakeMany(pool, 8);
    // Compared as sets because the order in which records come back is not part of the test.
    EXPECT_EQ(std::set<Record*>(second.begin(), second.end()), std::set<Record*>(first.begin(), first.end()));
    for (Record* record : second)
        EXPECT_EQ(record->owner.load(), 0);
    EXPECT_EQ(pool.GetStatistics().expansions, 0);
}

TEST(RecordPoolTest, EndingThePoolFreesTheCopiesOfTakenAndFreeRecords)
{
    {
        CRecordPool<Record> pool(4);
        // Four records plus two groups of two make 8, so one record stays free and never gets a
        // copy.
        std::vector<Record*> records = TakeMany(pool, 7);
        for (Record* record : records)
            record->Give(1000);
        pool.Return(records[0]);
        pool.Return(records[5]);
        // The other five are still out, as records in a queue are when their owner ends.
        ASSERT_EQ(Record::liveCopies.load(), 5);
    }
    EXPECT_EQ(Record::liveCopies.load(), 0);
}

TEST(RecordPoolTest, WithoutMemoryAtTheStartThePoolGrowsOneRecordAtATime)
{
    std::unique_ptr<CRecordPool<ScarceRecord>> pool;
    {
        // Ends before the first Take, so only the initial group is refused.
        RefusedMemory refused;
        pool = std::make_unique<CRecordPool<ScarceRecord>>(16);
    }
    RecordPoolStatistics statistics = pool->GetStatistics();
    EXPECT_EQ(statistics.initial, 0);
    EXPECT_EQ(statistics.total, 0);

    TakeMany(*pool, 2);
    statistics = pool->GetStatistics();
    EXPECT_EQ(statistics.total, 2);
    // Half of an initial count of 0 is raised to 1, so two records cost two expansions.
    EXPECT_EQ(statistics.expansions, 2);
}

TEST(RecordPoolTest, WithoutMemoryTakeRetriesUntilARecordIsReturned)
{
    CRecordPool<ScarceRecord> pool(1);
    ScarceRecord* held = pool.Take();
    std::atomic<ScarceRecord*> taken{nullptr};
    std::thread taker;
    {
        RefusedMemory refused;
        taker = std::thread([&] { taken.store(pool.Take()); });
        // A second refusal shows that Take came back after the first. The checks in this scope are
        // EXPECT, since an ASSERT would return with the thread still joinable and terminate the
        // program.
        EXPECT_TRUE(WaitUntil([] { return ScarceRecord::refusals.load() >= 2; })) << "Take tries again";
        EXPECT_EQ(taken.load(), nullptr) << "no record is free and none can be made";
        pool.Return(held);
        EXPECT_TRUE(WaitUntil([&] { return taken.load() != nullptr; }));
    }
    // Leaving the scope gives memory back, so the taker ends even if it missed the return.
    taker.join();
    EXPECT_EQ(taken.load(), held);
    RecordPoolStatistics statistics = pool.GetStatistics();
    EXPECT_EQ(statistics.total, 1);
    EXPECT_EQ(statistics.expansions, 0) << "a refused group is not counted";
}

TEST(RecordPoolTest, ManyThreadsNeverShareARecordAndNoneIsLost)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    constexpr int kHeld = 3;
    CRecordPool<Record> pool(4);
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Record* held[kHeld];
                for (Record*& record : held) {
                    record = pool.Take();
                    // A nonzero old value means another thread still holds this record, or that it
                    // was handed out without a reset.
                    if (record->owner.exchange(t) != 0)
                        ++shared;
                    record->Give(64);
                }
                std::this_thread::yield();
                for (Record* record : held) {
                    // Must come before Return, which sets owner back to 0.
                    if (record->owner.load() != t)
                        ++shared;
                    pool.Return(record);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(Record::liveCopies.load(), 0);

    // Every record made is on the free list exactly once.
    RecordPoolStatistics before = pool.GetStatistics();
    // At most 8 * 3 = 24 records are held at once, and a pool of 4 grows by 2, so the limit of 26
    // leaves room for one extra group.
    EXPECT_LE(before.total, kThreads * kHeld + 2);
    std::vector<Record*> all = TakeMany(pool, before.total);
    EXPECT_EQ(std::set<Record*>(all.begin(), all.end()).size(), all.size());
    // Taking exactly the total without growth shows no record was lost; the next Take finds the
    // list empty and has to expand.
    EXPECT_EQ(pool.GetStatistics().expansions, before.expansions);
    pool.Take();
    EXPECT_EQ(pool.GetStatistics().expansions, before.expansions + 1);
}

}  // namespace
