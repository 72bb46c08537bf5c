/*
 * Builds the process's parts from its configuration, keeps them running until a stop is requested,
 * and takes them down in dependency order. Initialize comes first: it sets up the property store,
 * logger, random or TLS support, capture and key store, and leaves the parsed host settings in a
 * member for Run. Run creates the scheduler, the pool, the services and the restart tasks, then
 * polls the stop flag. Other threads look into the services meanwhile, so a spin lock guards the
 * host list and a mutex the proxy list. A restart is only flagged here, in the process-wide
 * restartRequested.
 */
#include "app/Application.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <openssl/rand.h>

#include "app/ProcessGlobals.h"
#include "app/ConfigStartupCheck.h"
#include "app/RestartReport.h"
#include "app/RestartSchedule.h"
#include "app/ConfigBackups.h"
#include "app/SshKeyStore.h"
#include "config/ConfigFile.h"
#include "config/ConfigKeys.h"
#include "config/ConfigRecords.h"
#include "config/ErrorList.h"
#include "proxy/HostService.h"
#include "proxy/ProxyService.h"
#include "proxy/channels/CryptoSetup.h"
#include "runtime/CaptureControl.h"
#include "runtime/Capturing.h"
#include "runtime/InetAddress.h"
#include "platform/LocalTime.h"
#include "platform/Sleep.h"
#include "platform/TextFile.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"
#include "runtime/Logging.h"
#include "runtime/PropertyStore.h"
#include "runtime/SchedulerClock.h"
#include "runtime/Task.h"
#include "runtime/TaskScheduler.h"
#include "runtime/TextUtil.h"
#include "runtime/ThreadPool.h"
#include "web/WebServices.h"

namespace {

constexpr int kDefaultLogLevel = LOG_INFO;
constexpr int kDefaultMaxLogKilobytes = 2048;
constexpr int kDefaultProcessPoolSize = 25;

// Null means the wall clock. Run hands the value to the scheduler once, when it constructs it,
// while Now reads it afresh on every call, so a test clock has to be set before Run to move both.
std::atomic<ISchedulerClock*> g_testClock{nullptr};

// How long a restart waits for the new services to listen.
constexpr int kServingWaitMs = 15000;
// WaitUntilServing compares ServingProblem's result with this text to tell "not yet" from a real
// failure, so no failure message may read exactly the same.
constexpr char kStillStarting[] = "starting";

// The due time of the last restart that a scheduled task asked for. The
// application that the restart creates must not find the same minute due
// again and restart a second time.
std::atomic<int64_t> g_lastScheduledRestartDue{0};

}  // namespace

CApplication::CApplication() : m_startTime(WallClockSeconds())
{
    // The start time is cut to its low 32 bits so that it prints as at most eight hex digits,
    // followed by the letters RP; that fits the 24-character member.
    snprintf(m_instanceTag, sizeof m_instanceTag, "%XRP", static_cast<unsigned>(m_startTime & 0xFFFFFFFF));
    m_restartAdapter.Bind(this, &CApplication::OnScheduledRestart);
}

// The thread is joined before anything is freed, since Run uses the same members. The property
// store goes last because the earlier steps may still read settings from it through this object.
CApplication::~CApplication()
{
    Log(LOG_INFO, "Begin application shutdown");
    // Run shuts the services down itself on its way out. The call after this one then finds null
    // pointers and empty lists and has nothing left to delete.
    StopAndJoin();
    // Services that Run never got to (a failed start) are still taken down.
    ShutDownServices();
    m_sshKeyStore.reset();
    if (m_pCaptureControl)
        m_pCaptureControl->Shutdown();
    m_pCaptureControl.reset();
    // The pointer is cleared before the logger is deleted, so LogV returns early from here on and
    // later messages are dropped instead of reaching a deleted object.
    CLogging* logging = m_pLogging.exchange(nullptr, std::memory_order_acq_rel);
    delete logging;
    // No channel is left: the random seed is saved and the TLS context freed.
    CleanupSsl(this);
    m_pProperties.reset();
}

// The clock is not owned here: it must outlive the scheduler and each call of Now that uses it.
// Null goes back to the wall clock.
void CApplication::SetSchedulerClockForTesting(ISchedulerClock* clock)
{
    g_testClock.store(clock);
}

// Each step needs the ones before it: paths need the home directory in the store, configuration
// problems need a logger to be reported to, and the certificate names come from the loaded
// configuration. On a failure the parts already made stay in place for the destructor.
int CApplication::Initialize(const char* homeDirectory, CPropertyStore* optionStore, bool restarted)
{
    m_pProperties = std::make_unique<CPropertyStore>(this);
    CPropertyStore& store = *m_pProperties;
    // The key is set to 0, meaning "not given", before the options are merged, so that a level
    // among the options replaces it.
    store.SetInt("LogLevel.from.cmdline", 0);
    store.SetString("HomeDirectory", homeDirectory ? homeDirectory : "");
    if (optionStore)
        store.MergeFrom(*optionStore);
    char path[kPathSize];
    if (GetBuildKind() == BuildKind::Service)
        store.LoadFile(MakeHomePath(path, sizeof path, "Quillarch.properties"));

    // The configuration is not loaded yet, so this is normally the command-line level or 0; with 0
    // the logger starts at the default level and is set again after the load.
    int level = GetLogLevel();
    auto* logging = new CLogging(this, MakeHomePath(path, sizeof path, "Quillarch.log"),
                                 store.GetInt("MaxLogKilobytes", kDefaultMaxLogKilobytes),
                                 level != 0 ? level : kDefaultLogLevel, restarted);
    m_pLogging.store(logging, std::memory_order_release);
    // A logging thread that fails to start does not end the start-up; the message goes to standard
    // output because the log cannot be relied on to show it.
    if (!logging->Start("Logging")) {
        printf("Unable to start logging thread\n");
        fflush(stdout);
    }
    if (restarted)
        Log(LOG_CRITICAL, "********** Application restarted ***********");
    Log(LOG_CRITICAL, "%s Version %s", ProgramName(), kProgramVersion);

    GetConfigFilePath(path, sizeof path);
    if (!LoadConfigFile(path, store, this, &m_loadedHostSettings)) {
        SleepMilliseconds(250);
        return 0;
    }
    // This must come before path is used again: the same buffer holds the capture file's name and
    // then the key file's name further down.
    KeepLoadedConfig(path);
    // GetLogLevel prefers the command-line level, so a level in the configuration file takes
    // effect only when none was given there.
    logging->SetLevel(GetLogLevel(), "Configuration Loader");
    LoadXlateTables(store, m_asciiTables, m_ebcdicTables);

    // The cryptographic set-up seeds the random numbers of session IDs and
    // nonces, so it runs with or without TLS; only TLS needs the server's files.
    bool needSsl = store.GetInt(config_keys::kNeedSsl, 0) != 0;
    char certFile[kPathSize];
    char keyFile[kPathSize];
    if (needSsl) {
        Log(LOG_INFO, "Initializing SSL engine");
        if (store.GetString("ServerCertFile", certFile, sizeof certFile) <= 0)
            snprintf(certFile, sizeof certFile, "%s", "servercert.pem");
        if (store.GetString("ServerCertKeyFile", keyFile, sizeof keyFile) <= 0)
            snprintf(keyFile, sizeof keyFile, "%s", "serverkey.pem");
        ResolvePath(certFile, sizeof certFile);
        ResolvePath(keyFile, sizeof keyFile);
    } else {
        Log(LOG_INFO, "Initializing random number support");
    }
    // Without TLS the two name buffers were never filled, so null pointers are passed in their
    // place.
    if (!InitSsl(this, needSsl ? certFile : nullptr, needSsl ? keyFile : nullptr)) {
        SleepMilliseconds(250);
        return 0;
    }
    Log(LOG_DEBUG, needSsl ? "Initializing SSL engine done" : "Initializing random number support done");

    m_pCaptureControl = std::make_unique<CCaptureControl>(this);
    m_pCaptureControl->Initialize(MakeHomePath(path, sizeof path, "Quillarch.cap"), store);
    m_sshKeyStore = std::make_unique<CSshKeyStore>(MakeHomePath(path, sizeof path, CSshKeyStore::kFileName), this,
                                                   this);
    return 1;
}

// Runs on the application's own thread and needs a successful Initialize. The scheduler and pool
// exist before the services, which can fetch both through this object; restart tasks are added
// last, so no scheduled restart can come due while the services are still being created.
void CApplication::Run()
{
    CPropertyStore& store = *m_pProperties;
    m_pTaskScheduler = new CTaskScheduler(1, "Task Scheduler", g_testClock.load());
    int poolSize = store.GetInt("ProcessPoolSize", kDefaultProcessPoolSize);
    m_pProcessPool = new CThreadPool(poolSize, poolSize, "Process pool");
    m_pProcessPool->Start();
    CreateServices();
    CreateWebServices();
    // Set only after the web server's pointer is in place, because WaitUntilServing on another
    // thread takes this flag as leave to read that pointer and the proxy list.
    m_servicesCreated.store(true);
    ScheduleRestartTasks();
    // The flag is polled, so a stop request may take up to about 100 ms to be noticed.
    while (!m_bStopRequested.load())
        SleepMilliseconds(100);
    ShutDownServices();
}

// Host services are created before the proxy services. An object that cannot be allocated is
// skipped and the others still start, so a service's position in its list may differ from its
// index; look-ups therefore compare GetIndex rather than use the position.
void CApplication::CreateServices()
{
    CPropertyStore& store = *m_pProperties;
    bool anySsh = false;
    int hostCount = store.GetInt(config_keys::kHostCount, 0);
    // The load's records stand for the store's keys; nothing changes them in between.
    const std::vector<HostServiceSettings> loaded = std::move(m_loadedHostSettings);
    // The records are used only when there is exactly one per configured host; otherwise each host
    // service reads its settings from the store. The count is raised to at least 0 first, since -1
    // cast to size_t would become a huge number.
    const bool handedOn = loaded.size() == static_cast<size_t>(std::max(hostCount, 0));
    for (int i = 0; i < hostCount; ++i) {
        auto* hostService = handedOn ? new (std::nothrow) CHostService(this, i, loaded[i])
                                     : new (std::nothrow) CHostService(this, i);
        if (!hostService)
            continue;
        {
            CSpinGuard guard(m_hostListLock);
            m_hostServices.Append(hostService);
        }
        hostService->Start();
        anySsh = anySsh || hostService->IsSsh();
    }
    // The saved keys are loaded once, after the loop, because loading visits the host services in
    // the list and they must all be there.
    if (anySsh)
        LoadSshKeys(false);

    int proxyCount = store.GetInt(config_keys::kProxyCount, 0);
    // The list is built aside and moved in under the lock in one step, so that other threads see
    // either no proxy services or all of them. The services are started after the lock is
    // released.
    std::vector<std::unique_ptr<CProxyService>> created;
    for (int i = 0; i < proxyCount; ++i) {
        std::unique_ptr<CProxyService> proxyService(new (std::nothrow) CProxyService(this, i));
        if (proxyService)
            created.push_back(std::move(proxyService));
    }
    {
        std::lock_guard<std::mutex> guard(m_proxyListLock);
        m_proxyServices = std::move(created);
    }
    for (auto& proxyService : m_proxyServices) {
        // A proxy service that lacks a part of its own cannot serve.
        if (proxyService->IsUsable())
            proxyService->Start();
        else
            Log(LOG_ERROR, "%s: Proxy service could not be set up and is not started", proxyService->GetLabel());
    }
}

// The web server exists for the whole run, whether or not it was configured
// and started; Start logs why it did not.
void CApplication::CreateWebServices()
{
    m_pWebServices.reset(new (std::nothrow) CWebServices(this));
    if (m_pWebServices)
        m_pWebServices->Start();
}

// The proxy services stop accepting and end their sessions while the pool
// still runs the sessions' last steps; then the pool's workers are stopped
// and joined; only then are the services and the pool deleted, so that no
// job ever runs against a deleted service. Jobs left behind the workers'
// stop markers are deleted by the pool without running.
void CApplication::ShutDownServices()
{
    // The flag goes up before anything is taken down, so code that asks IsShuttingDown sees it
    // during the whole teardown.
    m_bShuttingDown.store(true);
    // The web server goes first because its pages call into the scheduler, the lists and the
    // sessions that are removed below.
    if (m_pWebServices) {
        Log(LOG_DEBUG, "Shutting down webservices");
        m_pWebServices.reset();
    }
    if (m_pTaskScheduler) {
        Log(LOG_DEBUG, "Shutting down task scheduler");
        // Deleted before the services so that no scheduled task is started by it against a service
        // that is going away.
        delete m_pTaskScheduler;
        m_pTaskScheduler = nullptr;
    }
    StopProxyServices();
    if (m_pProcessPool)
        m_pProcessPool->StopWorkers();
    DeleteProxyServices();
    {
        CSpinGuard guard(m_hostListLock);
        m_hostServices.DeleteAll(this);
    }
    if (m_pProcessPool) {
        Log(LOG_DEBUG, "Shutting down process pool");
        delete m_pProcessPool;
        m_pProcessPool = nullptr;
    }
}

// Two passes are needed: every service stops accepting before the first one ends its sessions, so
// no new session arrives at one service while another is still being stopped. The lock is held
// throughout, so status calls wait until both passes are done.
void CApplication::StopProxyServices()
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        proxyService->StopAccepting();
    for (auto& proxyService : m_proxyServices)
        proxyService->Stop();
}

// The list is swapped out under the lock and deleted outside it. Other threads then find an empty
// list at once and are not held up by the destructors, and a destructor that calls back into this
// object cannot block on the lock.
void CApplication::DeleteProxyServices()
{
    std::vector<std::unique_ptr<CProxyService>> doomed;
    {
        std::lock_guard<std::mutex> guard(m_proxyListLock);
        doomed.swap(m_proxyServices);
    }
    for (auto& proxyService : doomed) {
        Log(LOG_DEBUG, "Shutting down proxy service %s", proxyService->GetLabel());
        proxyService.reset();
    }
}

void CApplication::Stop()
{
    m_bStopRequested.store(true);
}

// Reads the keys Restart.1.time to Restart.N.time, numbered from 1, and schedules one repeating
// task for each. A missing key counts as code 0. It needs m_pTaskScheduler, which Run creates.
void CApplication::ScheduleRestartTasks()
{
    CPropertyStore& store = *m_pProperties;
    ISchedulerClock* clock = g_testClock.load();
    int count = store.GetInt("Restart.count", 0);
    for (int i = 1; i <= count; ++i) {
        char key[64];
        FormatKey("Restart.%d.time", i, -1, key, sizeof key);
        RestartTime time = RestartTime::FromCode(store.GetInt(key, 0));
        // The due time must be worked out on the same clock the scheduler runs on, or a test clock
        // would make tasks fire at the wrong moment.
        int64_t now = clock ? clock->Now() : WallClockSeconds();
        int64_t due = FirstRestartDueTime(now, time);
        // Skips the run that caused this restart. If the last restart was due at 1000000 and the
        // interval is 86400, a first due time of 1000000 becomes 1086400; other due times are left
        // as they are.
        if (due == g_lastScheduledRestartDue.load())
            due += time.Interval();
        auto* task = new CTask(&m_restartAdapter, "Automatic Restart");
        m_pTaskScheduler->Schedule(task, due, time.Interval(), 0);
    }
}

// Records the task's due time, not the current time, because ScheduleRestartTasks in the next
// application object compares it with freshly computed due times. The variable is a global so that
// it survives this object.
int CApplication::OnScheduledRestart(CTask* task)
{
    g_lastScheduledRestartDue.store(task->GetDueTime());
    Log(LOG_CRITICAL, "Initiating restart at scheduled time");
    restartRequested.store(1);
    return 1;
}

// Stores a different value from the scheduled restart, so the two origins can be told apart, and
// leaves the recorded due time alone.
void CApplication::RequestRestart()
{
    Log(LOG_CRITICAL, "Initiating restart per user request");
    restartRequested.store(kRestartFromWeb);
}

// Higher numbers mean more detail: a message is dropped when its level is above the logger's. The
// check comes before the formatting, so dropped messages cost little. Text beyond 1024 characters
// is cut off.
void CApplication::LogV(int level, const char* format, va_list arguments)
{
    CLogging* logging = m_pLogging.load(std::memory_order_acquire);
    if (!logging || logging->GetLevel() < level)
        return;
    char text[kLogMessageSize + 1];
    vsnprintf(text, sizeof text, format, arguments);
    logging->Log(text, level);
}

// This is the level the logger really filters by, which can differ from GetLogLevel: with no level
// configured the store yields 0 while the logger was started at its default.
int CApplication::CurrentLogLevel() const
{
    CLogging* logging = m_pLogging.load(std::memory_order_acquire);
    return logging ? logging->GetLevel() : 0;
}

// A level of 0 means "not set", so the command-line key wins when it is nonzero and the
// configuration's key is used otherwise.
int CApplication::GetLogLevel()
{
    if (!m_pProperties)
        return 0;
    int level = m_pProperties->GetInt("LogLevel.from.cmdline", 0);
    return level != 0 ? level : m_pProperties->GetInt("LogLevel.from.cfg", 0);
}

const char* CApplication::GetLogLevelName()
{
    return LogLevelName(GetLogLevel());
}

// An unset level of 0 becomes 1, which is below LOG_WARNING and so starts the cycle there; one
// step past LOG_VERBOSE wraps to the same place. The result is stored under the command-line key,
// so it overrides the configured level from then on. The property store must exist.
int CApplication::CycleLogLevel()
{
    int level = GetLogLevel() + 1;
    if (level > LOG_VERBOSE || level < LOG_WARNING)
        level = LOG_WARNING;
    m_pProperties->SetInt("LogLevel.from.cmdline", level);
    if (CLogging* logging = GetLogging())
        logging->SetLevel(level, "Interactive Toggle");
    return level;
}

int CApplication::GenerateRandomId(char* output)
{
    unsigned char bytes[16];
    output[0] = '\0';
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return 0;
    // Each call writes two digits and a terminator that the next call overwrites. The last one,
    // for i = 15, writes at offsets 30 and 31 and ends the string at 32, hence the 33 characters
    // needed.
    for (size_t i = 0; i < sizeof bytes; ++i)
        snprintf(output + 2 * i, 3, "%02x", bytes[i]);
    return 1;
}

int64_t CApplication::Now() const
{
    ISchedulerClock* clock = g_testClock.load();
    return clock ? clock->Now() : WallClockSeconds();
}

// Uses the wall clock even when a test clock is set, because m_startTime was taken from the wall
// clock too.
int64_t CApplication::GetUptime() const
{
    return WallClockSeconds() - m_startTime;
}

// Joins with exactly one slash: home "/opt/q" or "/opt/q/" with "a.cfg" gives "/opt/q/a.cfg", and
// an empty home gives just "a.cfg". Overlong results are cut to size. The output must not be the
// same buffer as name; it is returned so that the call can stand as an argument.
char* CApplication::MakeHomePath(char* output, size_t size, const char* name)
{
    char home[kPathSize];
    if (!m_pProperties || m_pProperties->GetString("HomeDirectory", home, sizeof home) <= 0)
        home[0] = '\0';
    size_t length = strlen(home);
    if (length == 0)
        snprintf(output, size, "%s", name);
    else if (home[length - 1] == '/')
        snprintf(output, size, "%s%s", home, name);
    else
        snprintf(output, size, "%s/%s", home, name);
    return output;
}

int CApplication::ResolvePath(char* path, size_t size)
{
    if (path[0] == '/' || path[0] == '\0')
        return 1;
    // A separate buffer is needed because path is both the input and the destination.
    char resolved[kPathSize];
    MakeHomePath(resolved, sizeof resolved, path);
    // The second test catches a cut result: MakeHomePath leaves at most 1023 characters, so a
    // length of 1023 may be a truncated path and is refused. The longest accepted result has 1022
    // characters, if the caller's buffer holds it.
    if (strlen(resolved) + 1 > size || strlen(resolved) + 1 >= sizeof resolved)
        return 0;
    memcpy(path, resolved, strlen(resolved) + 1);
    return 1;
}

void CApplication::GetConfigFilePath(char* output, size_t size)
{
    if (!m_pProperties || m_pProperties->GetString("ConfigFile", output, static_cast<unsigned>(size)) <= 0)
        snprintf(output, size, "%s", "Quillarch.cfg");
    ResolvePath(output, size);
}

// Works on a scratch store, so the running application's settings are untouched. The start-up
// checks run only on a file that parsed. The leading :: picks the free function instead of this
// method of the same name.
int CApplication::ValidateConfigFile(CErrorList& errors)
{
    char path[kPathSize];
    GetConfigFilePath(path, sizeof path);
    CPropertyStore scratch;
    if (!::ValidateConfigFile(path, this, scratch, errors))
        return 0;
    if (CheckConfigStartup(scratch, *this, errors))
        return 1;
    errors.Report(this, LOG_ERROR);
    return 0;
}

// The text that was loaded is read once more and kept: a restart that
// cannot start a new configuration goes back to it.
void CApplication::KeepLoadedConfig(const char* path)
{
    // The buffer belongs to this method after the read. When the read fails the kept text stays
    // empty, and deleting a null pointer does nothing.
    char* data = nullptr;
    size_t length = 0;
    m_loadedConfig.clear();
    if (ReadWholeFile(path, true, &data, &length))
        m_loadedConfig.assign(data, length);
    delete[] data;
}

// Called from a thread other than Run's, since it waits for Run's progress. Each of the two loops
// has its own limit of 15000 ms in 50 ms steps, so a wait can last about 30 seconds. On success
// *why is left empty.
int CApplication::WaitUntilServing(std::string* why)
{
    for (int waited = 0; !m_servicesCreated.load(); waited += 50) {
        if (waited >= kServingWaitMs || m_bStopRequested.load()) {
            *why = "the services were not created in time";
            return 0;
        }
        SleepMilliseconds(50);
    }
    for (int waited = 0;; waited += 50) {
        *why = ServingProblem();
        if (why->empty())
            return 1;
        // A listener that has failed will not be waited for; only the "starting" answer keeps the
        // loop going.
        if (*why != kStillStarting)
            return 0;
        if (waited >= kServingWaitMs) {
            *why = "the listeners did not start in time";
            return 0;
        }
        SleepMilliseconds(50);
    }
}

// Empty when every listener serves; kStillStarting while one has not tried
// yet; else which one cannot serve.
std::string CApplication::ServingProblem()
{
    {
        std::lock_guard<std::mutex> guard(m_proxyListLock);
        for (auto& proxyService : m_proxyServices) {
            // A negative state means failed, 0 not tried yet, and above 0 listening. A service
            // that is unusable or has no listener counts as failed, since it would otherwise be
            // waited for until the time runs out.
            CTcpServices* listener = proxyService->IsUsable() ? proxyService->GetListener() : nullptr;
            int state = listener ? listener->GetListenState() : -1;
            if (state < 0)
                return std::string("proxy service ") + proxyService->GetLabel() + " cannot listen";
            if (state == 0)
                return kStillStarting;
        }
    }
    char address[kPathSize];
    // With no web address configured the web server is not expected to listen, so the proxy
    // services alone decide the answer.
    if (!m_pProperties || m_pProperties->GetString(config_keys::kWebAddr, address, sizeof address) <= 0)
        return "";
    int state = m_pWebServices ? m_pWebServices->GetListenState() : -1;
    if (state < 0)
        return "the web server cannot start";
    return state == 0 ? kStillStarting : "";
}

int CApplication::DumpProgramState()
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    int count = 0;
    for (auto& proxyService : m_proxyServices)
        count += proxyService->DumpProgramState();
    return count;
}

// The spin lock is released before the mutex is taken, so the two locks are not held together; the
// answer combines two moments rather than one.
int CApplication::HasNoServices() const
{
    bool noHosts;
    {
        CSpinGuard guard(m_hostListLock);
        noHosts = m_hostServices.IsEmpty();
    }
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    return noHosts && m_proxyServices.empty() ? 1 : 0;
}

int CApplication::TerminateSession(uint32_t number)
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        if (proxyService->DestroySession(number))
            return 1;
    return 0;
}

void CApplication::SumStatistics(ConnectionStatistics& sum)
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        proxyService->SumStatistics(sum);
}

// An index that no service has is passed over silently.
void CApplication::SetProxyServiceState(int index, int suspend)
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        if (proxyService->GetIndex() == index)
            proxyService->SetSuspended(suspend);
}

void CApplication::WriteProxyStatus(std::vector<ProxyStatusRow>& rows, int index)
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        if (proxyService->GetIndex() == index)
            proxyService->AddHostServiceRows(rows);
}

void CApplication::WriteSessionEntries(std::vector<SessionStatusRow>& rows)
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        proxyService->AddSessionRows(rows);
}

int CApplication::GetProxyServiceCount() const
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    return static_cast<int>(m_proxyServices.size());
}

// The lock covers only the search, not the caller's use of the pointer; the object is deleted once
// ShutDownServices reaches DeleteProxyServices.
CProxyService* CApplication::FindProxyService(int index) const
{
    std::lock_guard<std::mutex> guard(m_proxyListLock);
    for (auto& proxyService : m_proxyServices)
        if (proxyService->GetIndex() == index)
            return proxyService.get();
    return nullptr;
}

CHostService* CApplication::FindHostService(const char* label) const
{
    CSpinGuard guard(m_hostListLock);
    return m_hostServices.FindByLabel(label);
}

CHostService* CApplication::FindHostServiceByAddress(const char* host, int port) const
{
    CSpinGuard guard(m_hostListLock);
    return m_hostServices.FindByAddress(host, port);
}

int CApplication::AddHostServiceDefaults(CPropertyStore& store, const char* label, int line)
{
    return ::AddHostServiceDefaults(store, label, line);
}

// Looks for the address twice, once before the slow name look-up and again under the lock that
// also covers the insertion, so that threads racing for one address end up with a single host
// service.
CHostService* CApplication::AddTemporaryHostService(const char* host, int port, int resolve, bool* created)
{
    if (created)
        *created = false;
    if (!m_pProperties)
        return nullptr;
    if (CHostService* existing = FindHostServiceByAddress(host, port))
        return existing;
    // A name is looked up before the lock is taken: a slow look-up must not
    // hold up every thread that needs the list. Threads that race for the
    // same new name may each look it up; the first to take the lock makes
    // the host service and the others take that one.
    HostNameResolution lookedUp;
    if (resolve)
        lookedUp = CHostService::ResolveName(this, host);
    CPropertyStore& store = *m_pProperties;
    char label[CHostService::kTextSize];
    snprintf(label, sizeof label, "#%s:%d", host, port);
    CSpinGuard guard(m_hostListLock);
    // Asks the list directly because the lock is already held; FindHostServiceByAddress would try
    // to take it again.
    if (CHostService* existing = m_hostServices.FindByAddress(host, port))
        return existing;
    // The store entries are written under the lock so that two threads cannot add host settings at
    // the same time. The constructor reads them by index, so they must all be set before it runs.
    int index = AddHostServiceDefaults(store, label, 0);
    store.SetString(PropertyKey(config_keys::kHostIp, index), host);
    if (resolve)
        store.SetInt(PropertyKey(config_keys::kHostIpResolve, index), 1);
    store.SetInt(PropertyKey(config_keys::kHostPort, index), port);
    auto* hostService = new (std::nothrow) CHostService(this, index, &lookedUp);
    if (!hostService)
        return nullptr;
    m_hostServices.Append(hostService);
    hostService->Start();
    if (created)
        *created = true;
    return hostService;
}

// Without a key store, loading reports 0 while saving reports -1, so a caller of SaveSshKeys can
// tell that nothing could be written.
int CApplication::LoadSshKeys(bool lockHeld)
{
    return m_sshKeyStore ? m_sshKeyStore->Load(lockHeld) : 0;
}

int CApplication::SaveSshKeys(bool lockHeld)
{
    return m_sshKeyStore ? m_sshKeyStore->Save(lockHeld) : -1;
}

void CApplication::DeleteSshKeys(bool lockHeld)
{
    if (m_sshKeyStore)
        m_sshKeyStore->Delete(lockHeld);
}

void CApplication::LockSshKeys()
{
    if (m_sshKeyStore)
        m_sshKeyStore->Lock();
}

void CApplication::UnlockSshKeys()
{
    if (m_sshKeyStore)
        m_sshKeyStore->Unlock();
}

// The saved-keys lock is held by the caller; the host-list lock is taken
// only to copy the list, so the two locks are never held together.
void CApplication::VisitSshKeyHolders(const std::function<void(ISshKeyHolder&)>& visit)
{
    // The visitor runs without the spin lock, so it may take its time or use the host list itself.
    // The copied pointers are good only until ShutDownServices deletes the host services.
    std::vector<CHostService*> hostServices;
    {
        CSpinGuard guard(m_hostListLock);
        m_hostServices.ForEach([&hostServices](CHostService& hostService) { hostServices.push_back(&hostService); });
    }
    for (CHostService* hostService : hostServices)
        visit(*hostService);
}

const CXlateTable* CApplication::FindXlateTable(const char* name, bool ebcdic) const
{
    return ::FindXlateTable(m_asciiTables, m_ebcdicTables, name, ebcdic);
}

int CApplication::IsCaptureAddress(const CInetAddress& address) const
{
    return m_pCaptureControl ? m_pCaptureControl->IsCaptureAddress(address) : 0;
}

int CApplication::ToggleCapture(bool clear)
{
    return m_pCaptureControl ? m_pCaptureControl->ToggleCapture(clear ? 1 : 0) : 0;
}

void CApplication::ClearCaptureFile()
{
    if (m_pCaptureControl)
        m_pCaptureControl->ClearCaptureFile();
}

void CApplication::SetCaptureFilters(const char* text)
{
    if (m_pCaptureControl)
        m_pCaptureControl->SetCaptureFilters(text);
}

void CApplication::GetCaptureFilters(char* buffer, size_t size) const
{
    if (m_pCaptureControl)
        m_pCaptureControl->GetCaptureFilters(buffer, size);
    else if (size > 0)
        buffer[0] = '\0';
}

CCapturing* CApplication::GetCapturing() const
{
    return m_pCaptureControl ? m_pCaptureControl->GetCapturing() : nullptr;
}

int CApplication::GetLogFilePath(char* output, size_t size)
{
    if (!GetLogging() || size == 0)
        return 0;
    // The logger always writes the home's "Quillarch.log"; older text rotates into its backups.
    MakeHomePath(output, size, "Quillarch.log");
    return 1;
}

int CApplication::GetCaptureFilePath(char* output, size_t size)
{
    CCapturing* capturing = GetCapturing();
    const char* name = capturing ? capturing->GetFileName() : nullptr;
    if (!name || !name[0] || size == 0)
        return 0;
    snprintf(output, size, "%s", name);
    return 1;
}

// ---- The console pages of the web server ----

void CApplication::SetLogLevel(int level, const char* reason)
{
    if (!m_pProperties)
        return;
    m_pProperties->SetInt("LogLevel.from.cmdline", level);
    if (CLogging* logging = GetLogging())
        logging->SetLevel(level, reason);
}

int CApplication::IsCaptureOn()
{
    return m_pCaptureControl ? m_pCaptureControl->IsCaptureOn() : 0;
}

int CApplication::ReadCurrentConfigFile(ConfigText* text)
{
    char path[kPathSize];
    GetConfigFilePath(path, sizeof path);
    return ::ReadCurrentConfigFile(path, text, this);
}

// Like ValidateConfigFile, but for text that is not on disk yet; problems found by the start-up
// checks are left in the list and not logged from here.
int CApplication::ValidateConfigText(const char* text, CErrorList& errors)
{
    CPropertyStore scratch;
    if (!::ValidateConfigText(text, errors, this, scratch))
        return 0;
    return CheckConfigStartup(scratch, *this, errors);
}

// The file in place must be kept as a backup first; if that fails nothing is written, so the
// earlier configuration cannot be lost.
int CApplication::StoreConfigFile(const char* text)
{
    char path[kPathSize];
    GetConfigFilePath(path, sizeof path);
    if (!KeepPreviousConfigFile(path, this))
        return 0;
    return ::StoreConfigFile(path, text, this);
}

int CApplication::GetRestartFailure(char* output, size_t size)
{
    return ::GetRestartFailure(output, size);
}

int CApplication::IsRestartRequested()
{
    return restartRequested.load() != 0 ? 1 : 0;
}

const char* CApplication::GetProgramHeader()
{
    // Both strings are static and built once on the first call, so the returned pointer stays
    // valid after this object is replaced by a restart.
    static const std::string console = std::string("Quillarch Version ") + kProgramVersion;
    static const std::string service = std::string("DVQuillarchService Version ") + kProgramVersion;
    return GetBuildKind() == BuildKind::Service ? service.c_str() : console.c_str();
}
