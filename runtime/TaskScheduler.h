#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/InternalPipe.h"
#include "runtime/PoolJob.h"
#include "runtime/SpinLock.h"
#include "runtime/TaskAdapter.h"
#include "runtime/TaskTree.h"
#include "runtime/Thread.h"

class CTask;
class CThreadPool;
class ISchedulerClock;

// The pool job that runs one due task. It deletes the task with itself
// unless the task was taken back to be scheduled again.
class CTaskSchedJob : public CPoolJobDescriptor {
public:
    CTaskSchedJob(IPoolAdapter* adapter, CTask* task);
    ~CTaskSchedJob() override;

    CTask* GetTask() const { return m_task; }
    CTask* TakeTask();

private:
    CTask* m_task;
};

// Runs every periodic or timed action of the program: a thread that keeps its
// tasks in a tree ordered by due time, hands each due task to a pool of its
// own and schedules it again or deletes it according to the callback's result.
// It wakes at least every 5 seconds and shifts the interval tasks when the wall
// clock jumps.
class CTaskScheduler final : public CThread {
public:
    static constexpr int kNameSize = 64;
    static constexpr int kMaxWaitSeconds = 5;
    static constexpr int64_t kClockJumpSeconds = 300;
    static constexpr int64_t kRecentInsertSeconds = 15;

    // Starts the scheduler thread at once. Without a clock the system's wall clock is used.
    CTaskScheduler(int poolThreads, const char* name, ISchedulerClock* clock = nullptr);
    ~CTaskScheduler() override;

    // Takes ownership of the task and queues it: absolute start 0 for an
    // interval task, else the wall-clock time of its first run; a first delay
    // of -1 stands for the interval. Refused (and the task deleted) while
    // stopping; returns 1 when queued.
    int Schedule(CTask* task, int64_t absoluteStart, int64_t interval, int64_t firstDelay);

    void Run() override;
    void Stop() override;

    const char* GetSchedulerName() const { return m_name; }
    // Tasks waiting in the tree (not those running in the pool).
    int GetTaskCount();

private:
    // Computes the task's next due time and inserts it; false when stopping.
    bool Enqueue(CTask* task);
    int OnJob(CTaskSchedJob* job);
    void DispatchDueTasks(CThreadPool& pool);
    int64_t SecondsUntilEarliest();
    void CorrectClockJump(int64_t jump);
    void DeleteAllTasks();
    int TaskLogLevel(const CTask* task) const;

    int m_poolThreads;
    CSpinLock m_lock;
    std::atomic<bool> m_stop{false};
    char m_name[kNameSize];
    uint32_t m_sequence = 0;
    CInternalPipe m_event;
    CTaskTree m_tree;
    CPoolAdapter<CTaskScheduler, CTaskSchedJob> m_adapter;
    ISchedulerClock& m_clock;
};
