#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/PacketFence.h"
#include "proxy/LinkTable.h"

class CProxyService;
class CProxySession;
class CSessionLink;
class IProxyHost;
class IoPort;
struct IoPortPacket;

// The completion-port threads of one proxy service. Every link socket of the
// service's sessions is associated with the port under its link ID; the
// monitor turns each completed read into a relay step or a queued I/O
// dispatch of the owning session and never touches the data itself. Several
// threads wait on the port, so completions of different sessions are handled
// at once; the port completes the reads of one socket one after the other,
// and a session runs one step at a time under its lock. Sessions post two
// markers through the port, which come back in order behind every completion
// already queued: a marker is acted on only once every packet handed out
// before it has been handled, so that a terminating session drains the
// completions of its deleted links before it is destroyed.
class CEventMonitor {
public:
    // The byte counts of the two marker events.
    static constexpr uint32_t kRequeueFlushMarker = 0x1111111;
    static constexpr uint32_t kEventQueueFlushMarker = 0x1111112;
    // Link IDs, the keys of read completions, never exceed this; markers are
    // keyed by session address.
    static constexpr uintptr_t kMaxLinkKey = 0xFFFFFF;
    // The packet that wakes the monitor for a timer due earlier than its wait.
    static constexpr uint32_t kTimerWakeMarker = 0x1111113;
    static constexpr uintptr_t kTimerWakeKey = kMaxLinkKey + 1;

    // The threads a monitor waits with: one per processor, at least two and
    // at most four; fewer when so many proxy services run that their
    // monitors together would pass kThreadBudget, but never none.
    static int DefaultThreadCount(int proxyServices = 1);
    // The monitor threads of all proxy services together, so that a
    // configuration of a thousand proxy services stays well within the
    // program's thread limit (each service also has its listener thread).
    static constexpr int kThreadBudget = 2048;

    CEventMonitor(CProxyService* proxyService, IProxyHost* application, int threadCount = DefaultThreadCount());
    ~CEventMonitor();
    CEventMonitor(const CEventMonitor&) = delete;
    CEventMonitor& operator=(const CEventMonitor&) = delete;

    // Starts the threads; false when not one could be started.
    bool Start();
    // Posts a stop event for every thread and returns.
    void Stop();
    // Stops the threads and waits until each has ended.
    void StopAndJoin();
    int GetThreadCount() const { return m_threadCount; }

    bool IsPortOpen() const;
    const std::shared_ptr<IoPort>& GetPort() const { return m_port; }

    // Enters the link in the table and associates its socket with the port.
    void RegisterLink(CSessionLink* link);
    void UnregisterLink(CSessionLink* link);
    CSessionLink* FindLink(uintptr_t key);
    // Posts a marker for the session; the session's number travels with it,
    // so a marker that outlives its session is never taken for a newer one.
    void PostEvent(CProxySession* session, uint32_t marker);
    // Queues a kick for the session at the monotonic time dueMs (or soon
    // after), when it is still in its table. Sessions keep their own
    // deadlines and look at them when kicked, so a kick that finds nothing
    // due costs one dispatch.
    void ScheduleKick(CProxySession* session, int64_t dueMs);
    // Timers waiting to fire (tests).
    size_t PendingTimers();

    // The lines of a failed read as the port reported it: a trace at
    // VERBOSE, then (LogLinkReadFailure) the ERROR line while the link's
    // session is live and not aborted (live names it), else the line that the
    // failure is ignored. A link that receives by itself after a readiness
    // packet reports its failed receive through the same lines.
    static void LogFailedCompletion(IProxyHost* application, const IoPortPacket& packet);
    static void LogLinkReadFailure(IProxyHost* application, const IoPortPacket& packet, CProxySession* live,
                                   const char* linkName, const char* peerText, const void* link,
                                   const void* session);

private:
    class Waiter;

    struct Timer {
        int64_t dueMs;
        CProxySession* session;
        uint32_t number;
        bool operator>(const Timer& other) const { return dueMs > other.dueMs; }
    };
    // The wait until the next timer, or IoPort::kInfinite.
    int WaitTimeout();
    void FireDueTimers();

    // One thread's loop: waits on the port and handles what it hands out.
    void RunWaiter(int index);
    // False when the stop event came.
    bool HandlePacket(const IoPortPacket& packet, int index);
    void HandleMarker(const IoPortPacket& packet, int index);
    void HandleReadCompletion(const IoPortPacket& packet);
    void HandleFailedRead(const IoPortPacket& packet);

    IProxyHost* m_application;
    CProxyService* m_proxyService;
    std::shared_ptr<IoPort> m_port;
    CLinkTable m_links;
    const int m_threadCount;
    std::vector<std::unique_ptr<Waiter>> m_waiters;
    // The packet each thread handles.
    PacketFence m_fence;
    std::mutex m_timerLock;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timers;
    // The monotonic time a thread will wake by itself; a sooner timer must
    // wake one.
    int64_t m_wakeAtMs = -1;
    // The due time of the earliest timer (INT64_MAX for none), read without
    // the lock after every packet.
    std::atomic<int64_t> m_nextDueMs;
};
