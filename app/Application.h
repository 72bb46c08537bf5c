#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/XlateTableList.h"
#include "runtime/ApplicationLog.h"
#include "runtime/SpinLock.h"
#include "runtime/TaskAdapter.h"
#include "runtime/Thread.h"

class CCaptureControl;
class CCapturing;
class CInetAddress;
class CLogging;
class CPropertyStore;
class CTask;
class CTaskScheduler;
class CThreadPool;
class CXlateTable;
class ISchedulerClock;

// The one application object of the process. It owns the live property store
// with the whole configuration, the logger, the capture, the translation
// tables, the task scheduler and the process pool; it builds them in a fixed
// order, runs as the thread "Application" until it is told to stop, and tears
// everything down in a fixed order. A restart replaces it by a new object.
class CApplication : public CThread, public IApplicationLog {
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
    int GetLogLevel();
    const char* GetLogLevelName();
    // Steps the level through 3, 4, 5, 6 and back to 3; returns the new level.
    int CycleLogLevel();
    CLogging* GetLogging() const { return m_pLogging.load(std::memory_order_acquire); }

    // Counters and identifiers.
    uint32_t NextLinkId();
    uint32_t NextSessionNumber();
    // 32 lower-case hex digits from the cryptographic random generator; output
    // holds at least 33 characters. 0 when no random bytes could be had.
    int GenerateRandomId(char* output);
    int64_t GetUptime() const;
    const char* GetInstanceTag() const { return m_instanceTag; }
    int64_t GetStartTime() const { return m_startTime; }

    // Paths relative to the home directory.
    char* MakeHomePath(char* output, size_t size, const char* name);
    // Prefixes the home directory to a relative path, in place; 0 when the
    // result would not fit (the path is then left alone).
    int ResolvePath(char* path, size_t size);

    // Services (none until the proxy engine joins).
    int DumpProgramState();
    int HasNoServices() const;

    // Restart requests.
    void RequestRestart();
    int OnScheduledRestart(CTask* task);

    bool IsStopRequested() const { return m_bStopRequested.load(); }
    bool IsShuttingDown() const { return m_bShuttingDown.load(); }

    // Configuration.
    CPropertyStore* GetProperties() const { return m_pProperties.get(); }
    int ValidateConfigFile();
    // The current configuration file: "ConfigFile" or "Quillarch.cfg", resolved.
    void GetConfigFilePath(char* output, size_t size);

    // Translation tables.
    const CXlateTable* FindXlateTable(const char* name, bool ebcdic) const;

    // Capture.
    int IsCaptureAddress(const CInetAddress& address) const;
    int ToggleCapture(bool clear);
    void ClearCaptureFile();
    void SetCaptureFilters(const char* text);
    void GetCaptureFilters(char* buffer, size_t size) const;
    CCapturing* GetCapturing() const;

    // The scheduler's clock; tests give one that they move by hand.
    static void SetSchedulerClockForTesting(ISchedulerClock* clock);

private:
    void ScheduleRestartTasks();
    void ShutDownServices();

    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bShuttingDown{false};
    std::atomic<CLogging*> m_pLogging{nullptr};
    std::unique_ptr<CCaptureControl> m_pCaptureControl;
    std::unique_ptr<CPropertyStore> m_pProperties;
    CTaskScheduler* m_pTaskScheduler = nullptr;
    CThreadPool* m_pProcessPool = nullptr;
    int64_t m_startTime;
    uint64_t m_nextSessionNumber = 1;
    uint32_t m_nextLinkId = 1;
    char m_instanceTag[24];
    CXlateTableList m_asciiTables;
    CXlateTableList m_ebcdicTables;
    CSpinLock m_counterLock;
    CTaskAdapter<CApplication, CTask> m_restartAdapter;
};
