/*
 * Runs queued jobs on one pool thread, deletes each afterwards, and reports to the pool when a
 * null job ends the loop.
 */
#include "runtime/WorkerThread.h"

#include "runtime/PoolJob.h"
#include "runtime/TaskAdapter.h"
#include "runtime/ThreadPool.h"

CWorkerThread::CWorkerThread(CThreadPool* pool, int number) : m_pool(pool), m_number(number)
{
    SetAutoDelete();
}

void CWorkerThread::Run()
{
    while (IPoolDescriptor* job = m_pool->TakeJob()) {
        ++m_jobsRun;
        // A job without an adapter is still counted and deleted.
        if (IPoolAdapter* adapter = job->GetAdapter())
            adapter->Invoke(job);
        delete job;
    }
    m_pool->WorkerEnded(m_number, m_jobsRun);
}
