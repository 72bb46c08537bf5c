#pragma once
#include <atomic>
#include <cstdint>

#include "proxy/HostServiceRef.h"
#include "runtime/ConnectionStatistics.h"

class CHostService;
class IApplicationLog;

// A proxy service's list of the host services it serves, in the order they
// were appended, each entry with the counters of its pair. The list owns its
// entries and deletes them in list order when it is destroyed. Entries are
// never removed before that; appends are made by one thread at a time (the
// proxy service's list lock) while any thread may walk or count without a
// lock. A count for a host service that is none or not listed is logged at
// DEBUG as lost.
class CHostServiceRefList {
public:
    // The log may be null (nothing is then logged).
    explicit CHostServiceRefList(IApplicationLog* log) : m_log(log) {}
    ~CHostServiceRefList();
    CHostServiceRefList(const CHostServiceRefList&) = delete;
    CHostServiceRefList& operator=(const CHostServiceRefList&) = delete;

    // Appends a new entry for the host service; null when it cannot be allocated.
    CHostServiceRef* Append(CHostService* hostService);
    CHostServiceRef* First() const { return m_first.load(std::memory_order_acquire); }
    static CHostServiceRef* Next(const CHostServiceRef* entry) { return entry->m_next.load(std::memory_order_acquire); }
    // The first entry of the host service, or null (always for a null host service).
    CHostServiceRef* Find(const CHostService* hostService) const;

    void CountConnectionStarted(const CHostService* hostService, ConnectionSide side);
    void CountConnectionEnded(const CHostService* hostService, ConnectionSide side);
    void CountConnectionAborted(const CHostService* hostService, ConnectionSide side);
    void CountConnectionTimedOut(const CHostService* hostService, ConnectionSide side);
    void AddClientBytesRead(const CHostService* hostService, uint32_t count);
    void AddClientBytesWritten(const CHostService* hostService, uint32_t count);
    void AddHostBytesRead(const CHostService* hostService, uint32_t count);
    void AddHostBytesWritten(const CHostService* hostService, uint32_t count);
    void CountHostConnectRetry(const CHostService* hostService);
    void CountHostConnectFailure(const CHostService* hostService);

    // The same counts for an entry found beforehand (a session keeps the one
    // of its host service); a null entry is logged as lost like a host
    // service that is none or not listed.
    void CountConnectionStarted(CHostServiceRef* entry, ConnectionSide side);
    void CountConnectionEnded(CHostServiceRef* entry, ConnectionSide side);
    void CountConnectionAborted(CHostServiceRef* entry, ConnectionSide side);
    void CountConnectionTimedOut(CHostServiceRef* entry, ConnectionSide side);
    void AddClientBytesRead(CHostServiceRef* entry, uint32_t count);
    void AddClientBytesWritten(CHostServiceRef* entry, uint32_t count);
    void AddHostBytesRead(CHostServiceRef* entry, uint32_t count);
    void AddHostBytesWritten(CHostServiceRef* entry, uint32_t count);
    void CountHostConnectRetry(CHostServiceRef* entry);
    void CountHostConnectFailure(CHostServiceRef* entry);

    // Adds the counters of every entry into the record.
    void SumStatistics(ConnectionStatistics& sum) const;

private:
    // The entry itself; null after logging the lost count at DEBUG.
    CHostServiceRef* EntryForCount(CHostServiceRef* entry, const char* lostFormat, ...) const
        __attribute__((format(printf, 3, 4)));

    IApplicationLog* m_log;
    std::atomic<CHostServiceRef*> m_first{nullptr};
    // The link that points past the last entry: m_first while the list is empty.
    std::atomic<CHostServiceRef*>* m_last = &m_first;
};
