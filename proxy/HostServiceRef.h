#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/ConnectionStatistics.h"
#include "runtime/SpinLock.h"

class CHostService;
class CHostServiceRefList;

// The side of a session that a per-side counter counts, numbered as the
// links' roles.
enum ConnectionSide {
    CONNECTION_CLIENT = 0,
    CONNECTION_HOST = 1,
};

// One host service that a proxy service serves, with the connection counters
// of that pair. Sessions, their links and the host connector count
// concurrently; the entry's lock makes each change whole.
class CHostServiceRef {
public:
    // All counters start at zero; the host service is not owned.
    explicit CHostServiceRef(CHostService* hostService) : m_hostService(hostService) {}
    virtual ~CHostServiceRef() = default;
    CHostServiceRef(const CHostServiceRef&) = delete;
    CHostServiceRef& operator=(const CHostServiceRef&) = delete;

    CHostService* GetHostService() const { return m_hostService; }

    // Active and total + 1 of the side.
    void CountConnectionStarted(ConnectionSide side);
    // Active - 1 of the side.
    void CountConnectionEnded(ConnectionSide side);
    void CountConnectionAborted(ConnectionSide side);
    void CountConnectionTimedOut(ConnectionSide side);
    // Byte counts arrive as 32-bit values; the counters are 64-bit.
    void AddClientBytesRead(uint32_t count);
    void AddClientBytesWritten(uint32_t count);
    void AddHostBytesRead(uint32_t count);
    void AddHostBytesWritten(uint32_t count);
    void CountHostConnectRetry();
    void CountHostConnectFailure();

    // A copy of the counters taken under the lock, so that no change is seen
    // half done.
    ConnectionStatistics GetStatistics() const;

private:
    friend class CHostServiceRefList;

    mutable CSpinLock m_lock;
    CHostService* m_hostService;
    ConnectionStatistics m_statistics;
    // The next entry of the proxy service's list. Entries are appended while
    // other threads walk the list without a lock, so the link is published
    // with release and read with acquire.
    std::atomic<CHostServiceRef*> m_next{nullptr};
};
