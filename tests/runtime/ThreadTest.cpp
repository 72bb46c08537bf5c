/*
 * Drives real threads through small CThread subclasses whose bodies loop until stopped, return at
 * once, delete themselves or call Exit. The bodies and the tests talk through atomics, because one
 * side writes while the other reads. The registry behind CThread::RegisteredCount is shared by the
 * whole process, so most tests take the count first and compare against it. Ends that nobody joins
 * are awaited by polling with a time bound, so a hang becomes a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/Sleep.h"
#include "runtime/Thread.h"

namespace {

// A thread that runs until it is asked to stop.
class StoppableThread : public CThread {
public:
    std::atomic<bool> stop{false};
    std::atomic<bool> ran{false};
    void Run() override
    {
        ran = true;
        // The count bounds the body at about 15 seconds (3000 rounds of 5 ms), so a lost stop
        // request cannot hang the test run.
        for (int i = 0; i < 3000 && !stop; ++i)
            SleepMilliseconds(5);
    }
    void Stop() override { stop = true; }
};

// A thread whose body returns at once.
class ShortThread : public CThread {
public:
    std::atomic<int> runs{0};
    void Run() override { ++runs; }
    void Stop() override {}
};

// Counts its own destruction so that auto-delete can be observed.
class SelfDeletingThread : public CThread {
public:
    explicit SelfDeletingThread(std::atomic<int>* deleted) : m_deleted(deleted) {}
    ~SelfDeletingThread() override { ++*m_deleted; }
    void Run() override {}
    void Stop() override {}

private:
    std::atomic<int>* m_deleted;
};

class ExitingThread : public CThread {
public:
    // Stays false as long as Exit does not return into Run.
    std::atomic<bool> afterExit{false};
    void Run() override
    {
        Exit(7);
        afterExit = true;
    }
    void Stop() override {}
};

// Polls for about 5 seconds (500 rounds of 10 ms) and returns as soon as the condition holds. The
// check after the loop catches a condition that became true during the last sleep.
bool WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        SleepMilliseconds(10);
    }
    return condition();
}

}  // namespace

TEST(ThreadTest, SerialNumbersAreConsecutive)
{
    ShortThread a;
    ShortThread b;
    EXPECT_EQ(b.GetSerial(), a.GetSerial() + 1);
}

TEST(ThreadTest, NameIsCutAt99Characters)
{
    StoppableThread thread;
    std::string longName(150, 'n');
    ASSERT_EQ(thread.Start(longName.c_str()), 1);
    EXPECT_EQ(std::string(thread.GetName()), std::string(99, 'n'));
    thread.StopAndJoin();
}

TEST(ThreadTest, StartRegistersAndJoinWaitsForTheBody)
{
    StoppableThread thread;
    int before = CThread::RegisteredCount();
    ASSERT_EQ(thread.Start("worker"), 1);
    // Registration happens before Start returns, so a join can never overtake it.
    EXPECT_EQ(thread.isAlive(), 1);
    EXPECT_EQ(CThread::RegisteredCount(), before + 1);
    thread.StopAndJoin();
    // Run sets ran before it first looks at stop, so a stop request that arrives early cannot
    // leave it false.
    EXPECT_TRUE(thread.ran);
    EXPECT_EQ(thread.isAlive(), 0);
    EXPECT_EQ(CThread::RegisteredCount(), before);
}

TEST(ThreadTest, JoinOfAnEndedThreadReturnsAtOnce)
{
    ShortThread thread;
    ASSERT_EQ(thread.Start("short"), 1);
    // The thread has to end by itself first, so that the timing below covers the join alone and
    // not the body.
    ASSERT_TRUE(WaitUntil([&] { return thread.isAlive() == 0; }));
    auto start = std::chrono::steady_clock::now();
    thread.StopAndJoin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(thread.runs, 1);
}

TEST(ThreadTest, AutoDeleteObjectDeletesItself)
{
    std::atomic<int> deleted{0};
    // The object must be on the heap because it deletes itself. Once Start has succeeded the
    // pointer may dangle at any moment, so the test watches the counter, which lives outside the
    // object.
    auto* thread = new SelfDeletingThread(&deleted);
    thread->SetAutoDelete();
    ASSERT_EQ(thread->Start("auto"), 1);
    EXPECT_TRUE(WaitUntil([&] { return deleted.load() == 1; }));
}

TEST(ThreadTest, ExitEndsTheThreadAndUnregistersIt)
{
    ExitingThread thread;
    ASSERT_EQ(thread.Start("exiting"), 1);
    ASSERT_TRUE(WaitUntil([&] { return thread.isAlive() == 0; }));
    EXPECT_FALSE(thread.afterExit);
}

TEST(ThreadTest, DestroyingARegisteredObjectRemovesItsRecord)
{
    int before = CThread::RegisteredCount();
    {
        ShortThread thread;
        // The object is registered without being started, so leaving the scope makes its
        // destructor alone responsible for the record.
        ASSERT_TRUE(ThreadRegistryAdd(&thread));
        EXPECT_EQ(CThread::RegisteredCount(), before + 1);
    }
    EXPECT_EQ(CThread::RegisteredCount(), before);
}

TEST(ThreadTest, RegistryRefusesThe4097thThread)
{
    int before = CThread::RegisteredCount();
    std::vector<std::unique_ptr<ShortThread>> held;
    int added = 0;
    // One round more than the limit, so a refusal is reached even from an empty registry. With 2
    // records already present, the loop adds kMaxThreads - 2 and then breaks.
    for (int i = 0; i < CThread::kMaxThreads + 1; ++i) {
        auto thread = std::make_unique<ShortThread>();
        if (!ThreadRegistryAdd(thread.get()))
            break;
        held.push_back(std::move(thread));
        ++added;
    }
    EXPECT_EQ(added, CThread::kMaxThreads - before);
    // Start fails cleanly while the registry is full.
    ShortThread extra;
    EXPECT_EQ(extra.Start("extra"), 0);
    // Destroying the held objects frees their records, after which the same object that was
    // refused can be started.
    held.clear();
    EXPECT_EQ(CThread::RegisteredCount(), before);
    EXPECT_EQ(extra.Start("extra"), 1);
    extra.StopAndJoin();
}

TEST(ThreadTest, CleanupAllStopsEveryRegisteredThread)
{
    StoppableThread threads[3];
    for (auto& thread : threads)
        ASSERT_EQ(thread.Start("left over"), 1);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    CThread::CleanupAll();
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string output = testing::internal::GetCapturedStdout();
    // Compared with 0 and not with an earlier count, since the cleanup empties the whole registry.
    EXPECT_EQ(CThread::RegisteredCount(), 0);
    for (auto& thread : threads) {
        EXPECT_TRUE(thread.stop);
        EXPECT_EQ(thread.isAlive(), 0);
    }
    size_t lines = 0;
    for (size_t pos = 0; (pos = output.find("Thread library: Cleaning up thread: left over\n", pos)) != std::string::npos;
         ++pos)
        ++lines;
    EXPECT_EQ(lines, 3u);
    // One second's pause follows each thread.
    EXPECT_GE(elapsed, std::chrono::seconds(3));
}
