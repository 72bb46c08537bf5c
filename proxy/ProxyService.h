#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "config/ServiceSettings.h"
#include "proxy/HostServiceRefList.h"
#include "proxy/ProxySessionJob.h"
#include "runtime/ConnectionStatistics.h"
#include "runtime/SpinLock.h"
#include "runtime/Task.h"
#include "runtime/TaskAdapter.h"

class CEventMonitor;
class CHostService;
class CProxySession;
class CProxySessionTable;
class CSessionLink;
class CTcpServices;
class CThreadPool;
class IProxyHost;
struct ProxyStatusRow;
struct SessionStatusRow;

// One configured listening endpoint of the proxy ("Proxy.<index>." keys). It
// owns its listener thread, its completion-port thread, its session table and
// the list of host services its clients may choose (with their connection
// counters), and runs two periodic tasks: the session sweeper and the removal
// of ended sessions. Every step of its sessions runs as a job on the
// application's process pool, queued through QueueSessionRequest.
class CProxyService {
public:
    static constexpr int kLabelSize = 128;
    static constexpr int kAddressSize = 64;
    static constexpr int kPasswordDigestSize = 20;
    static constexpr int kSweepIntervalSeconds = 30;
    // Test-only environment variable that shortens the sweeper's period
    // (ProxyService.cpp); never set in production.
    static constexpr char kTestSweepVariable[] = "QUILLARCH_TEST_SWEEP_SECONDS";
    static constexpr int kRemovalIntervalSeconds = 15;
    // A client whose socket takes nothing for this long while output waits
    // for it is treated as gone ("Proxy.%d.writetimeout" changes it; 0 never).
    static constexpr int kDefaultWriteTimeoutSeconds = ProxyServiceSettings::kDefaultWriteTimeoutSeconds;
    // A connection must have sent its whole host-selection request (TLS
    // handshake included) this long after it was accepted.
    static constexpr int kRequestTimeLimitSeconds = 30;
    // Test-only environment variable that shortens the request time limit.
    static constexpr char kTestRequestVariable[] = "QUILLARCH_TEST_REQUEST_SECONDS";

    CProxyService(IProxyHost* application, int index);
    virtual ~CProxyService();
    CProxyService(const CProxyService&) = delete;
    CProxyService& operator=(const CProxyService&) = delete;

    // False when a part could not be made; such a service is never started.
    bool IsUsable() const;
    // Starts both threads and schedules both tasks; 1.
    int Start();
    // Stops the listener (and joins it), ends every session, stops the
    // event monitor and deletes the ended sessions. Runs once.
    void Stop();
    // Tells the listener to stop without waiting for it; the listener
    // notices within a second. The application tells every proxy service
    // first, so that their listeners end together instead of one after
    // the other in Stop.
    void StopAccepting();

    void QueueSessionRequest(CProxySession* session, int type, int state);
    int OnSessionJob(CProxySessionJob* job);
    void DelaySessionDestruction(CProxySession* session);

    void SetSuspended(int flag);
    int IsSuspended() const { return m_suspended.load(std::memory_order_acquire); }

    // The host service for an HSP "host" value ("address:port"), or null.
    CHostService* SelectHostService(const char* text);

    void AddSession(CProxySession* session);
    int HasSession(CProxySession* session);
    // Takes a use of the session when it is still in the table under this
    // number; the caller releases it.
    bool UseSession(CProxySession* session, uint32_t number);
    // The other session whose ID the session requested, with a use taken.
    CProxySession* FindSessionById(CProxySession* session);
    // Sessions from the session's client address, each with a use taken.
    int FindSessionsByClientAddress(CProxySession* session, CProxySession** sessions, int capacity);
    // 1 when a session with the number was found (and aborted).
    int DestroySession(uint32_t number);

    void RegisterLink(CSessionLink* link);
    void UnregisterLink(CSessionLink* link);

    // Logs every session; returns their number.
    int DumpProgramState();
    // Appends one status row per host service it serves, then one per session.
    void AddHostServiceRows(std::vector<ProxyStatusRow>& rows);
    void AddSessionRows(std::vector<SessionStatusRow>& rows);

    int GetTimeout() const { return m_timeout; }
    int GetWriteTimeout() const { return m_writeTimeout; }
    // The cap of a client socket's send buffer in bytes ("Proxy.%d.sendbuffer"); 0 none.
    int GetSendBufferSize() const { return m_sendBuffer; }
    int GetRequestTimeLimit() const;
    int GetIndex() const { return m_index; }
    const char* GetLabel() const { return m_label; }
    const char* GetAddress() const { return m_address; }
    int GetPort() const { return m_port; }
    int IsEncryptionEnabled() const { return m_encryption; }
    const unsigned char* GetPassword() const { return m_password; }
    int IsHostSelection() const { return m_hostSelection; }
    int IsTls() const { return m_ssl; }
    int IsTestMode() const { return m_testMode; }
    int IsUnrestricted() const { return m_unrestricted; }
    IProxyHost* GetApplication() const { return m_application; }
    CEventMonitor* GetEventMonitor() const { return m_eventMonitor.get(); }
    CTcpServices* GetListener() const { return m_listener.get(); }
    CProxySessionTable* GetSessionTable() const { return m_sessionTable.get(); }
    const CHostServiceRefList& GetHostServices() const { return m_hostServices; }

    // The counters of the host services: a session counts on the entry it
    // took from this list when it bound its host service (null when it has
    // none or it is not listed: the count is logged as lost).
    CHostServiceRefList& GetHostServiceCounts() { return m_hostServices; }
    void SumStatistics(ConnectionStatistics& sum) const;

    void LockHostServices() { m_hostListLock.Lock(); }
    void UnlockHostServices() { m_hostListLock.Unlock(); }

    int OnSweepTask(CTask* task);
    int OnRemovalTask(CTask* task);

private:
    // Takes the settings it keeps; the record is handed on to AddConfiguredHostServices.
    ProxyServiceSettings ReadSettings();
    void AddConfiguredHostServices(const ProxyServiceSettings& settings);
    void ScheduleTask(CTaskAdapter<CProxyService, CTask>& adapter, const char* format, int interval);
    // The first listed host service that answers to the address and port, or null.
    CHostService* FindListedHostService(const char* address, int port) const;
    // The application's host service for the address and port, made when
    // there is none; null when it cannot be made.
    CHostService* FindOrCreateTemporaryHostService(const char* address, int port, int isName);
    // Lists the host service unless an entry for the address and port came
    // first; the listed one.
    CHostService* AddHostServiceEntry(CHostService* hostService, const char* address, int port);

    CPoolAdapter<CProxyService, CProxySessionJob> m_poolAdapter;
    std::unique_ptr<CEventMonitor> m_eventMonitor;
    std::atomic<int> m_stopping{0};
    CTaskAdapter<CProxyService, CTask> m_sweeperAdapter;
    CTaskAdapter<CProxyService, CTask> m_removalAdapter;
    std::unique_ptr<CProxySessionTable> m_sessionTable;
    IProxyHost* m_application;
    CThreadPool* m_processPool;
    std::unique_ptr<CTcpServices> m_listener;
    std::atomic<int> m_suspended{0};
    int m_index;
    char m_label[kLabelSize] = {};
    char m_address[kAddressSize] = {};
    int m_port = 0;
    int m_timeout = 0;
    int m_writeTimeout = kDefaultWriteTimeoutSeconds;
    int m_sendBuffer = ProxyServiceSettings::kDefaultSendBufferBytes;
    int m_testMode = 0;
    int m_ssl = 0;
    int m_hostSelection = 0;
    int m_unrestricted = 0;
    int m_encryption = 0;
    unsigned char m_password[kPasswordDigestSize] = {};
    CSpinLock m_hostListLock;
    CHostServiceRefList m_hostServices;
};
