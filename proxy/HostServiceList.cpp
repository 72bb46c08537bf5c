#include "proxy/HostServiceList.h"


#include "proxy/HostService.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

CHostServiceList::~CHostServiceList()
{
    DeleteAll(nullptr);
}

void CHostServiceList::Append(CHostService* hostService)
{
    hostService->m_next = nullptr;
    hostService->m_previousNext = m_last;
    *m_last = hostService;
    m_last = &hostService->m_next;
    m_byLabel.emplace(hostService->GetLabel(), hostService);
}

CHostService* CHostServiceList::FindByLabel(const char* label) const
{
    auto found = m_byLabel.find(label);
    return found == m_byLabel.end() ? nullptr : found->second;
}

CHostService* CHostServiceList::FindByAddress(const char* address, int port) const
{
    for (CHostService* entry = m_first; entry; entry = entry->m_next)
        if (entry->Matches(address, port))
            return entry;
    return nullptr;
}

void CHostServiceList::ForEach(const std::function<void(CHostService&)>& visit) const
{
    for (CHostService* entry = m_first; entry; entry = entry->m_next)
        visit(*entry);
}

void CHostServiceList::DeleteAll(IApplicationLog* log)
{
    m_byLabel.clear();
    while (CHostService* entry = m_first) {
        m_first = entry->m_next;
        if (!m_first)
            m_last = &m_first;
        if (log)
            log->Log(LOG_DEBUG, "Shutting down host service %s", entry->GetLabel());
        delete entry;
    }
}
