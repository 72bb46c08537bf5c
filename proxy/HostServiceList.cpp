/*
 * Keeps the owned host services in a linked list, with hash indexes by label and by configured
 * address beside it. Append fills list and indexes together, and the positions it hands out let
 * FindByAddress weigh an indexed hit against one found by scanning the resolving host services.
 * The indexes hold plain pointers, so DeleteAll empties them before it deletes anything.
 */
#include "proxy/HostServiceList.h"

#include <string>

#include "proxy/HostService.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

// Addresses compare ignoring case, as CHostService::Matches compares them.
std::string AddressKey(const char* address, int port)
{
    // The port holds no space, so the first space ends it; port 23 with Host.A gives "23 host.a".
    std::string key = std::to_string(port);
    key += ' ';
    for (const char* c = address; *c; ++c)
        key += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    return key;
}

}  // namespace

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
    // emplace leaves an existing entry alone, so among duplicate labels the first one listed stays
    // the answer.
    m_byLabel.emplace(hostService->GetLabel(), hostService);
    const Listed listed{m_appended++, hostService};
    m_byAddress.emplace(AddressKey(hostService->GetAddress(), hostService->GetPort()), listed);
    if (hostService->GetIpResolve())
        m_resolving.push_back(listed);
}

CHostService* CHostServiceList::FindByLabel(const char* label) const
{
    auto found = m_byLabel.find(label);
    return found == m_byLabel.end() ? nullptr : found->second;
}

CHostService* CHostServiceList::FindByAddress(const char* address, int port) const
{
    if (!address)
        return nullptr;
    const Listed* found = nullptr;
    auto configured = m_byAddress.find(AddressKey(address, port));
    if (configured != m_byAddress.end())
        found = &configured->second;
    // A host service listed earlier may answer to the address it resolved to.
    for (const Listed& resolving : m_resolving) {
        // With the indexed hit at position 5, a resolving host service at 2 is tested, while one
        // at 7 ends the scan, as it is listed later.
        if (found && resolving.position >= found->position)
            break;
        if (resolving.hostService->Matches(address, port)) {
            found = &resolving;
            break;
        }
    }
    return found ? found->hostService : nullptr;
}

void CHostServiceList::ForEach(const std::function<void(CHostService&)>& visit) const
{
    // The next link is read after the visit, so the visitor must not delete the entry.
    for (CHostService* entry = m_first; entry; entry = entry->m_next)
        visit(*entry);
}

void CHostServiceList::DeleteAll(IApplicationLog* log)
{
    m_byLabel.clear();
    m_byAddress.clear();
    m_resolving.clear();
    while (CHostService* entry = m_first) {
        m_first = entry->m_next;
        // Points the tail back at m_first so that Append works on the emptied list.
        if (!m_first)
            m_last = &m_first;
        if (log)
            log->Log(LOG_DEBUG, "Shutting down host service %s", entry->GetLabel());
        delete entry;
    }
}
