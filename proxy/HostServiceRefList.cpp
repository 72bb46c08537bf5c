/*
 * Keeps a singly linked list of host service entries and routes connection counts to them. A count
 * named by host service first goes through Find, then to the overload that takes an entry; that
 * overload passes EntryForCount, which logs a lost count when the entry is null, and otherwise
 * calls the entry's own counter method. Append publishes a finished entry through an atomic link,
 * so walkers need no lock, but appends must not overlap one another. SumStatistics walks the same
 * links and adds up copies of the counters.
 */
#include "proxy/HostServiceRefList.h"

#include <cstdarg>
#include <new>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {
// The bracketed tag differs from message to message, so a log line tells which kind of count was
// lost. The first four formats take the side as an int; the other six take no argument. A changed
// format must still match the arguments of its EntryForCount call.
constexpr const char* kLostStart = "Connection statistics lost, no host service (%d) [bcs]";
constexpr const char* kLostEnd = "Connection statistics lost, no host service (%d) [racc]";
constexpr const char* kLostAbort = "Connection statistics lost, no host service (%d) [bcac]";
constexpr const char* kLostTimeOut = "Connection statistics lost, no host service (%d) [bctc]";
constexpr const char* kLostClientBytesRead = "Connection statistics lost, no host service [bcbrc]";
constexpr const char* kLostClientBytesWritten = "Connection statistics lost, no host service [bcbwc]";
constexpr const char* kLostHostBytesRead = "Connection statistics lost, no host service [bhbrc]";
constexpr const char* kLostHostBytesWritten = "Connection statistics lost, no host service [bhbwc]";
constexpr const char* kLostConnectRetry = "Connection statistics lost, no host service [bhcrc]";
constexpr const char* kLostConnectFailure = "Connection statistics lost, no host service [bhfc]";
} // namespace

// No other thread may still be walking or counting here, and entry pointers kept elsewhere dangle
// afterwards.
CHostServiceRefList::~CHostServiceRefList()
{
    CHostServiceRef* entry = First();
    while (entry) {
        // The link lives inside the entry, so it has to be read before the delete.
        CHostServiceRef* next = Next(entry);
        delete entry;
        entry = next;
    }
}

// Does not look for an existing entry: a host service appended twice gets two entries, and Find
// then returns the earlier one, which takes the counts made by host service.
CHostServiceRef* CHostServiceRefList::Append(CHostService* hostService)
{
    CHostServiceRef* entry = new (std::nothrow) CHostServiceRef(hostService);
    if (!entry)
        return nullptr;
    // The release store comes after the entry is fully constructed; a walker that loads the link
    // with acquire therefore sees its host service and zeroed counters. On an empty list this
    // writes m_first, afterwards the m_next of the previous last entry.
    m_last->store(entry, std::memory_order_release);
    // m_last is a plain pointer, which is why two appends must not run at once: both could store
    // into the same link and one entry would be lost from the list.
    m_last = &entry->m_next;
    return entry;
}

// A linear walk by pointer identity. Callers that count often can keep the result, since entries
// stay at their address until the list is destroyed.
CHostServiceRef* CHostServiceRefList::Find(const CHostService* hostService) const
{
    if (!hostService)
        return nullptr;
    for (CHostServiceRef* entry = First(); entry; entry = Next(entry))
        if (entry->GetHostService() == hostService)
            return entry;
    return nullptr;
}

// Returns its argument unchanged, so a caller can test and log in one condition. The variable
// arguments are touched only when the entry is null and a log is set.
CHostServiceRef* CHostServiceRefList::EntryForCount(CHostServiceRef* entry, const char* lostFormat, ...) const
{
    if (!entry && m_log) {
        va_list arguments;
        va_start(arguments, lostFormat);
        m_log->LogV(LOG_DEBUG, lostFormat, arguments);
        va_end(arguments);
    }
    return entry;
}

void CHostServiceRefList::CountConnectionStarted(const CHostService* hostService, ConnectionSide side)
{
    // Find returns a CHostServiceRef pointer, so this resolves to the entry overload and does not
    // recurse. The other overloads that take a host service work the same way.
    CountConnectionStarted(Find(hostService), side);
}

void CHostServiceRefList::CountConnectionEnded(const CHostService* hostService, ConnectionSide side)
{
    CountConnectionEnded(Find(hostService), side);
}

void CHostServiceRefList::CountConnectionAborted(const CHostService* hostService, ConnectionSide side)
{
    CountConnectionAborted(Find(hostService), side);
}

void CHostServiceRefList::CountConnectionTimedOut(const CHostService* hostService, ConnectionSide side)
{
    CountConnectionTimedOut(Find(hostService), side);
}

void CHostServiceRefList::AddClientBytesRead(const CHostService* hostService, uint32_t count)
{
    AddClientBytesRead(Find(hostService), count);
}

void CHostServiceRefList::AddClientBytesWritten(const CHostService* hostService, uint32_t count)
{
    AddClientBytesWritten(Find(hostService), count);
}

void CHostServiceRefList::AddHostBytesRead(const CHostService* hostService, uint32_t count)
{
    AddHostBytesRead(Find(hostService), count);
}

void CHostServiceRefList::AddHostBytesWritten(const CHostService* hostService, uint32_t count)
{
    AddHostBytesWritten(Find(hostService), count);
}

void CHostServiceRefList::CountHostConnectRetry(const CHostService* hostService)
{
    CountHostConnectRetry(Find(hostService));
}

void CHostServiceRefList::CountHostConnectFailure(const CHostService* hostService)
{
    CountHostConnectFailure(Find(hostService));
}

void CHostServiceRefList::CountConnectionStarted(CHostServiceRef* entry, ConnectionSide side)
{
    // The cast makes the enum match the format's %d; a lost count on the host side is logged with
    // (1).
    if (EntryForCount(entry, kLostStart, static_cast<int>(side)))
        entry->CountConnectionStarted(side);
}

void CHostServiceRefList::CountConnectionEnded(CHostServiceRef* entry, ConnectionSide side)
{
    if (EntryForCount(entry, kLostEnd, static_cast<int>(side)))
        entry->CountConnectionEnded(side);
}

void CHostServiceRefList::CountConnectionAborted(CHostServiceRef* entry, ConnectionSide side)
{
    if (EntryForCount(entry, kLostAbort, static_cast<int>(side)))
        entry->CountConnectionAborted(side);
}

void CHostServiceRefList::CountConnectionTimedOut(CHostServiceRef* entry, ConnectionSide side)
{
    if (EntryForCount(entry, kLostTimeOut, static_cast<int>(side)))
        entry->CountConnectionTimedOut(side);
}

void CHostServiceRefList::AddClientBytesRead(CHostServiceRef* entry, uint32_t count)
{
    if (EntryForCount(entry, kLostClientBytesRead))
        entry->AddClientBytesRead(count);
}

void CHostServiceRefList::AddClientBytesWritten(CHostServiceRef* entry, uint32_t count)
{
    if (EntryForCount(entry, kLostClientBytesWritten))
        entry->AddClientBytesWritten(count);
}

void CHostServiceRefList::AddHostBytesRead(CHostServiceRef* entry, uint32_t count)
{
    if (EntryForCount(entry, kLostHostBytesRead))
        entry->AddHostBytesRead(count);
}

void CHostServiceRefList::AddHostBytesWritten(CHostServiceRef* entry, uint32_t count)
{
    if (EntryForCount(entry, kLostHostBytesWritten))
        entry->AddHostBytesWritten(count);
}

void CHostServiceRefList::CountHostConnectRetry(CHostServiceRef* entry)
{
    if (EntryForCount(entry, kLostConnectRetry))
        entry->CountHostConnectRetry();
}

void CHostServiceRefList::CountHostConnectFailure(CHostServiceRef* entry)
{
    if (EntryForCount(entry, kLostConnectFailure))
        entry->CountHostConnectFailure();
}

// Adds to what the record already holds, so the caller decides its starting values.
void CHostServiceRefList::SumStatistics(ConnectionStatistics& sum) const
{
    // Each entry is copied under its own lock, one after the other. The sum is thus no snapshot of
    // one moment across entries, and an entry appended during the walk may be missed.
    for (const CHostServiceRef* entry = First(); entry; entry = Next(entry))
        AddConnectionStatistics(sum, entry->GetStatistics());
}
