/*
 * Keeps the number of connections within a total and a per-address cap, and picks the waiting ones
 * that give way to a new one. MakeRoom only drops its victims from the table and reports their
 * ids; the caller must end those connections itself and then call Add for the new one. m_entries
 * and m_perAddress describe the same connections, so Add and Remove change both. An id must not be
 * 0, which stands for none.
 */
#include "web/WebConnectionTable.h"

#include <tuple>

CWebConnectionTable::CWebConnectionTable(int maxConnections, int maxPerAddress)
    : m_maxConnections(maxConnections > 0 ? maxConnections : kDefaultMaxConnections),
      m_maxPerAddress(maxPerAddress > 0 ? maxPerAddress : kDefaultMaxPerAddress)
{
}

int CWebConnectionTable::CountOf(uint32_t address) const
{
    auto found = m_perAddress.find(address);
    return found == m_perAddress.end() ? 0 : found->second;
}

bool CWebConnectionTable::MakeRoom(uint32_t address, std::vector<uint64_t>& victims,
                                   const InputArrived& inputArrived)
{
    // Without enough waiting connections there is no room to make: nothing is
    // closed. Connections whose input has arrived are spared below, so room
    // may still fall short after some were closed; the caller closes those.
    int closeForAddress = CountOf(address) + 1 - m_maxPerAddress;
    int closeForTotal = Count() + 1 - m_maxConnections;
    int waitingOfAddress = 0;
    int waiting = 0;
    for (const auto& [id, entry] : m_entries) {
        if (!entry.waiting)
            continue;
        ++waiting;
        if (entry.address == address)
            ++waitingOfAddress;
    }
    // Either number is zero or negative while its cap has space. With a cap of 64 and 64
    // connections held, 64 + 1 - 64 = 1 must go, so one waiting connection is enough.
    if (closeForAddress > waitingOfAddress || closeForTotal > waiting)
        return false;
    std::unordered_set<uint64_t> spared;
    // The address cap comes first because each connection closed here also lowers Count(), which
    // may leave the second loop nothing to do.
    for (uint64_t id; CountOf(address) + 1 > m_maxPerAddress &&
                      (id = NextVictim(address, false, inputArrived, spared)) != 0;)
        Evict(id, victims);
    for (uint64_t id; Count() + 1 > m_maxConnections && (id = NextVictim(address, true, inputArrived, spared)) != 0;)
        Evict(id, victims);
    return CountOf(address) + 1 <= m_maxPerAddress && Count() + 1 <= m_maxConnections;
}

uint64_t CWebConnectionTable::NextVictim(uint32_t address, bool anyAddress, const InputArrived& inputArrived,
                                         std::unordered_set<uint64_t>& spared) const
{
    // Ends because each pass adds an id to spared, which OldestWaiting then skips.
    for (;;) {
        uint64_t id = OldestWaiting(address, anyAddress, spared);
        if (id == 0 || !inputArrived || !inputArrived(id))
            return id;
        spared.insert(id);
    }
}

uint64_t CWebConnectionTable::OldestWaiting(uint32_t address, bool anyAddress,
                                            const std::unordered_set<uint64_t>& spared) const
{
    uint64_t oldest = 0;
    // Tuples compare false before true: an unanswered connection waiting since second 10 goes
    // before an answered one waiting since second 2.
    const Entry* chosen = nullptr;
    for (const auto& [id, entry] : m_entries) {
        if (!entry.waiting || (!anyAddress && entry.address != address) || spared.count(id))
            continue;
        // Ties go to the older connection (the smaller number).
        if (!chosen || std::tie(entry.answered, entry.since, id) < std::tie(chosen->answered, chosen->since, oldest)) {
            oldest = id;
            chosen = &entry;
        }
    }
    return oldest;
}

void CWebConnectionTable::Evict(uint64_t id, std::vector<uint64_t>& victims)
{
    victims.push_back(id);
    Remove(id);
}

void CWebConnectionTable::Add(uint64_t id, uint32_t address, Clock::time_point since)
{
    // The id must be new: a repeated one would replace the entry yet count its address twice.
    m_entries[id] = Entry{address, true, false, since};
    ++m_perAddress[address];
}

void CWebConnectionTable::Remove(uint64_t id)
{
    auto found = m_entries.find(id);
    if (found == m_entries.end())
        return;
    // The address is read from the entry, so the count goes down before the entry is erased. A
    // count of zero is dropped, so the map holds only addresses with connections.
    auto count = m_perAddress.find(found->second.address);
    if (count != m_perAddress.end() && --count->second <= 0)
        m_perAddress.erase(count);
    m_entries.erase(found);
}

void CWebConnectionTable::SetWaiting(uint64_t id, Clock::time_point since)
{
    auto found = m_entries.find(id);
    if (found != m_entries.end()) {
        found->second.waiting = true;
        found->second.since = since;
    }
}

void CWebConnectionTable::SetServed(uint64_t id)
{
    auto found = m_entries.find(id);
    if (found != m_entries.end())
        found->second.waiting = false;
}

void CWebConnectionTable::SetServedRequest(uint64_t id)
{
    auto found = m_entries.find(id);
    if (found != m_entries.end()) {
        found->second.waiting = false;
        found->second.answered = true;
    }
}
