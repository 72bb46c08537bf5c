#include "proxy/HostServiceRefList.h"

#include <cstdarg>
#include <new>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {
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

CHostServiceRefList::~CHostServiceRefList()
{
    CHostServiceRef* entry = First();
    while (entry) {
        CHostServiceRef* next = Next(entry);
        delete entry;
        entry = next;
    }
}

CHostServiceRef* CHostServiceRefList::Append(CHostService* hostService)
{
    CHostServiceRef* entry = new (std::nothrow) CHostServiceRef(hostService);
    if (!entry)
        return nullptr;
    m_last->store(entry, std::memory_order_release);
    m_last = &entry->m_next;
    return entry;
}

CHostServiceRef* CHostServiceRefList::Find(const CHostService* hostService) const
{
    if (!hostService)
        return nullptr;
    for (CHostServiceRef* entry = First(); entry; entry = Next(entry))
        if (entry->GetHostService() == hostService)
            return entry;
    return nullptr;
}

CHostServiceRef* CHostServiceRefList::EntryForCount(const CHostService* hostService, const char* lostFormat, ...) const
{
    CHostServiceRef* entry = Find(hostService);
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
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostStart, static_cast<int>(side)))
        entry->CountConnectionStarted(side);
}

void CHostServiceRefList::CountConnectionEnded(const CHostService* hostService, ConnectionSide side)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostEnd, static_cast<int>(side)))
        entry->CountConnectionEnded(side);
}

void CHostServiceRefList::CountConnectionAborted(const CHostService* hostService, ConnectionSide side)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostAbort, static_cast<int>(side)))
        entry->CountConnectionAborted(side);
}

void CHostServiceRefList::CountConnectionTimedOut(const CHostService* hostService, ConnectionSide side)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostTimeOut, static_cast<int>(side)))
        entry->CountConnectionTimedOut(side);
}

void CHostServiceRefList::AddClientBytesRead(const CHostService* hostService, uint32_t count)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostClientBytesRead))
        entry->AddClientBytesRead(count);
}

void CHostServiceRefList::AddClientBytesWritten(const CHostService* hostService, uint32_t count)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostClientBytesWritten))
        entry->AddClientBytesWritten(count);
}

void CHostServiceRefList::AddHostBytesRead(const CHostService* hostService, uint32_t count)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostHostBytesRead))
        entry->AddHostBytesRead(count);
}

void CHostServiceRefList::AddHostBytesWritten(const CHostService* hostService, uint32_t count)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostHostBytesWritten))
        entry->AddHostBytesWritten(count);
}

void CHostServiceRefList::CountHostConnectRetry(const CHostService* hostService)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostConnectRetry))
        entry->CountHostConnectRetry();
}

void CHostServiceRefList::CountHostConnectFailure(const CHostService* hostService)
{
    if (CHostServiceRef* entry = EntryForCount(hostService, kLostConnectFailure))
        entry->CountHostConnectFailure();
}

void CHostServiceRefList::SumStatistics(ConnectionStatistics& sum) const
{
    for (const CHostServiceRef* entry = First(); entry; entry = Next(entry))
        AddConnectionStatistics(sum, entry->GetStatistics());
}
