#pragma once
#include <algorithm>
#include <memory>
#include <new>

#include "platform/Sleep.h"
#include "runtime/SpinLock.h"

// The counts a pool's owner reports when it stops.
struct RecordPoolStatistics {
    // Records made at the start (0 when that group could not be made).
    int initial = 0;
    // Records made so far.
    int total = 0;
    // Groups made after the start because the free list was empty.
    int expansions = 0;
};

// A free list of pre-made records shared by producer threads. T needs a
// `T* next` field and a Reset() that frees what the record holds and empties
// it. Records are made in groups and live as long as the pool; the pool's
// destructor resets every record, taken or free, and frees every group.
template <typename T>
class CRecordPool {
public:
    static constexpr int kMaxGrowth = 50;
    static constexpr int kRetryMilliseconds = 10;

    // Makes the first group; without memory the pool starts empty and grows
    // one record at a time.
    explicit CRecordPool(int initial)
    {
        if (AddGroup(initial))
            m_statistics.initial = initial;
    }

    ~CRecordPool()
    {
        while (m_groups) {
            Group* group = m_groups;
            m_groups = group->next;
            // Records still taken when their owner ends may hold heap copies.
            for (int i = 0; i < group->count; ++i)
                group->records[i].Reset();
            delete group;
        }
    }

    CRecordPool(const CRecordPool&) = delete;
    CRecordPool& operator=(const CRecordPool&) = delete;

    // A free record, making a group of min(initial / 2, kMaxGrowth) records
    // (at least one) when none is free. Without memory it retries every
    // kRetryMilliseconds until a record is returned or memory is found, so
    // producers are slowed down rather than refused.
    T* Take()
    {
        for (;;) {
            if (T* record = TryTake()) {
                record->next = nullptr;
                return record;
            }
            SleepMilliseconds(kRetryMilliseconds);
        }
    }

    // Resets the record and puts it back on the free list.
    void Return(T* record)
    {
        record->Reset();
        CSpinGuard guard(m_lock);
        record->next = m_free;
        m_free = record;
    }

    RecordPoolStatistics GetStatistics() const
    {
        CSpinGuard guard(m_lock);
        return m_statistics;
    }

private:
    struct Group {
        Group* next = nullptr;
        int count = 0;
        std::unique_ptr<T[]> records;
    };

    T* TryTake()
    {
        CSpinGuard guard(m_lock);
        if (!m_free && AddGroup(std::min(m_statistics.initial / 2, kMaxGrowth)))
            ++m_statistics.expansions;
        T* record = m_free;
        if (record)
            m_free = record->next;
        return record;
    }

    // Called with the lock held, or before the pool is shared.
    bool AddGroup(int count)
    {
        count = std::max(count, 1);
        Group* group = new (std::nothrow) Group;
        if (!group)
            return false;
        group->records.reset(new (std::nothrow) T[static_cast<size_t>(count)]);
        if (!group->records) {
            delete group;
            return false;
        }
        group->count = count;
        group->next = m_groups;
        m_groups = group;
        for (int i = 0; i < count; ++i) {
            group->records[i].next = m_free;
            m_free = &group->records[i];
        }
        m_statistics.total += count;
        return true;
    }

    mutable CSpinLock m_lock;
    T* m_free = nullptr;
    Group* m_groups = nullptr;
    RecordPoolStatistics m_statistics;
};
