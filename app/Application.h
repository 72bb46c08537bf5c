#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ApplicationChannelContext.h"
#include "config/ServiceSettings.h"
#include "proxy/HostServiceList.h"
#include "proxy/ProxyHost.h"
#include "runtime/SpinLock.h"
#include "runtime/Task.h"
#include "runtime/TaskAdapter.h"
#include "runtime/Thread.h"
#include "runtime/XlateTableList.h"
#include "ssh/SshKeyHolder.h"
#include "web/WebApplication.h"

class CCaptureControl;
class CErrorList;
class CCapturing;
class CHostService;
class CInetAddress;
class CLogging;
class CPropertyStore;
class CProxyService;
class CSshKeyStore;
class CTask;
class CTaskScheduler;
class CThreadPool;
class CWebServices;
class CXlateTable;
class ISchedulerClock;

// The one application object of the process. It owns the live property store
// with the whole configuration, the logger, the capture, the translation
// tables, the task scheduler, the process pool, the host services, the
// proxy services and the administration web server; it builds them in a fixed
// order, runs as the thread "Application" until it is told to stop, and tears
// everything down in a fixed order. A restart replaces it by a new object.
class CApplication : public CThread, public IProxyHost, public ISshKeyHolderList, public IWebApplication {
public:
    static constexpr int kLogMessageSize = 1024;
    static constexpr int kPathSize = 1024;

    CApplication();
    ~CApplication() override;

    // 1 on success, 0 when the application cannot start (the reason is logged).
    int Initialize(const char* homeDirectory, CPropertyStore* optionStore, bool restarted);
    void Run() override;
    void Stop() override;

    // Logging.
    void LogV(int level, const char* format, va_list arguments) override;
    int CurrentLogLevel() const override;
    int GetLogLevel() override;
    const char* GetLogLevelName();
    // Steps the level through 3, 4, 5, 6 and back to 3; returns the new level.
    int CycleLogLevel();
    CLogging* GetLogging() const { return m_pLogging.load(std::memory_order_acquire); }

    // Counters and identifiers.
    CProxyIdAllocator& GetIdAllocator() override { return m_idAllocator; }
    // 32 lower-case hex digits from the cryptographic random generator; output
    // holds at least 33 characters. 0 when no random bytes could be had.
    int GenerateRandomId(char* output) override;
    int64_t GetUptime() const override;
    // Wall-clock seconds of sessions and sweeps: the scheduler's clock, so a
    // test that gives the scheduler its own clock moves both.
    int64_t Now() const override;
    const char* GetInstanceTag() const override { return m_instanceTag; }
    int64_t GetStartTime() const { return m_startTime; }

    // Paths relative to the home directory.
    char* MakeHomePath(char* output, size_t size, const char* name) override;
    // Prefixes the home directory to a relative path, in place; 0 when the
    // result would not fit (the path is then left alone).
    int ResolvePath(char* path, size_t size) override;

    // Services. The proxy services are walked in list order.
    // Every proxy service logs its sessions; the sum of their active sessions.
    int DumpProgramState();
    // 1 when there is neither a proxy service nor a host service.
    int HasNoServices() const override;
    // Ends the session with the number in the first proxy service that has
    // it; 1 when one had it.
    int TerminateSession(uint32_t number) override;
    void SumStatistics(ConnectionStatistics& sum) override;
    // Suspends (1) or resumes (0) the proxy service with the index.
    void SetProxyServiceState(int index, int suspend) override;
    void WriteProxyStatus(std::vector<ProxyStatusRow>& rows, int index) override;
    void WriteSessionEntries(std::vector<SessionStatusRow>& rows) override;
    int GetProxyServiceCount() const;
    // The proxy service with the index, or null; valid while the services run.
    CProxyService* FindProxyService(int index) const;

    // Host services. The label compares exactly; the address as
    // CHostService::Matches does.
    CHostService* FindHostService(const char* label) const override;
    CHostService* FindHostServiceByAddress(const char* host, int port) const override;
    // Writes the defaults and settings of a host service labelled
    // "#host:port" into the live store and creates it; null on failure. When
    // one for the address and port exists, or another thread made one first,
    // that one is returned and *created (when given) is false. A name
    // (resolve set) is looked up before the host-list lock is taken.
    CHostService* AddTemporaryHostService(const char* host, int port, int resolve, bool* created = nullptr) override;
    static int AddHostServiceDefaults(CPropertyStore& store, const char* label, int line);
    void LockHostServices() const { m_hostListLock.Lock(); }
    void UnlockHostServices() const { m_hostListLock.Unlock(); }

    CThreadPool* GetProcessPool() const override { return m_pProcessPool; }
    CTaskScheduler* GetTaskScheduler() const override { return m_pTaskScheduler; }

    // Saved SSH host keys ("sshkeys.sav"); lockHeld says whether the caller
    // holds the saved-keys lock already.
    int LoadSshKeys(bool lockHeld);
    int SaveSshKeys(bool lockHeld) override;
    void DeleteSshKeys(bool lockHeld) override;
    void LockSshKeys() override;
    void UnlockSshKeys() override;
    void VisitSshKeyHolders(const std::function<void(ISshKeyHolder&)>& visit) override;

    // Restart requests.
    void RequestRestart() override;
    int OnScheduledRestart(CTask* task);

    bool IsStopRequested() const override { return m_bStopRequested.load(); }
    bool IsShuttingDown() const override { return m_bShuttingDown.load(); }

    // Configuration.
    CPropertyStore* GetProperties() const override { return m_pProperties.get(); }
    // Parses the current configuration file into a scratch store and runs
    // the start-up checks that can run ahead (CheckConfigStartup); every
    // problem is reported at ERROR and kept in the list. 1 when the file
    // can start.
    int ValidateConfigFile(CErrorList& errors);
    // The configuration text this object was started with (LF line ends).
    const std::string& GetLoadedConfigText() const { return m_loadedConfig; }
    // Waits until Run has created the services and every configured listener
    // (proxy services and web server) has listened or failed; 1 when all
    // serve, else 0 with the reason in *why.
    int WaitUntilServing(std::string* why);
    // The current configuration file: "ConfigFile" or "Quillarch.cfg", resolved.
    void GetConfigFilePath(char* output, size_t size);

    // Translation tables.
    const CXlateTable* FindXlateTable(const char* name, bool ebcdic) const override;

    // Capture.
    int IsCaptureAddress(const CInetAddress& address) const override;
    int ToggleCapture(bool clear) override;
    void ClearCaptureFile() override;
    void SetCaptureFilters(const char* text) override;
    void GetCaptureFilters(char* buffer, size_t size) const override;
    CCapturing* GetCapturing() const override;

    // What the web server asks of the application: the log it writes to, the
    // files it offers for download, and the owner its channels report to.
    IApplicationLog* GetWebLog() override { return this; }
    int GetLogFilePath(char* output, size_t size) override;
    int GetCaptureFilePath(char* output, size_t size) override;
    IChannelContext* GetChannelOwner() override { return &m_channelContext; }
    // The web server, or null when the application does not run (yet).
    CWebServices* GetWebServices() const { return m_pWebServices.get(); }

    // What the console pages of the web server ask of the application
    // (status rows, log level, capture, configuration file, restart); the
    // operations above that the interface shares keep their own comments.
    void SetLogLevel(int level, const char* reason) override;
    int IsCaptureOn() override;
    int ReadCurrentConfigFile(ConfigText* text) override;
    int ValidateConfigText(const char* text, CErrorList& errors) override;
    int StoreConfigFile(const char* text) override;
    int IsRestartRequested() override;
    int GetRestartFailure(char* output, size_t size) override;
    const char* GetProgramHeader() override;

    // The scheduler's clock; tests give one that they move by hand.
    static void SetSchedulerClockForTesting(ISchedulerClock* clock);

private:
    void ScheduleRestartTasks();
    void KeepLoadedConfig(const char* path);
    std::string ServingProblem();
    void CreateServices();
    void CreateWebServices();
    void ShutDownServices();
    void StopProxyServices();
    void DeleteProxyServices();

    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bShuttingDown{false};
    // Set by Run once the services and the web server are created.
    std::atomic<bool> m_servicesCreated{false};
    std::string m_loadedConfig;
    std::atomic<CLogging*> m_pLogging{nullptr};
    std::unique_ptr<CCaptureControl> m_pCaptureControl;
    std::unique_ptr<CPropertyStore> m_pProperties;
    CTaskScheduler* m_pTaskScheduler = nullptr;
    CThreadPool* m_pProcessPool = nullptr;
    int64_t m_startTime;
    char m_instanceTag[24];
    CXlateTableList m_asciiTables;
    CXlateTableList m_ebcdicTables;
    CProxyIdAllocator m_idAllocator;
    CApplicationChannelContext m_channelContext{this};
    CTaskAdapter<CApplication, CTask> m_restartAdapter;
    // Guards the host-service list against temporary additions from pool workers.
    mutable CSpinLock m_hostListLock;
    CHostServiceList m_hostServices;
    // The host services' settings as the configuration load read them, kept
    // until CreateServices makes the host services from them.
    std::vector<HostServiceSettings> m_loadedHostSettings;
    // Guards the proxy-service list while it is built and taken down, so that
    // the console and the web never walk it half made.
    mutable std::mutex m_proxyListLock;
    std::vector<std::unique_ptr<CProxyService>> m_proxyServices;
    std::unique_ptr<CSshKeyStore> m_sshKeyStore;
    std::unique_ptr<CWebServices> m_pWebServices;
};
