#include "runtime/ThreadPool.h"

#include <cstdio>
#include <new>

#include "platform/Sleep.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PoolJob.h"
#include "runtime/WorkerThread.h"

namespace {

bool LogLevelReaches(int level)
{
    IApplicationLog* log = CurrentApplicationLog();
    return log && log->CurrentLogLevel() >= level;
}

}  // namespace

CThreadPool::CThreadPool(int workers, const char* name) : CThreadPool(workers, workers, name) {}

CThreadPool::CThreadPool(int minimum, int maximum, const char* name)
    : m_queue(kQueueSlots, kQueueWaitMs), m_minimum(minimum), m_maximum(maximum < minimum ? minimum : maximum)
{
    snprintf(m_name, sizeof m_name, "%s", name ? name : "");
    m_queue.SetName(m_name);
}

CThreadPool::~CThreadPool()
{
    StopWorkers();
    // Jobs queued behind the stop markers are deleted without running: their
    // owners may already be gone.
    while (m_queue.GetCount() > 0)
        delete static_cast<IPoolDescriptor*>(m_queue.GetOne());
}

void CThreadPool::Start()
{
    for (int i = 0; i < m_minimum; ++i) {
        CSpinGuard guard(m_lock);
        if (m_stopping)
            return;
        AddWorker();
    }
}

bool CThreadPool::AddWorker()
{
    int active = m_active.fetch_add(1) + 1;
    ++m_created;
    // Room for the whole text; the thread keeps what fits its own name field.
    char threadName[kNameSize + 32];
    snprintf(threadName, sizeof threadName, "%s Worker Thread %d", m_name, m_created);
    CWorkerThread* worker = new (std::nothrow) CWorkerThread(this, m_created);
    if (!worker || !worker->Start(threadName)) {
        // The thread never ran, so the object cannot delete itself.
        delete worker;
        m_active.fetch_sub(1);
        return false;
    }
    if (active > m_peak.load())
        m_peak.store(active);
    return true;
}

void CThreadPool::ProcessJob(IPoolDescriptor* job)
{
    m_queue.Put(job);
    if (m_minimum == m_maximum)
        return;
    int active = GetActiveWorkers();
    if (m_queue.GetCount() <= 4 * active || active >= m_maximum)
        return;
    bool added = false;
    {
        CSpinGuard guard(m_lock);
        if (!m_stopping && m_active.load() < m_maximum)
            added = AddWorker();
    }
    if (added && LogLevelReaches(LOG_DEBUG))
        LogToCurrentApplication(LOG_INFO, "Pool '%s' Growing pool to %d", m_name, GetActiveWorkers());
}

IPoolDescriptor* CThreadPool::TakeJob()
{
    return static_cast<IPoolDescriptor*>(m_queue.GetOne());
}

void CThreadPool::WorkerEnded(int number, int jobsRun)
{
    LogToCurrentApplication(LOG_DEBUG, "Pool '%s' thread %d invoked %d times", m_name, number, jobsRun);
    CSpinGuard guard(m_lock);
    m_active.fetch_sub(1);
}

void CThreadPool::StopWorkers()
{
    int active;
    {
        CSpinGuard guard(m_lock);
        m_stopping = true;
        active = m_active.load();
    }
    if (active == 0)
        return;
    for (int i = 0; i < active; ++i) {
        m_queue.Put(nullptr);
        SleepMilliseconds(10);
    }
    // Read under the lock: an ending worker still holds it while it lowers the
    // count, and touches the pool no more once it has released it.
    for (;;) {
        {
            CSpinGuard guard(m_lock);
            if (m_active.load() == 0)
                break;
        }
        SleepMilliseconds(1000);
    }
    LogToCurrentApplication(LOG_DEBUG, "Pool '%s' (%d,%d,%d): peak backlog: %d items, queue overflows: %d times",
                            m_name, m_minimum, GetPeakWorkers(), m_maximum, m_queue.GetPeakBacklog(),
                            m_queue.GetQueueFullCount());
}
