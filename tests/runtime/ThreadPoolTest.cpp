/*
 * Runs a real CThreadPool and checks how it spreads jobs, grows, stops and frees what is left. A
 * JobOwner creates TestJobs that carry a pointer to its adapter; a worker calls through that
 * adapter into OnJob, which records the job in a JobTally and runs its body. Bodies that wait at
 * the fixture's gate keep workers busy, so that queue lengths and worker counts hold still while
 * they are checked. The tests wait for the tally's counters before looking at results, and
 * TearDown opens the gate before it destroys the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PoolJob.h"
#include "runtime/TaskAdapter.h"
#include "runtime/Thread.h"
#include "runtime/ThreadPool.h"
#include "tests/runtime/RuntimeTestSupport.h"

using runtime_test::Gate;
using runtime_test::RecordingLog;
using runtime_test::WaitUntil;

namespace {

// What happened to the jobs of one test; outlives the pool and the jobs' owner.
struct JobTally {
    // The counters are atomic so that a test can poll them without the mutex, which guards the
    // three containers below.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::mutex mutex;
    std::vector<std::string> ran;
    // A multiset, so that a job deleted twice would appear twice instead of going unnoticed.
    std::multiset<std::string> destroyed;
    std::set<std::thread::id> threads;

    int DestroyedCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<int>(destroyed.size());
    }
};

class TestJob : public CPoolJobDescriptor {
public:
    TestJob(IPoolAdapter* adapter, const std::string& name, JobTally& tally, std::function<void()> body)
        : CPoolJobDescriptor(adapter, name.c_str()), m_tally(tally), m_body(std::move(body))
    {
    }
    ~TestJob() override
    {
        // Jobs can be deleted on a worker or on the thread that destroys the pool, hence the lock.
        // The name is still readable because the base part outlives this destructor's body.
        std::lock_guard<std::mutex> guard(m_tally.mutex);
        m_tally.destroyed.insert(GetName());
    }

    void RunBody()
    {
        // Calling an empty std::function throws, so jobs without a body skip the call.
        if (m_body)
            m_body();
    }

private:
    JobTally& m_tally;
    std::function<void()> m_body;
};

// Stands for a service whose jobs run on a pool: its adapter lives inside it,
// so a job run after its deletion would call through freed memory.
class JobOwner {
public:
    explicit JobOwner(JobTally& tally) : m_tally(tally) { m_adapter.Bind(this, &JobOwner::OnJob); }

    // The job is handed over as a raw pointer, and the pool deletes it, whether it ran or was left
    // in the queue. It points into this object, so the owner must live as long as its jobs can
    // still run.
    TestJob* NewJob(const std::string& name, std::function<void()> body = {})
    {
        return new TestJob(&m_adapter, name, m_tally, std::move(body));
    }
    // Queues `count` jobs named prefix0, prefix1, ... that run the body.
    void Queue(CThreadPool& pool, int count, const std::string& prefix, const std::function<void()>& body = {})
    {
        for (int i = 0; i < count; ++i)
            pool.ProcessJob(NewJob(prefix + std::to_string(i), body));
    }

private:
    int OnJob(TestJob* job)
    {
        // Counted before the body, so a job held at the gate already shows as started and a test
        // can tell that a worker has taken it.
        ++m_tally.started;
        {
            // The lock ends before the body runs. A body may block at the gate, and holding the
            // mutex there would stop the other workers from recording their jobs.
            std::lock_guard<std::mutex> guard(m_tally.mutex);
            m_tally.threads.insert(std::this_thread::get_id());
            m_tally.ran.push_back(job->GetName());
        }
        job->RunBody();
        // Counted last, so a test that sees the expected number knows that the bodies have
        // returned.
        ++m_tally.finished;
        return 1;
    }

    JobTally& m_tally;
    CPoolAdapter<JobOwner, TestJob> m_adapter;
};

class ThreadPoolTest : public testing::Test {
protected:
    void SetUp() override { SetCurrentApplicationLog(&log); }
    void TearDown() override
    {
        // The order matters when a failed assertion leaves early. Workers may still be held at the
        // gate, and destroying the pool waits for them, so the gate opens first. The log is
        // detached last because workers write to it as they end.
        gate.Open();
        pool.reset();
        SetCurrentApplicationLog(nullptr);
    }

    std::function<void()> WaitAtGate()
    {
        return [this] { EXPECT_TRUE(gate.Pass()) << "a job was held at the gate too long"; };
    }

    // Members are destroyed in reverse order, so the pool goes before the owner, tally, gate and
    // log that its workers use.
    RecordingLog log{LOG_DEBUG};
    Gate gate;
    JobTally tally;
    JobOwner owner{tally};
    std::unique_ptr<CThreadPool> pool;
};

TEST_F(ThreadPoolTest, JobsRunInParallelOnDifferentWorkers)
{
    pool = std::make_unique<CThreadPool>(3, "Spread");
    pool->Start();
    ASSERT_EQ(pool->GetActiveWorkers(), 3);

    // Each job waits until all three are running, which only three workers can achieve.
    std::atomic<int> arrived{0};
    owner.Queue(*pool, 3, "spread", [&arrived] {
        ++arrived;
        EXPECT_TRUE(WaitUntil([&arrived] { return arrived.load() == 3; }, 5000));
    });
    ASSERT_TRUE(WaitUntil([this] { return tally.finished.load() == 3; }));

    std::lock_guard<std::mutex> guard(tally.mutex);
    EXPECT_EQ(tally.threads.size(), 3u);
    // The test's own thread must not be among them: queuing a job does not run it on the caller.
    EXPECT_EQ(tally.threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(ThreadPoolTest, GrowsByOneWorkerWhenMoreThanFourJobsWaitPerWorkerUpToItsMaximum)
{
    pool = std::make_unique<CThreadPool>(1, 3, "Grow");
    pool->Start();
    ASSERT_EQ(pool->GetActiveWorkers(), 1);

    owner.Queue(*pool, 1, "first", WaitAtGate());
    // The first job must have left the queue before more are added; otherwise it would count as
    // waiting, and the four below would already make five.
    ASSERT_TRUE(WaitUntil([this] { return tally.started.load() == 1; }));

    owner.Queue(*pool, 4, "a", WaitAtGate());
    EXPECT_EQ(pool->GetActiveWorkers(), 1) << "four waiting jobs are not more than four per worker";
    // Five waiting jobs exceed 4 x 1, so the second worker is added by the time ProcessJob
    // returns.
    owner.Queue(*pool, 1, "a-fifth", WaitAtGate());
    EXPECT_EQ(pool->GetActiveWorkers(), 2);

    // The new worker takes one job, leaving four; eight more than two workers need five more.
    ASSERT_TRUE(WaitUntil([this] { return tally.started.load() == 2; }));
    owner.Queue(*pool, 4, "b", WaitAtGate());
    EXPECT_EQ(pool->GetActiveWorkers(), 2);
    // Nine waiting jobs exceed 4 x 2, which brings the third worker.
    owner.Queue(*pool, 1, "b-fifth", WaitAtGate());
    EXPECT_EQ(pool->GetActiveWorkers(), 3);

    ASSERT_TRUE(WaitUntil([this] { return tally.started.load() == 3; }));
    // The third worker took one job and left eight, so 38 now wait, far more than 4 x 3, but the
    // maximum of 3 holds.
    owner.Queue(*pool, 30, "c", WaitAtGate());
    EXPECT_EQ(pool->GetActiveWorkers(), 3);
    EXPECT_EQ(pool->GetPeakWorkers(), 3);

    gate.Open();
    // The total queued above: 1 + 4 + 1 + 4 + 1 + 30 = 41.
    ASSERT_TRUE(WaitUntil([this] { return tally.finished.load() == 41; }));
    EXPECT_EQ(pool->GetActiveWorkers(), 3) << "a pool never shrinks while it runs";

    std::vector<std::string> growth;
    for (const auto& line : log.LinesStartingWith("Pool 'Grow' Growing pool to ")) {
        EXPECT_EQ(line.level, LOG_INFO);
        growth.push_back(line.text);
    }
    EXPECT_EQ(growth, (std::vector<std::string>{"Pool 'Grow' Growing pool to 2", "Pool 'Grow' Growing pool to 3"}));
}

struct FixedSizeCase {
    // Becomes the last part of the test's name, so it must be unique and made of characters that
    // GoogleTest accepts there.
    const char* title;
    int minimum;
    int maximum;
    // A maximum below the minimum is raised to it: 4 and 2 give 4.
    int expectedMaximum;
};

class ThreadPoolFixedSizeTest : public ThreadPoolTest, public testing::WithParamInterface<FixedSizeCase> {};

TEST_P(ThreadPoolFixedSizeTest, NeverGrowsHoweverLongItsQueue)
{
    const FixedSizeCase& c = GetParam();
    pool = std::make_unique<CThreadPool>(c.minimum, c.maximum, "Fixed");
    EXPECT_EQ(pool->GetMaximum(), c.expectedMaximum);
    EXPECT_EQ(pool->GetActiveWorkers(), 0) << "no worker runs before Start";
    pool->Start();
    EXPECT_EQ(pool->GetActiveWorkers(), c.minimum);

    // Enough to trigger growth if there were room: with four workers 56 jobs wait, more than 4 x
    // 4, and with two 58 wait, more than 4 x 2.
    owner.Queue(*pool, 60, "job", WaitAtGate());
    ASSERT_TRUE(WaitUntil([&] { return tally.started.load() == c.minimum; }));
    EXPECT_EQ(pool->GetActiveWorkers(), c.minimum);
    EXPECT_EQ(pool->GetPeakWorkers(), c.minimum);

    gate.Open();
    ASSERT_TRUE(WaitUntil([this] { return tally.finished.load() == 60; }));
    EXPECT_TRUE(log.LinesStartingWith("Pool 'Fixed' Growing").empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolFixedSizeTest,
                         testing::Values(FixedSizeCase{"MaximumBelowMinimumIsRaised", 4, 2, 4},
                                         FixedSizeCase{"EqualMinimumAndMaximum", 2, 2, 2}),
                         [](const testing::TestParamInfo<FixedSizeCase>& info) { return info.param.title; });

TEST_F(ThreadPoolTest, NullJobEndsOneWorker)
{
    pool = std::make_unique<CThreadPool>(2, "Null");
    pool->Start();
    // A null pointer is an end mark: the worker that takes it leaves its loop.
    pool->ProcessJob(nullptr);
    ASSERT_TRUE(WaitUntil([this] { return pool->GetActiveWorkers() == 1; }));
    // No second wait is needed, since a worker writes its line before the pool stops counting it.
    ASSERT_EQ(log.LinesStartingWith("Pool 'Null' thread ").size(), 1u);

    owner.Queue(*pool, 5, "after");
    ASSERT_TRUE(WaitUntil([this] { return tally.finished.load() == 5; }));
    std::lock_guard<std::mutex> guard(tally.mutex);
    EXPECT_EQ(tally.threads.size(), 1u) << "only the remaining worker runs jobs";
}

TEST_F(ThreadPoolTest, JobsQueuedBehindTheStopAreDeletedWithoutRunning)
{
    pool = std::make_unique<CThreadPool>(1, 3, "Stop");
    pool->Start();
    // Separate from the fixture's owner, so that it can be deleted before the pool.
    auto service = std::make_unique<JobOwner>(tally);

    // The running job queues follow-up jobs after the stop marker, as session jobs do.
    pool->ProcessJob(service->NewJob("running", [&] {
        EXPECT_TRUE(gate.Pass());
        service->Queue(*pool, 2, "behind");
    }));
    ASSERT_TRUE(WaitUntil([this] { return tally.started.load() == 1; }));

    std::atomic<bool> stopped{false};
    // The stop waits for the running job, which is held at the gate, so it runs on a second thread
    // while this one opens the gate.
    std::thread stopper([&] {
        pool->StopWorkers();
        stopped = true;
    });
    // Opening the gate only after the marker is queued fixes the order: the two follow-up jobs
    // land behind it, and the worker meets the marker first.
    ASSERT_TRUE(WaitUntil([this] { return pool->GetQueuedJobs() == 1; })) << "the stop marker is queued";
    gate.Open();
    bool ended = WaitUntil([&] { return stopped.load(); });
    // Joined before the assertion, because leaving the test with a joinable std::thread would
    // terminate the process.
    stopper.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(pool->GetActiveWorkers(), 0);
    EXPECT_EQ(pool->GetQueuedJobs(), 2);

    // A stopped pool adds no worker, however long its queue.
    service->Queue(*pool, 1, "late");
    EXPECT_EQ(pool->GetActiveWorkers(), 0);

    // The adapter is gone from here on, so the pool may only delete the three jobs left in its
    // queue. Their destructors reach the tally, which is still alive, and not the owner.
    service.reset();
    pool.reset();

    std::lock_guard<std::mutex> guard(tally.mutex);
    EXPECT_EQ(tally.ran, std::vector<std::string>{"running"});
    EXPECT_EQ(tally.destroyed, (std::multiset<std::string>{"running", "behind0", "behind1", "late0"}));
}

TEST_F(ThreadPoolTest, DestroyingAPoolEndsEveryWorkerEachLoggingItsJobs)
{
    const int kWorkers = 25;
    const int kJobs = 60;
    // Other threads may already be registered, so the end is judged against this count and not
    // against zero.
    int baseline = CThread::RegisteredCount();
    pool = std::make_unique<CThreadPool>(kWorkers, "Idle");
    pool->Start();
    ASSERT_EQ(pool->GetActiveWorkers(), kWorkers);

    // Each worker's line must be written while its pool still counts it, as the
    // pool (and its name) may be freed as soon as the count reaches 0.
    std::atomic<int> loggedAfterLeaving{0};
    // A plain pointer, because unique_ptr::reset clears itself before it deletes: workers log
    // during that deletion, when going through `pool` would give null.
    CThreadPool* observed = pool.get();
    log.SetObserver([&](const std::string& line) {
        if (line.find(" invoked ") != std::string::npos && observed->GetActiveWorkers() == 0)
            ++loggedAfterLeaving;
    });

    owner.Queue(*pool, kJobs, "quick");
    ASSERT_TRUE(WaitUntil([this] { return tally.finished.load() == kJobs; }));
    pool.reset();
    // Removed before the locals that it refers to go out of scope.
    log.SetObserver(nullptr);
    EXPECT_EQ(loggedAfterLeaving.load(), 0);
    // A thread may still be registered for a moment after the pool has stopped counting it, hence
    // the wait.
    EXPECT_TRUE(WaitUntil([&] { return CThread::RegisteredCount() <= baseline; }));

    std::set<int> numbers;
    int invocations = 0;
    for (const auto& line : log.LinesStartingWith("Pool 'Idle' thread ")) {
        int number = 0;
        int count = 0;
        ASSERT_EQ(sscanf(line.text.c_str(), "Pool 'Idle' thread %d invoked %d times", &number, &count), 2)
            << line.text;
        EXPECT_EQ(line.level, LOG_DEBUG);
        numbers.insert(number);
        invocations += count;
    }
    // 25 different numbers with a smallest of 1 and a largest of 25 can only be 1 to 25, so each
    // worker logged under its own number.
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kWorkers));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kWorkers);
    // The counts add up to the jobs alone; whatever ends a worker is not counted as an invocation.
    EXPECT_EQ(invocations, kJobs);

    auto statistics = log.LinesStartingWith("Pool 'Idle' (25,25,25): peak backlog: ");
    ASSERT_EQ(statistics.size(), 1u);
    // The peak backlog between the two texts depends on timing, so its number is not checked.
    EXPECT_NE(statistics[0].text.find(" items, queue overflows: 0 times"), std::string::npos) << statistics[0].text;
}

TEST(PoolJobDescriptorTest, IsNamedByItsOwnerOrAfterItsAddress)
{
    struct Case {
        const char* given;
        std::string expected;  // empty: named after the address
    };
    const std::string longName(150, 'n');
    // The long name is cut to kNameSize - 1 characters, which leaves one place for the terminator.
    // A null name and an empty one are treated alike.
    const Case cases[] = {
        {"10.0.0.1:5000-17", "10.0.0.1:5000-17"},
        {longName.c_str(), longName.substr(0, CPoolJobDescriptor::kNameSize - 1)},
        {nullptr, ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        CPoolJobDescriptor job(nullptr, c.given);
        std::string name = job.GetName();
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected);
            continue;
        }
        ASSERT_EQ(name.rfind("Job 0x", 0), 0u) << name;
        // The hexadecimal digits start after the six characters of "Job 0x", whose presence the
        // assertion above makes sure of. They must read back as the address of this very object.
        EXPECT_EQ(strtoull(name.c_str() + 6, nullptr, 16), reinterpret_cast<uintptr_t>(&job)) << name;
    }
}

}  // namespace
