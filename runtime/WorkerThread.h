#pragma once

#include "runtime/Thread.h"

class CThreadPool;

// One thread of a pool: runs jobs from the pool's queue until it takes a null
// job, then deletes itself.
class CWorkerThread : public CThread {
public:
    CWorkerThread(CThreadPool* pool, int number);

    void Run() override;
    // Does nothing: a worker ends only through a null job.
    void Stop() override {}

    int GetNumber() const { return m_number; }

private:
    CThreadPool* m_pool;
    int m_number;
    int m_jobsRun = 0;
};
