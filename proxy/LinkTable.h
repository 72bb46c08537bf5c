#pragma once
#include <cstdint>

#include "runtime/SpinLock.h"

class CSessionLink;

// The event monitor's table of the links it reports completions for, hashed
// by link ID (the completion key) into 9601 buckets; a bucket is searched
// from its head, where new entries go, so the most recent link of a bucket is
// found first. One spin lock guards every bucket; it is held only for the
// table operation and for the short completion work done through WithLink.
class CLinkTable {
public:
    static constexpr uint32_t kBucketCount = 9601;

    CLinkTable() = default;
    ~CLinkTable();
    CLinkTable(const CLinkTable&) = delete;
    CLinkTable& operator=(const CLinkTable&) = delete;

    // Enters the link under its ID at the head of its bucket; false when the
    // entry cannot be allocated.
    bool Insert(CSessionLink* link, uint32_t id);
    // Removes the first entry of the ID's bucket that holds this link under
    // this ID; false when there is none.
    bool Remove(CSessionLink* link, uint32_t id);
    // The link of the first entry with the key, or null. The link may be
    // deleted as soon as the lock is released; use WithLink to act on it.
    CSessionLink* Find(uintptr_t key);
    // Runs action(link) under the table lock for the first link with the
    // key, so that the link cannot be unregistered (and deleted) meanwhile;
    // false, without calling it, when there is none. The action must not
    // call back into the table.
    template <class Action>
    bool WithLink(uintptr_t key, Action&& action)
    {
        CSpinGuard guard(m_lock);
        CSessionLink* link = FindLocked(key);
        if (!link)
            return false;
        action(link);
        return true;
    }
    int Count();

private:
    struct LinkEntry {
        CSessionLink* link;
        uint32_t id;
        LinkEntry* next;
        LinkEntry** previousNext;
    };

    static uint32_t BucketOf(uintptr_t key) { return static_cast<uint32_t>(key % kBucketCount); }
    CSessionLink* FindLocked(uintptr_t key) const;

    CSpinLock m_lock;
    LinkEntry* m_buckets[kBucketCount] = {};
    int m_count = 0;
};
