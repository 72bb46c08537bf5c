/*
 * Finds links by ID through chained hash buckets. Insert and Remove change the chains under the
 * spin lock; Find and WithLink search them through FindLocked. The table owns its entries but not
 * the links, which it never deletes.
 */
#include "proxy/LinkTable.h"

#include <new>

CLinkTable::~CLinkTable()
{
    for (LinkEntry*& head : m_buckets) {
        while (LinkEntry* entry = head) {
            head = entry->next;
            delete entry;
        }
    }
}

bool CLinkTable::Insert(CSessionLink* link, uint32_t id)
{
    // Allocated before locking, to keep the time under the spin lock short.
    auto* entry = new (std::nothrow) LinkEntry{link, id, nullptr, nullptr};
    if (!entry)
        return false;
    CSpinGuard guard(m_lock);
    LinkEntry*& head = m_buckets[BucketOf(id)];
    entry->next = head;
    // Holds the address of the pointer leading here, the bucket head or a neighbour's next, so
    // Remove treats a first entry like the others.
    entry->previousNext = &head;
    if (head)
        head->previousNext = &entry->next;
    head = entry;
    ++m_count;
    return true;
}

bool CLinkTable::Remove(CSessionLink* link, uint32_t id)
{
    LinkEntry* found = nullptr;
    {
        CSpinGuard guard(m_lock);
        for (LinkEntry* entry = m_buckets[BucketOf(id)]; entry; entry = entry->next) {
            if (entry->id == id && entry->link == link) {
                found = entry;
                break;
            }
        }
        if (!found)
            return false;
        *found->previousNext = found->next;
        if (found->next)
            found->next->previousNext = found->previousNext;
        --m_count;
    }
    delete found;
    return true;
}

CSessionLink* CLinkTable::Find(uintptr_t key)
{
    CSpinGuard guard(m_lock);
    return FindLocked(key);
}

// The caller must hold the lock. IDs 5 and 9606 share bucket 5, so the full key is compared.
CSessionLink* CLinkTable::FindLocked(uintptr_t key) const
{
    for (LinkEntry* entry = m_buckets[BucketOf(key)]; entry; entry = entry->next)
        if (entry->id == key)
            return entry->link;
    return nullptr;
}

int CLinkTable::Count()
{
    CSpinGuard guard(m_lock);
    return m_count;
}
