#pragma once
#include <atomic>
#include <cstdint>

// Base class of every long-lived thread object. A started object is entered in
// the process-wide thread registry while its body runs; joining waits until its
// serial number has left the registry, so no thread handle is ever kept.
class CThread {
public:
    static constexpr int kMaxThreads = 4096;
    static constexpr int kNameSize = 100;

    CThread();
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // The thread body.
    virtual void Run() = 0;
    // Asks the thread to end and returns at once.
    virtual void Stop() = 0;
    // Ends the calling thread with the exit code.
    [[noreturn]] virtual void Exit(int exitCode);

    // Registers the object and creates its system thread; 1 on success, 0 when
    // the thread could not be created or the registry is full.
    int Start(const char* name);
    void SetAutoDelete() { m_autoDelete.store(true, std::memory_order_release); }
    // Stop, then wait until the body has returned. No time-out.
    void StopAndJoin();
    // 1 while the object's serial number is registered (or the object is clobbered).
    int isAlive() const;

    const char* GetName() const { return m_name; }
    int32_t GetSerial() const { return m_serial; }

    // Stops and joins every thread still registered, oldest first, one second apart.
    static void CleanupAll();
    // Number of threads registered now.
    static int RegisteredCount();
    // The thread object whose body runs in the calling thread, or null.
    static CThread* Current();

private:
    static void* ThreadEntry(void* argument);
    bool MarkerIntact() const;

    char m_marker[4];
    std::atomic<bool> m_autoDelete{false};
    int32_t m_serial;
    char m_name[kNameSize];
};

// Registry operations; each takes the registry lock.
bool ThreadRegistryAdd(CThread* thread);
void ThreadRegistryRemove(CThread* thread);
bool ThreadRegistryContains(int32_t serial);
