#pragma once
#include <cstdint>

#include "platform/AutoResetEvent.h"
#include "runtime/SpinLock.h"

// A named wake-up event: one thread waits with a time-out, others signal it.
class CInternalPipe {
public:
    static constexpr int kNameSize = 64;

    CInternalPipe();
    virtual ~CInternalPipe() = default;

    // 1 when the event was signalled within the time, else 0.
    int Wait(int milliseconds) { return m_event.Wait(milliseconds) ? 1 : 0; }
    void Signal() { m_event.Set(); }
    void SetName(const char* name);
    const char* GetName() const { return m_name; }

private:
    char m_name[kNameSize];
    AutoResetEvent m_event;
};

// A bounded ring queue of pointers. Producers never fail: on a full queue they
// count the overflow and retry every 100 ms. Consumers take one or more items
// in order, waiting in slices of the wait time until at least one is there.
// The queue neither owns nor frees its items.
class CInternalPipe2 : public CInternalPipe {
public:
    static constexpr int kInlineSlots = 40;
    static constexpr int kDefaultCapacity = 24576;
    static constexpr int kStandardWaitMs = 4900;

    CInternalPipe2(int capacity, int waitMilliseconds);
    ~CInternalPipe2() override;
    CInternalPipe2(const CInternalPipe2&) = delete;
    CInternalPipe2& operator=(const CInternalPipe2&) = delete;

    int Put(void* item);
    // Takes up to `maximum` items into `output`; returns how many (at least 1).
    int Get(void** output, int maximum);
    void* GetOne();

    int GetCount();
    int GetPeakBacklog();
    int GetQueueFullCount();
    int GetCapacity() const { return m_capacity; }
    void SetName(const char* name);
    const char* GetQueueName() const { return m_queueName; }

private:
    int m_backlog = 0;
    int m_peakBacklog = 0;
    int m_queueFullCount = 0;
    CSpinLock m_lock;
    int m_waitMilliseconds;
    int m_capacity;
    int m_queued = 0;
    int m_writeIndex = 0;
    int m_readIndex = 0;
    void** m_slots;
    void* m_inlineSlots[kInlineSlots];
    char m_queueName[kNameSize];
};
