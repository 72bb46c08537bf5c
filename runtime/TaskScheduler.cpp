/*
 * Runs tasks at their due times: one thread watches a tree of waiting tasks, and a thread pool
 * carries out their callbacks. Enqueue works out a due time, inserts the task and wakes the
 * thread; Run takes due tasks out and hands each to the pool inside a CTaskSchedJob. OnJob then
 * runs the callback and queues the task again or leaves it to be deleted with the job. A waiting
 * task belongs to the tree and a dispatched one to its job, and m_lock guards the tree.
 */
#include "runtime/TaskScheduler.h"

#include <cstdio>
#include <memory>
#include <new>

#include "platform/Sleep.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/SchedulerClock.h"
#include "runtime/Task.h"
#include "runtime/TextUtil.h"
#include "runtime/ThreadPool.h"

namespace {

const char kUnableToStart[] = "Unable to start task scheduler %s\n";

bool LogLevelReaches(int level)
{
    IApplicationLog* log = CurrentApplicationLog();
    return log && log->CurrentLogLevel() >= level;
}

}  // namespace

CTaskSchedJob::CTaskSchedJob(IPoolAdapter* adapter, CTask* task)
    : CPoolJobDescriptor(adapter, task->GetName()), m_task(task)
{
}

CTaskSchedJob::~CTaskSchedJob()
{
    // After TakeTask the pointer is null and this does nothing; otherwise the task ends with its
    // job.
    delete m_task;
}

CTask* CTaskSchedJob::TakeTask()
{
    CTask* task = m_task;
    m_task = nullptr;
    return task;
}

CTaskScheduler::CTaskScheduler(int poolThreads, const char* name, ISchedulerClock* clock)
    : m_poolThreads(poolThreads), m_clock(clock ? *clock : SystemSchedulerClock())
{
    snprintf(m_name, sizeof m_name, "%s", name ? name : "");
    m_event.SetName(m_name);
    // Bound before Start, because the new thread may dispatch at once and an unbound adapter would
    // answer without running the job.
    m_adapter.Bind(this, &CTaskScheduler::OnJob);
    if (!Start("TaskScheduler")) {
        printf(kUnableToStart, m_name);
        fflush(stdout);
    }
}

CTaskScheduler::~CTaskScheduler()
{
    StopAndJoin();
    // Normally the thread has emptied the tree; not when it never started.
    DeleteAllTasks();
}

void CTaskScheduler::Stop()
{
    // The flag is set before the signal, so a thread woken by it finds the flag and leaves its
    // loop.
    m_stop.store(true);
    m_event.Signal();
}

int CTaskScheduler::TaskLogLevel(const CTask* task) const
{
    return task->HasQuietName() ? LOG_VERBOSE2 : LOG_DEBUG;
}

// Takes the task over whatever the answer: 0 means it is already deleted, and after 1 a worker may
// run and delete it at any moment.
int CTaskScheduler::Schedule(CTask* task, int64_t absoluteStart, int64_t interval, int64_t firstDelay)
{
    if (m_stop.load()) {
        delete task;
        return 0;
    }
    task->m_absoluteStart = absoluteStart;
    task->m_interval = interval;
    task->m_firstDelay = firstDelay;
    task->m_runCount = 0;
    if (!Enqueue(task)) {
        delete task;
        return 0;
    }
    return 1;
}

bool CTaskScheduler::Enqueue(CTask* task)
{
    if (m_stop.load())
        return false;
    int64_t now = m_clock.Now();
    // A first delay of -1 means the interval: at time 1000 with interval 60 the task is due at
    // 1060, while a first delay of 5 gives 1005.
    int64_t delay = task->m_firstDelay == -1 ? task->m_interval : task->m_firstDelay;
    // A relative task counts from now, so a long callback shifts its next run; one with an
    // absolute start steps from its last due time, as 5000, 5060, 5120.
    if (task->m_absoluteStart == 0)
        task->m_dueTime = now + (task->m_runCount == 0 ? delay : task->m_interval);
    else if (task->m_runCount == 0)
        task->m_dueTime = task->m_absoluteStart + delay;
    else
        task->m_dueTime += task->m_interval;

    int level = TaskLogLevel(task);
    // Logged before the insert, since a task in the tree may be dispatched and deleted by other
    // threads.
    if (LogLevelReaches(level)) {
        char due[32];
        FormatTime(task->m_dueTime, due, sizeof due);
        LogToCurrentApplication(level, "%s schedules %s for %s", m_name, task->GetName(), due);
    }
    {
        CSpinGuard guard(m_lock);
        // Checked again under the lock: the thread empties the tree under it once stopping.
        if (m_stop.load())
            return false;
        task->m_sequence = m_sequence++;
        task->m_insertionTime = now;
        m_tree.Insert(task);
    }
    // The new task may be due before the one the thread sleeps towards, so the thread has to work
    // out its wait again.
    m_event.Signal();
    return true;
}

int CTaskScheduler::GetTaskCount()
{
    CSpinGuard guard(m_lock);
    return m_tree.Count();
}

void CTaskScheduler::Run()
{
    std::unique_ptr<CThreadPool> pool(new (std::nothrow) CThreadPool(m_poolThreads, m_name));
    if (!pool) {
        // Without a pool nothing can run; the tasks wait for the destructor.
        printf(kUnableToStart, m_name);
        fflush(stdout);
        return;
    }
    pool->Start();
    while (!m_stop.load()) {
        DispatchDueTasks(*pool);
        int64_t wait = SecondsUntilEarliest();
        if (wait <= 0)
            continue;
        if (wait > kMaxWaitSeconds)
            wait = kMaxWaitSeconds;
        int64_t before = m_clock.Now();
        if (!m_stop.load())
            m_clock.WaitForEvent(m_event, static_cast<int>(wait));
        int64_t jump = m_clock.Now() - before;
        if (jump > kClockJumpSeconds || jump < -kClockJumpSeconds)
            CorrectClockJump(jump);
    }
    // The stop flag is set by now and Enqueue tests it under the lock, so a running callback
    // cannot refill the emptied tree.
    DeleteAllTasks();
    // The pool's worker finishes the jobs already queued; they find the stop
    // flag set and only delete their tasks.
    pool.reset();
}

void CTaskScheduler::DispatchDueTasks(CThreadPool& pool)
{
    for (;;) {
        CTask* task;
        {
            CSpinGuard guard(m_lock);
            task = m_tree.Earliest();
            if (!task || task->m_dueTime > m_clock.Now())
                return;
            m_tree.TakeEarliest();
        }
        int level = TaskLogLevel(task);
        if (LogLevelReaches(level)) {
            char due[32];
            FormatTime(task->m_dueTime, due, sizeof due);
            LogToCurrentApplication(level, "%s dispatches %s at %s", m_name, task->GetName(), due);
        }
        // Counted before the hand-over, because a worker may re-queue or delete the task as soon
        // as ProcessJob has the job.
        ++task->m_runCount;
        CTaskSchedJob* job = new (std::nothrow) CTaskSchedJob(&m_adapter, task);
        if (!job) {
            // This run is skipped; the task keeps its place for the next one.
            LogToCurrentApplication(LOG_ERROR, "%s is out of memory dispatching %s", m_name, task->GetName());
            if (!Enqueue(task))
                delete task;
            continue;
        }
        pool.ProcessJob(job);
        if (pool.GetActiveWorkers() == 1)
            SleepMilliseconds(5);
    }
}

int64_t CTaskScheduler::SecondsUntilEarliest()
{
    CSpinGuard guard(m_lock);
    CTask* earliest = m_tree.Earliest();
    if (!earliest)
        return kMaxWaitSeconds;
    return earliest->m_dueTime - m_clock.Now();
}

void CTaskScheduler::CorrectClockJump(int64_t jump)
{
    int corrected = 0;
    int total;
    {
        CSpinGuard guard(m_lock);
        int64_t now = m_clock.Now();
        CTask* first = nullptr;
        CTask** last = &first;
        // All tasks are taken out first, because changing due times inside the tree would break
        // its order; chaining them through m_next needs no allocation.
        while (CTask* task = m_tree.TakeEarliest()) {
            task->m_next = nullptr;
            *last = task;
            last = &task->m_next;
        }
        total = 0;
        for (CTask* task = first; task;) {
            CTask* next = task->m_next;
            // Tasks queued in the last seconds already took their due time from the new clock.
            bool recent = task->m_insertionTime <= now && task->m_insertionTime >= now - kRecentInsertSeconds;
            // With a jump of 3600 a relative task due at 1060 moves to 4660 and keeps its
            // remaining delay; an absolute start stays at its clock time.
            if (task->m_absoluteStart == 0 && !recent) {
                task->m_dueTime += jump;
                ++corrected;
            }
            task->m_insertionTime = now;
            task->m_next = nullptr;
            m_tree.Insert(task);
            ++total;
            task = next;
        }
    }
    LogToCurrentApplication(LOG_INFO, "%s has adjusted time for %d out of %d entries by %d seconds", m_name, corrected,
                            total, static_cast<int>(jump));
}

void CTaskScheduler::DeleteAllTasks()
{
    for (;;) {
        CTask* task;
        {
            CSpinGuard guard(m_lock);
            task = m_tree.TakeEarliest();
        }
        if (!task)
            return;
        // Deleted outside the lock, so no other thread spins while a destructor runs.
        delete task;
    }
}

int CTaskScheduler::OnJob(CTaskSchedJob* job)
{
    if (m_stop.load())
        return 0;
    CTask* task = job->GetTask();
    ITaskAdapter* adapter = task->GetAdapter();
    int keep = adapter ? adapter->Invoke(task) : 0;
    if (keep) {
        // Let go before Enqueue: once in the tree the task may pass to a second job, and this
        // job's destructor would delete it as well.
        job->TakeTask();
        // Refused while stopping: the task is then neither in the tree nor held by a job.
        if (!Enqueue(task))
            delete task;
    }
    return keep;
}
