#pragma once
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class CHostService;
class IApplicationLog;

// The application's host services in creation order; the list owns them and
// deletes them in list order. It has no lock of its own: the application
// guards it with its host-list lock.
class CHostServiceList {
public:
    CHostServiceList() = default;
    // Deletes what is still listed, without a word.
    ~CHostServiceList();
    CHostServiceList(const CHostServiceList&) = delete;
    CHostServiceList& operator=(const CHostServiceList&) = delete;

    void Append(CHostService* hostService);
    CHostService* First() const { return m_first; }
    bool IsEmpty() const { return m_first == nullptr; }
    // The first host service with exactly this label, or null; found
    // through an index, as every proxy service looks up each of its labels
    // at start.
    CHostService* FindByLabel(const char* label) const;
    // The first host service that answers to the address and port, or null:
    // its configured address (found through an index, as every session of an
    // unrestricted proxy service asks) or the address its name resolved to.
    CHostService* FindByAddress(const char* address, int port) const;
    void ForEach(const std::function<void(CHostService&)>& visit) const;
    // Unlinks and deletes every host service in list order, logging
    // "Shutting down host service %s" for each at DEBUG.
    void DeleteAll(IApplicationLog* log);

private:
    CHostService* m_first = nullptr;
    CHostService** m_last = &m_first;
    // A host service and its place in the list.
    struct Listed {
        size_t position;
        CHostService* hostService;
    };

    // Label to the first host service listed under it.
    std::unordered_map<std::string, CHostService*> m_byLabel;
    // Port and configured address (case folded) to the first host service
    // listed under them.
    std::unordered_map<std::string, Listed> m_byAddress;
    // The host services that resolve a name, in list order: only they can
    // gain a resolved address, and they may gain it at any time.
    std::vector<Listed> m_resolving;
    size_t m_appended = 0;
};
