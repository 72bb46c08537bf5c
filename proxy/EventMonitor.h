#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "proxy/LinkTable.h"
#include "runtime/Thread.h"

class CProxyService;
class CProxySession;
class CSessionLink;
class IProxyHost;
class IoPort;
struct IoPortPacket;

// The completion-port thread of one proxy service. Every link socket of the
// service's sessions is associated with the port under its link ID; the
// monitor turns each completed read into a queued I/O dispatch of the owning
// session and never touches the data itself. Sessions post two markers
// through the port, which come back in order behind every completion already
// queued, so that a terminating session drains the completions of its deleted
// links before it is destroyed.
class CEventMonitor : public CThread {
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

    CEventMonitor(CProxyService* proxyService, IProxyHost* application);
    ~CEventMonitor() override;

    void Run() override;
    // Posts the stop event and returns.
    void Stop() override;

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
    struct Timer {
        int64_t dueMs;
        CProxySession* session;
        uint32_t number;
        bool operator>(const Timer& other) const { return dueMs > other.dueMs; }
    };
    // The wait until the next timer, or IoPort::kInfinite.
    int WaitTimeout();
    void FireDueTimers();

    // False when the stop event came.
    bool HandlePacket(const IoPortPacket& packet);
    void HandleMarker(const IoPortPacket& packet);
    void HandleReadCompletion(const IoPortPacket& packet);
    void HandleFailedRead(const IoPortPacket& packet);

    IProxyHost* m_application;
    CProxyService* m_proxyService;
    std::shared_ptr<IoPort> m_port;
    CLinkTable m_links;
    std::mutex m_timerLock;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> m_timers;
    // The monotonic time the monitor will wake by itself; a sooner timer
    // must wake it.
    int64_t m_wakeAtMs = -1;
};
