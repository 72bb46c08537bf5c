/*
 * Checks CTaskScheduler, CTask and CTaskAdapter with a wall clock under the test's control.
 * FakeClock replaces the scheduler's time and sleep: a test moves the time while the scheduler
 * sleeps, wakes it and waits until it sleeps again. Due tasks come back through the adapter to the
 * fixture's OnTask, which records each run and decides whether the task is kept. Callbacks need
 * not have finished when the scheduler sleeps again, so tests wait for the recorded runs and the
 * re-queued tasks before they move the clock further.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ApplicationLog.h"
#include "runtime/InternalPipe.h"
#include "runtime/LogLevel.h"
#include "runtime/SchedulerClock.h"
#include "runtime/Task.h"
#include "runtime/TaskAdapter.h"
#include "runtime/TaskScheduler.h"
#include "runtime/TextUtil.h"
#include "tests/runtime/RuntimeTestSupport.h"

using runtime_test::Gate;
using runtime_test::RecordingLog;
using runtime_test::WaitUntil;

namespace {

// A fixed start makes due times and the logged texts the same on each run.
constexpr int64_t kStart = 1700000000;
constexpr int64_t kWeek = 604800;
constexpr int64_t kDay = 86400;

// A wall clock that moves only when the test says so. It notes when the
// scheduler sleeps on it, so the test moves time only while the scheduler
// sleeps and knows when it has handled the new time and sleeps again.
class FakeClock : public ISchedulerClock {
public:
    explicit FakeClock(int64_t start) : m_now(start) {}

    int64_t Now() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_now;
    }

    // Called by the scheduler to sleep. It announces the sleep under the lock but waits without
    // it, because Advance and Now need the same lock meanwhile. The event is remembered so that
    // Advance can signal it.
    void WaitForEvent(CInternalPipe& event, int seconds) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_event = &event;
            m_waiting = true;
            m_lastWaitSeconds = seconds;
            m_cond.notify_all();
        }
        // This wait passes in real time: 5 seconds become 5000 ms, and it may run out without the
        // fake time having moved.
        bool signalled = event.Wait(seconds * 1000) != 0;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_waiting = false;
        // Only signals count, not waits that ran out, so the number tells how often someone woke
        // the scheduler on purpose.
        if (signalled)
            ++m_wakeups;
        m_cond.notify_all();
    }

    // Moves the clock without waking the scheduler, as time spent in a callback does.
    void Pass(int64_t seconds)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_now += seconds;
    }

    // Waits until the scheduler has been woken `count` times in all and sleeps
    // again; with no other signal pending it then sleeps until the next one.
    bool WaitUntilWokenAndSleeping(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10),
                               [this, count] { return m_wakeups >= count && m_waiting; });
    }

    bool WaitUntilSleeping()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting; });
    }

    // Moves the clock while the scheduler sleeps, wakes it and waits until it
    // has dispatched what is due and sleeps again.
    bool Advance(int64_t seconds)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Moving the time only during a sleep keeps the scheduler from seeing two different
            // times within one round.
            if (!m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting; }))
                return false;
            m_now += seconds;
            // Cleared here and not left to the scheduler: otherwise WaitUntilSleeping could still
            // see the old sleep and return before the new time had been handled.
            m_waiting = false;
            m_event->Signal();
        }
        return WaitUntilSleeping();
    }

    int LastWaitSeconds()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lastWaitSeconds;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int64_t m_now;
    bool m_waiting = false;
    // Stays -1 until the scheduler sleeps for the first time.
    int m_lastWaitSeconds = -1;
    int m_wakeups = 0;
    // Set by the first WaitForEvent. Advance uses it only after seeing m_waiting, so it is never
    // null there.
    CInternalPipe* m_event = nullptr;
};

// A task that counts its deletion and keeps itself for a number of runs (-1: always).
class CountedTask : public CTask {
public:
    CountedTask(ITaskAdapter* adapter, const char* name, std::atomic<int>& deletions, int keepRuns,
                std::function<void()> body)
        : CTask(adapter, name), m_deletions(deletions), m_keepRuns(keepRuns), m_body(std::move(body))
    {
    }
    // The counter belongs to the fixture and must outlive the task, since the task holds only a
    // reference.
    ~CountedTask() override { ++m_deletions; }

    // The run count already includes the current run: with keepRuns at 2 the first run gives 1 < 2
    // and keeps the task, the second gives 2 < 2 and lets it go.
    bool KeepAfterThisRun() const { return m_keepRuns < 0 || GetRunCount() < m_keepRuns; }
    void RunBody()
    {
        if (m_body)
            m_body();
    }

private:
    std::atomic<int>& m_deletions;
    int m_keepRuns;
    std::function<void()> m_body;
};

// One recorded callback: due is the time it was planned for, at is what the clock showed when it
// ran.
struct TaskRun {
    std::string name;
    int64_t due;
    int64_t at;
};

class TaskSchedulerTest : public testing::Test {
protected:
    TaskSchedulerTest() { m_adapter.Bind(this, &TaskSchedulerTest::OnTask); }

    void SetUp() override { SetCurrentApplicationLog(&log); }
    void TearDown() override
    {
        // Opened first so that a callback still held at the gate can finish, because destroying
        // the scheduler waits for it. The log is taken away last, since the scheduler may write to
        // it until it is gone.
        gate.Open();
        scheduler.reset();
        SetCurrentApplicationLog(nullptr);
    }

    void StartScheduler()
    {
        scheduler = std::make_unique<CTaskScheduler>(1, "Task Scheduler", &clock);
        // Tests start from a sleeping scheduler, the state in which the clock may be moved.
        ASSERT_TRUE(clock.WaitUntilSleeping());
    }

    // Gives 1 when the task was queued and 0 when it was refused. The scheduler owns the task in
    // both cases, so the pointer must not be used or deleted after the call.
    int Schedule(const char* name, int64_t absoluteStart, int64_t interval, int64_t firstDelay, int keepRuns = -1,
                 std::function<void()> body = {})
    {
        auto* task = new CountedTask(&m_adapter, name, deletions, keepRuns, std::move(body));
        return scheduler->Schedule(task, absoluteStart, interval, firstDelay);
    }

    std::vector<TaskRun> Runs()
    {
        // Returns a copy taken under the lock, as callbacks append on another thread.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_runs;
    }
    std::vector<TaskRun> RunsOf(const std::string& name)
    {
        std::vector<TaskRun> found;
        for (const TaskRun& run : Runs())
            if (run.name == name)
                found.push_back(run);
        return found;
    }
    // A run is recorded before its body starts, so success here does not mean that the callback
    // has returned. Use WaitForQueued or the deletion count for that.
    bool WaitForRuns(size_t count)
    {
        return WaitUntil([&] { return Runs().size() >= count; });
    }
    // Waits until every kept task is back in the tree, so the next move of the
    // clock cannot overtake its re-scheduling.
    bool WaitForQueued(int count)
    {
        return WaitUntil([&] { return scheduler->GetTaskCount() == count; });
    }

    FakeClock clock{kStart};
    RecordingLog log{LOG_DEBUG};
    Gate gate;
    std::atomic<int> deletions{0};

private:
    // The lock covers only the recording. The body may block on the gate, and the test must still
    // be able to read the runs then.
    int OnTask(CountedTask* task)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_runs.push_back({task->GetName(), task->GetDueTime(), clock.Now()});
        }
        task->RunBody();
        // 1 has the scheduler queue the task again, 0 has it deleted.
        return task->KeepAfterThisRun() ? 1 : 0;
    }

    std::mutex m_mutex;
    std::vector<TaskRun> m_runs;
    CTaskAdapter<TaskSchedulerTest, CountedTask> m_adapter;

protected:
    // Declared last and therefore destroyed first, before the clock, the counter and the adapter
    // that its tasks refer to.
    std::unique_ptr<CTaskScheduler> scheduler;
};

TEST_F(TaskSchedulerTest, TasksRunByDueTimeAndEqualDueTimesInQueueOrder)
{
    StartScheduler();
    struct Entry {
        std::string name;
        int64_t delay;
    };
    std::vector<Entry> entries;
    // A fixed seed gives the same delays on each run. The generator relies on unsigned arithmetic
    // wrapping round.
    uint32_t seed = 20240611;
    for (int i = 0; i < 100; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Delays lie between 1 and 20, so 100 tasks are bound to share due times, which the order
        // check needs.
        entries.push_back({"task" + std::to_string(i), 1 + static_cast<int64_t>((seed >> 16) % 20)});
        ASSERT_EQ(Schedule(entries.back().name.c_str(), 0, 60, entries.back().delay, 1), 1);
    }
    // A stable sort leaves equal delays in the order they were queued, which is the order the
    // scheduler has to follow.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.delay < b.delay; });

    // The two steps add up to 20, the longest delay. The first makes several due times pass at
    // once, so the order must come from the scheduler and not from the clock.
    ASSERT_TRUE(clock.Advance(7));
    ASSERT_TRUE(clock.Advance(13));
    ASSERT_TRUE(WaitForRuns(entries.size()));
    // Deletion follows the callback, so seeing all the runs is not enough.
    ASSERT_TRUE(WaitUntil([&] { return deletions.load() == 100; }));

    std::vector<TaskRun> runs = Runs();
    ASSERT_EQ(runs.size(), entries.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].name, entries[i].name) << "position " << i;
        EXPECT_EQ(runs[i].due, kStart + entries[i].delay) << runs[i].name;
    }
    EXPECT_EQ(scheduler->GetTaskCount(), 0);
}

TEST_F(TaskSchedulerTest, FirstDelayOfMinusOneWaitsOneIntervalAndEachRunIsFollowedByOne)
{
    StartScheduler();
    // Every run takes 10 seconds of wall-clock time.
    ASSERT_EQ(Schedule("'Proxy' session sweeper", 0, 30, -1, -1, [this] { clock.Pass(10); }), 1);

    ASSERT_TRUE(clock.Advance(29));
    EXPECT_EQ(scheduler->GetTaskCount(), 1);
    EXPECT_TRUE(Runs().empty());
    ASSERT_TRUE(clock.Advance(1));
    ASSERT_TRUE(WaitForRuns(1));
    // The next due time is taken when the task is queued again. Moving the clock earlier would
    // shift it.
    ASSERT_TRUE(WaitForQueued(1));

    // The first run starts at 30 and leaves the clock at 40, so this step reaches 69, one second
    // short of the next due time.
    ASSERT_TRUE(clock.Advance(29));
    EXPECT_EQ(scheduler->GetTaskCount(), 1);
    EXPECT_EQ(Runs().size(), 1u);
    ASSERT_TRUE(clock.Advance(1));
    ASSERT_TRUE(WaitForRuns(2));

    std::vector<TaskRun> runs = Runs();
    EXPECT_EQ(runs[0].due, kStart + 30);
    EXPECT_EQ(runs[0].at, kStart + 30);
    EXPECT_EQ(runs[1].due, kStart + 70) << "30 seconds after the end of the first run";
    EXPECT_EQ(runs[1].at, kStart + 70);
}

class TaskSchedulerRepeatTest : public TaskSchedulerTest, public testing::WithParamInterface<int64_t> {};

TEST_P(TaskSchedulerRepeatTest, TaskWithAnAbsoluteStartRunsAtItAndEveryIntervalAfter)
{
    const int64_t interval = GetParam();
    const int64_t start = kStart + 100;
    StartScheduler();
    // With an absolute start the first delay of 0 does not make the task run at once, as the empty
    // list of runs below shows.
    ASSERT_EQ(Schedule("Automatic Restart", start, interval, 0), 1);

    ASSERT_TRUE(clock.Advance(99));
    EXPECT_TRUE(Runs().empty());
    ASSERT_TRUE(clock.Advance(1));
    // Two rounds after the first run make three runs in all. The loop variable counts intervals,
    // which are days in the daily case.
    for (int week = 1; week <= 2; ++week) {
        ASSERT_TRUE(WaitForRuns(week));
        ASSERT_TRUE(WaitForQueued(1));
        // Each step is also a clock jump, which must leave this task at its wall-clock time.
        ASSERT_TRUE(clock.Advance(interval - 1));
        EXPECT_EQ(Runs().size(), static_cast<size_t>(week));
        ASSERT_TRUE(clock.Advance(1));
    }
    ASSERT_TRUE(WaitForRuns(3));

    std::vector<TaskRun> runs = Runs();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].due, start + i * interval) << "run " << i;
        EXPECT_EQ(runs[i].at, start + i * interval) << "run " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Intervals, TaskSchedulerRepeatTest, testing::Values(kWeek, kDay),
                         [](const testing::TestParamInfo<int64_t>& info) {
                             return info.param == kWeek ? std::string("Weekly") : std::string("Daily");
                         });

struct JumpCase {
    const char* title;
    int64_t jump;
};

class TaskSchedulerJumpTest : public TaskSchedulerTest, public testing::WithParamInterface<JumpCase> {};

TEST_P(TaskSchedulerJumpTest, IntervalTasksFollowAClockJumpAndAbsoluteOnesKeepWallTime)
{
    const int64_t jump = GetParam().jump;
    // Repeats the scheduler's rule: a jump of more than 300 seconds either way moves the interval
    // tasks, a smaller one counts as time that passed.
    const bool corrected = jump > 300 || jump < -300;
    const int64_t absoluteDue = kStart + 1800;
    StartScheduler();
    ASSERT_EQ(Schedule("interval", 0, 120, 120), 1);
    ASSERT_EQ(Schedule("absolute", absoluteDue, kWeek, 0), 1);

    ASSERT_TRUE(clock.Advance(jump));
    int64_t now = kStart + jump;
    // Of the two queued tasks only the interval one is moved, hence 1 out of 2.
    std::string adjusted = "Task Scheduler has adjusted time for 1 out of 2 entries by " + std::to_string(jump) +
                           " seconds";
    auto lines = log.LinesStartingWith("Task Scheduler has adjusted time");
    if (corrected) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, adjusted);
        EXPECT_EQ(lines[0].level, LOG_INFO);
    } else {
        EXPECT_TRUE(lines.empty());
    }

    // Only the jump of 3600 passes the absolute time of 1800. After that run the weekly task is
    // queued again, which brings the count back to 2.
    if (absoluteDue <= now) {
        ASSERT_TRUE(WaitUntil([&] { return RunsOf("absolute").size() == 1; })) << "a passed wall-clock time runs at once";
        EXPECT_EQ(RunsOf("absolute")[0].due, absoluteDue);
        ASSERT_TRUE(WaitForQueued(2));
    }

    // Relative to the start, a jump of 3600 moves the due time from 120 to 3720 and one of -3600
    // to -3480, both 120 seconds after the new time. A jump of 200 leaves it at 120, already
    // passed, so the task runs without a further step.
    const int64_t intervalDue = kStart + 120 + (corrected ? jump : 0);
    if (intervalDue > now) {
        ASSERT_TRUE(clock.Advance(intervalDue - now - 1));
        EXPECT_TRUE(RunsOf("interval").empty());
        ASSERT_TRUE(clock.Advance(1));
    }
    ASSERT_TRUE(WaitUntil([&] { return RunsOf("interval").size() == 1; }));
    EXPECT_EQ(RunsOf("interval")[0].due, intervalDue);
    if (absoluteDue > now) {
        EXPECT_TRUE(RunsOf("absolute").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Jumps, TaskSchedulerJumpTest,
                         testing::Values(JumpCase{"ForwardOneHour", 3600}, JumpCase{"BackOneHour", -3600},
                                         JumpCase{"ForwardBelowTheThreshold", 200}),
                         [](const testing::TestParamInfo<JumpCase>& info) { return info.param.title; });

TEST_F(TaskSchedulerTest, TaskQueuedJustAfterAClockJumpKeepsItsDueTime)
{
    StartScheduler();
    ASSERT_EQ(Schedule("before", 0, 600, 600), 1);
    // The scheduler must have woken for the first task and gone back to sleep, so that it knows
    // the old time before the jump.
    ASSERT_TRUE(clock.WaitUntilWokenAndSleeping(1));

    // The clock jumps while the scheduler sleeps; a task queued now already takes the new time.
    clock.Pass(3600);
    // Due at 3660 in the new time, while the first task moves from 600 to 4200. Had both been
    // moved, this one would wait until 7260; had neither, the first would already be overdue.
    ASSERT_EQ(Schedule("after", 0, 60, 60), 1);
    ASSERT_TRUE(WaitUntil([&] { return !log.LinesStartingWith("Task Scheduler has adjusted").empty(); }));
    EXPECT_EQ(log.LinesStartingWith("Task Scheduler has adjusted")[0].text,
              "Task Scheduler has adjusted time for 1 out of 2 entries by 3600 seconds");

    ASSERT_TRUE(clock.Advance(59));
    EXPECT_TRUE(Runs().empty());
    ASSERT_TRUE(clock.Advance(1));
    ASSERT_TRUE(WaitForRuns(1));
    EXPECT_EQ(Runs()[0].name, "after");
    EXPECT_EQ(Runs()[0].due, kStart + 3660);
}

TEST_F(TaskSchedulerTest, CallbackReturningZeroHasItsTaskDeleted)
{
    StartScheduler();
    ASSERT_EQ(Schedule("twice", 0, 10, 0, 2), 1);
    ASSERT_TRUE(WaitForRuns(1)) << "a first delay of 0 runs at once";
    ASSERT_TRUE(WaitForQueued(1));
    EXPECT_EQ(deletions.load(), 0);

    ASSERT_TRUE(clock.Advance(10));
    ASSERT_TRUE(WaitForRuns(2));
    ASSERT_TRUE(WaitUntil([&] { return deletions.load() == 1; }));
    // Two more intervals pass so that a task wrongly kept would have had time to run again.
    ASSERT_TRUE(clock.Advance(10));
    ASSERT_TRUE(clock.Advance(10));
    EXPECT_EQ(Runs().size(), 2u);
    EXPECT_EQ(scheduler->GetTaskCount(), 0);
}

TEST_F(TaskSchedulerTest, StoppingDeletesEveryTaskWithoutRunningIt)
{
    StartScheduler();
    ASSERT_EQ(Schedule("far interval", 0, 3600, 3600), 1);
    ASSERT_EQ(Schedule("far absolute", kStart + 7200, kWeek, 0), 1);
    // Runs at once and then holds its callback at the gate, so Stop meets a task in the middle of
    // its run.
    ASSERT_EQ(Schedule("running", 0, 60, 0, -1, [this] { EXPECT_TRUE(gate.Pass()); }), 1);
    ASSERT_TRUE(WaitForRuns(1));

    // Returns while the callback is still held; if it waited, the gate would stay shut until its
    // time ran out and the callback's own check would fail.
    scheduler->Stop();
    EXPECT_EQ(Schedule("late", 0, 60, 0), 0);
    EXPECT_GE(deletions.load(), 1) << "a task refused while stopping is deleted at once";

    // The running callback keeps its task, but it cannot be queued again any more.
    gate.Open();
    scheduler.reset();
    // The two far tasks, the running one and the refused one.
    EXPECT_EQ(deletions.load(), 4);
    EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(TaskSchedulerTest, WaitsUntilTheEarliestDueTimeButNeverMoreThanFiveSeconds)
{
    StartScheduler();
    // With nothing queued the scheduler still sleeps no longer than five seconds.
    EXPECT_EQ(clock.LastWaitSeconds(), 5);
    ASSERT_EQ(Schedule("soon", 0, 60, 3), 1);
    // Queuing wakes the scheduler on its own thread, so the shorter sleep has to be polled for.
    // After Advance this is not needed, because it returns only once the next sleep has begun.
    EXPECT_TRUE(WaitUntil([&] { return clock.LastWaitSeconds() == 3; }));
    ASSERT_TRUE(clock.Advance(1));
    EXPECT_EQ(clock.LastWaitSeconds(), 2);
    ASSERT_EQ(Schedule("distant", 0, 600, 600), 1);
    ASSERT_TRUE(clock.Advance(2));
    ASSERT_TRUE(WaitForRuns(1));
    ASSERT_TRUE(WaitForQueued(2));
    // Wakes the scheduler without moving the time, so it works out its sleep again with both tasks
    // queued. The nearest is 60 seconds away, so the limit of 5 applies.
    ASSERT_TRUE(clock.Advance(0));
    EXPECT_EQ(clock.LastWaitSeconds(), 5);
}

class TaskSchedulerLogTest : public TaskSchedulerTest, public testing::WithParamInterface<int> {};

TEST_P(TaskSchedulerLogTest, NamesBeginningWithAnApostropheLogOnlyAtVerbose2)
{
    const int level = GetParam();
    RecordingLog levelLog(level);
    SetCurrentApplicationLog(&levelLog);
    StartScheduler();
    ASSERT_EQ(Schedule("Automatic Restart", 0, 30, 0, 1), 1);
    ASSERT_EQ(Schedule("'Proxy' session removal", 0, 30, 0, 1), 1);
    ASSERT_TRUE(WaitForRuns(2));
    // The scheduler goes before the log is switched back, because levelLog is local and must not
    // be written to after this test ends.
    scheduler.reset();
    SetCurrentApplicationLog(&log);

    char due[32];
    // Both tasks have a first delay of 0 and the clock does not move, so one time text serves the
    // schedule and the dispatch lines.
    FormatTime(kStart, due, sizeof due);
    struct Expected {
        std::string text;
        int level;  // 0: must not be logged
    };
    // At LOG_DEBUG the quiet names must leave no line, which 0 stands for; at LOG_VERBOSE2 they
    // appear with that level.
    const int quietLevel = level >= LOG_VERBOSE2 ? LOG_VERBOSE2 : 0;
    const Expected expected[] = {
        {std::string("Task Scheduler schedules Automatic Restart for ") + due, LOG_DEBUG},
        {std::string("Task Scheduler dispatches Automatic Restart at ") + due, LOG_DEBUG},
        {std::string("Task Scheduler schedules 'Proxy' session removal for ") + due, quietLevel},
        {std::string("Task Scheduler dispatches 'Proxy' session removal at ") + due, quietLevel},
    };
    for (const Expected& e : expected) {
        auto lines = levelLog.LinesStartingWith(e.text);
        if (e.level == 0) {
            EXPECT_TRUE(lines.empty()) << e.text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << e.text;
        EXPECT_EQ(lines[0].text, e.text);
        EXPECT_EQ(lines[0].level, e.level);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, TaskSchedulerLogTest, testing::Values(LOG_DEBUG, LOG_VERBOSE2),
                         [](const testing::TestParamInfo<int>& info) { return std::string(LogLevelName(info.param)); });

TEST(TaskTest, IsNamedByItsOwnerOrAfterItsAddress)
{
    struct Case {
        const char* given;
        bool quiet;
        std::string expected;  // empty: named after the address
    };
    const std::string longName(120, 'x');
    // An overlong name is cut to leave room for the terminating zero, and a missing or empty one
    // is replaced by the object's address.
    const Case cases[] = {
        {"Automatic Restart", false, "Automatic Restart"},
        {"'Proxy' session sweeper", true, "'Proxy' session sweeper"},
        {longName.c_str(), false, longName.substr(0, CTask::kNameSize - 1)},
        {nullptr, false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        CTask task(nullptr, c.given);
        std::string name = task.GetName();
        EXPECT_EQ(task.HasQuietName(), c.quiet) << name;
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected);
            continue;
        }
        ASSERT_EQ(name.rfind("Task 0x", 0), 0u) << name;
        // Skips the seven characters of "Task 0x" and reads the rest as hexadecimal, so the number
        // is compared whatever its padding or letter case.
        EXPECT_EQ(strtoull(name.c_str() + 7, nullptr, 16), reinterpret_cast<uintptr_t>(&task)) << name;
    }
}

// Stands for an owner whose member function a task adapter calls.
class AdapterOwner {
public:
    int OnTask(CTask* task)
    {
        seen = task;
        // Differs from the 0 of an unbound adapter, which shows that the member's own result is
        // passed through.
        return 7;
    }
    CTask* seen = nullptr;
};

TEST(TaskAdapterTest, CallsTheBoundMemberWithTheTaskAndGivesZeroWhenUnbound)
{
    AdapterOwner owner;
    CTaskAdapter<AdapterOwner, CTask> adapter;
    CTask task(&adapter, "bound");
    // Invoked through the interface, the type by which a task is given its adapter.
    ITaskAdapter& callback = adapter;

    EXPECT_EQ(callback.Invoke(&task), 0);
    EXPECT_EQ(owner.seen, nullptr);
    adapter.Bind(&owner, &AdapterOwner::OnTask);
    EXPECT_EQ(callback.Invoke(&task), 7);
    EXPECT_EQ(owner.seen, &task);
}

}  // namespace
