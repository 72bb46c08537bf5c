#pragma once
#include <cstdint>

#include "proxy/ProxyIdAllocator.h"
#include "runtime/ApplicationLog.h"

class CCapturing;
class CHostService;
class CInetAddress;
class CPropertyStore;
class CTaskScheduler;
class CThreadPool;
class CXlateTable;

// What the proxy engine needs of the program that runs it: the log, the
// clock and stop flags, the live configuration, the workers, the host
// services, the translation tables, the capture and the saved SSH host keys.
// The application object implements it; the engine includes nothing above
// its own folder.
class IProxyHost : public IApplicationLog {
public:
    // Wall-clock seconds of sessions and sweeps.
    virtual int64_t Now() const = 0;
    // The program was told to stop: waits that serve a connection end.
    virtual bool IsStopRequested() const = 0;
    // The services are being taken down.
    virtual bool IsShuttingDown() const = 0;

    virtual CPropertyStore* GetProperties() const = 0;
    // The prefix of the rows that the status pages show for this run.
    virtual const char* GetInstanceTag() const = 0;
    // 32 lower-case hex digits from the cryptographic random generator into
    // output (at least 33 characters); 0 when no random bytes could be had.
    virtual int GenerateRandomId(char* output) = 0;
    virtual CTaskScheduler* GetTaskScheduler() const = 0;
    virtual CThreadPool* GetProcessPool() const = 0;
    // Session numbers and link IDs, shared by every proxy service of the run.
    virtual CProxyIdAllocator& GetIdAllocator() = 0;

    virtual const CXlateTable* FindXlateTable(const char* name, bool ebcdic) const = 0;

    // Host services: the label compares exactly, the address as
    // CHostService::Matches does.
    virtual CHostService* FindHostService(const char* label) const = 0;
    virtual CHostService* FindHostServiceByAddress(const char* host, int port) const = 0;
    // The temporary host service "#host:port", made when none exists;
    // *created (when given) tells whether this call made it. Null on failure.
    virtual CHostService* AddTemporaryHostService(const char* host, int port, int resolve,
                                                  bool* created = nullptr) = 0;

    // 1 when the bytes of a connection with this client (or peer) address are captured.
    virtual int IsCaptureAddress(const CInetAddress& address) const = 0;
    // The capture thread, or null.
    virtual CCapturing* GetCapturing() const = 0;

    // The saved SSH host keys: their lock, and the file written afresh from
    // every host service's fingerprints (lockHeld: the caller holds the lock).
    virtual void LockSshKeys() = 0;
    virtual void UnlockSshKeys() = 0;
    virtual int SaveSshKeys(bool lockHeld) = 0;

protected:
    ~IProxyHost() = default;
};
