#pragma once
#include <atomic>

#include "runtime/InternalPipe.h"
#include "runtime/SpinLock.h"

class IPoolDescriptor;
class CWorkerThread;

// A named set of worker threads that take jobs from one queue. A pool whose
// minimum and maximum differ grows (never shrinks) while its queue is long.
class CThreadPool {
public:
    static constexpr int kNameSize = 100;
    static constexpr int kQueueSlots = 49152;
    static constexpr int kQueueWaitMs = 4900;

    // A fixed pool of `workers` threads.
    CThreadPool(int workers, const char* name);
    // A maximum below the minimum is raised to the minimum.
    CThreadPool(int minimum, int maximum, const char* name);
    virtual ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Starts the minimum number of workers.
    void Start();
    // Queues the job (waiting while the queue is full) and may add a worker.
    // A null job ends the worker that takes it.
    void ProcessJob(IPoolDescriptor* job);
    // Ends every worker and waits for them; jobs queued before the call run
    // first. No worker is added afterwards.
    void StopWorkers();

    const char* GetName() const { return m_name; }
    int GetMinimum() const { return m_minimum; }
    int GetMaximum() const { return m_maximum; }
    int GetActiveWorkers() const { return m_active.load(std::memory_order_acquire); }
    int GetPeakWorkers() const { return m_peak.load(std::memory_order_acquire); }
    int GetQueuedJobs() { return m_queue.GetCount(); }

private:
    friend class CWorkerThread;

    // Called with the pool lock held; false when the thread could not be started.
    bool AddWorker();
    IPoolDescriptor* TakeJob();
    // The last act of a worker on its pool: afterwards the pool may be gone.
    void WorkerEnded(int number, int jobsRun);

    char m_name[kNameSize];
    CSpinLock m_lock;
    CInternalPipe2 m_queue;
    int m_minimum;
    int m_maximum;
    std::atomic<int> m_peak{0};
    std::atomic<int> m_active{0};
    int m_created = 0;
    bool m_stopping = false;
};
