/*
 * Runs thread objects and tracks them in a fixed table shared by the process. Start registers the
 * object and creates the system thread; ThreadEntry runs the body and unregisters the object on
 * the way out. Joining polls the registry for the serial number, which stays valid to ask about
 * after the object is gone. One spin lock guards the table, both queues and the serial counter.
 */
#include "runtime/Thread.h"

#include <cstdio>
#include <cstring>

#include "platform/FaultSignals.h"
#include "platform/Sleep.h"
#include "platform/SystemThread.h"
#include "runtime/SpinLock.h"

namespace {

// The back field holds the address of the pointer that leads here, so unlinking needs no special
// case for the first entry. The serial is a copy, which lets searches run without touching the
// thread object.
struct ThreadRegEntry {
    ThreadRegEntry* next;
    ThreadRegEntry** back;
    CThread* thread;
    int32_t serial;
};

// An intrusive tail queue: the head and the address of the last entry's next field.
struct EntryQueue {
    ThreadRegEntry* first = nullptr;
    ThreadRegEntry** last = &first;

    void Append(ThreadRegEntry* entry)
    {
        entry->next = nullptr;
        entry->back = last;
        *last = entry;
        last = &entry->next;
    }
    void Unlink(ThreadRegEntry* entry)
    {
        if (entry->next)
            entry->next->back = entry->back;
        else
            last = entry->back;
        *entry->back = entry->next;
    }
};

// An empty queue points into itself through its last field, so the registry must stay where it was
// constructed.
struct ThreadRegistry {
    ThreadRegEntry table[CThread::kMaxThreads];
    EntryQueue live;
    EntryQueue free;
    CSpinLock lock;
    bool seeded = false;
    int32_t nextSerial = 1;
    int count = 0;
};

ThreadRegistry& Registry()
{
    static ThreadRegistry registry;
    return registry;
}

thread_local CThread* t_currentThread = nullptr;

const char kMarker[4] = {'T', 'H', 'R', '\0'};

// Unregisters the thread when its entry routine is left, also through Exit.
struct RegistrationGuard {
    CThread* thread;
    ~RegistrationGuard()
    {
        // Cleared before unregistering, because a joiner may free the object as soon as its serial
        // disappears.
        t_currentThread = nullptr;
        ThreadRegistryRemove(thread);
    }
};

// A fault inside a thread object's body: its name and the fault go to the
// crash report, whose verdict (continue the search) lets the fault end the process.
int ThreadEntryExceptionFilter(const char* threadName, const FaultRecord& record)
{
    return ReportFault(threadName, record);
}

}  // namespace

bool ThreadRegistryAdd(CThread* thread)
{
    ThreadRegistry& registry = Registry();
    CSpinGuard guard(registry.lock);
    // The first registration puts all table entries on the free queue; after that, entries only
    // move between the two queues.
    if (!registry.seeded) {
        for (auto& entry : registry.table)
            registry.free.Append(&entry);
        registry.seeded = true;
    }
    ThreadRegEntry* entry = registry.free.first;
    if (!entry)
        return false;
    registry.free.Unlink(entry);
    entry->thread = thread;
    entry->serial = thread->GetSerial();
    registry.live.Append(entry);
    ++registry.count;
    return true;
}

// Removing an object that is not registered does nothing.
void ThreadRegistryRemove(CThread* thread)
{
    ThreadRegistry& registry = Registry();
    CSpinGuard guard(registry.lock);
    int32_t serial = thread->GetSerial();
    for (ThreadRegEntry* entry = registry.live.first; entry; entry = entry->next) {
        if (entry->serial == serial) {
            registry.live.Unlink(entry);
            entry->thread = nullptr;
            registry.free.Append(entry);
            --registry.count;
            return;
        }
    }
}

bool ThreadRegistryContains(int32_t serial)
{
    ThreadRegistry& registry = Registry();
    CSpinGuard guard(registry.lock);
    for (ThreadRegEntry* entry = registry.live.first; entry; entry = entry->next)
        if (entry->serial == serial)
            return true;
    return false;
}

CThread::CThread()
{
    memcpy(m_marker, kMarker, sizeof m_marker);
    m_name[0] = '\0';
    ThreadRegistry& registry = Registry();
    CSpinGuard guard(registry.lock);
    // Numbers start at 1 and identify an object better than its address, which a later object may
    // reuse.
    m_serial = registry.nextSerial++;
}

CThread::~CThread()
{
    if (isAlive())
        ThreadRegistryRemove(this);
    memset(m_marker, 0, sizeof m_marker);
}

bool CThread::MarkerIntact() const
{
    return memcmp(m_marker, kMarker, sizeof m_marker) == 0;
}

void CThread::Exit(int exitCode)
{
    ExitSystemThread(exitCode);
}

int CThread::Start(const char* name)
{
    snprintf(m_name, sizeof m_name, "%s", name ? name : "");
    // Registering before the system thread exists means a join that follows
    // Start can never overtake the registration.
    if (!ThreadRegistryAdd(this))
        return 0;
    if (!StartSystemThread(&CThread::ThreadEntry, this)) {
        // Without a running body nothing else would take the entry out, and a join would wait
        // forever.
        ThreadRegistryRemove(this);
        return 0;
    }
    return 1;
}

void* CThread::ThreadEntry(void* argument)
{
    CThread* thread = static_cast<CThread*>(argument);
    // Read before the body runs, since the object may already be freed by a joiner afterwards.
    // Setting auto-delete later than this has no effect on the run.
    bool autoDelete = thread->m_autoDelete.load(std::memory_order_acquire);
    {
        // Declared before the fault scope so that it is destroyed after it: the object stays
        // registered until that scope has ended.
        RegistrationGuard registration{thread};
        FaultSignalScope faultScope(thread->m_name, &ThreadEntryExceptionFilter);
        t_currentThread = thread;
        thread->Run();
    }
    // The object has left the registry by now, so its destructor finds nothing to remove.
    if (autoDelete)
        delete thread;
    return nullptr;
}

void CThread::StopAndJoin()
{
    if (!MarkerIntact())
        printf("Thread library: Thread object is clobbered 0x%p - %d\n", static_cast<void*>(this), m_serial);
    // Copied first because an auto-deleting thread may free the object once Stop has been called.
    // A thread must not join itself: its serial stays registered until its own body ends.
    int32_t serial = m_serial;
    Stop();
    while (ThreadRegistryContains(serial))
        SleepMilliseconds(100);
}

int CThread::isAlive() const
{
    if (!MarkerIntact()) {
        printf("Thread library::isAlive(): Thread object is clobbered 0x%p - %d\n",
               static_cast<const void*>(this), m_serial);
        return 1;
    }
    return ThreadRegistryContains(m_serial) ? 1 : 0;
}

void CThread::CleanupAll()
{
    ThreadRegistry& registry = Registry();
    for (;;) {
        int32_t serial;
        {
            // Stop runs with the registry lock held, so an override must not wait for another
            // thread to unregister, which needs the same lock.
            CSpinGuard guard(registry.lock);
            ThreadRegEntry* entry = registry.live.first;
            if (!entry)
                return;
            serial = entry->serial;
            printf("Thread library: Cleaning up thread: %s\n", entry->thread->GetName());
            fflush(stdout);
            // Asked under the lock: the object cannot leave the registry (and so
            // cannot be freed by its own thread) while we call it.
            entry->thread->Stop();
        }
        // Waits with the lock released so that the thread can remove itself.
        while (ThreadRegistryContains(serial))
            SleepMilliseconds(100);
        SleepMilliseconds(1000);
    }
}

int CThread::RegisteredCount()
{
    ThreadRegistry& registry = Registry();
    CSpinGuard guard(registry.lock);
    return registry.count;
}

// Null in threads not created through Start, such as the main thread.
CThread* CThread::Current()
{
    return t_currentThread;
}
