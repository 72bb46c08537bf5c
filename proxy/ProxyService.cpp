/*
 * Runs one proxy endpoint from its settings to its shutdown. The constructor builds the session
 * table, the event monitor and the listener, and Start sets them going together with two periodic
 * tasks. Session steps enter through QueueSessionRequest, travel as jobs through the process pool
 * and come back in OnSessionJob, which first checks that the session is still in the table. A
 * session whose step returns 0 moves from the table to the pending ones, to be deleted later by
 * the removal task or during shutdown. Clients choose from a list of host services that an
 * unrestricted service extends while it runs.
 */
#include "proxy/ProxyService.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>

#include "config/ConfigKeys.h"
#include "platform/HeapRelease.h"
#include "platform/LocalTime.h"
#include "proxy/EventMonitor.h"
#include "proxy/HostService.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"
#include "proxy/ProxySessionTable.h"
#include "proxy/channels/CryptoSetup.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/StatusRows.h"
#include "runtime/Task.h"
#include "runtime/TaskScheduler.h"
#include "runtime/TextUtil.h"
#include "runtime/ThreadPool.h"

using namespace config_keys;

namespace {

constexpr char kSessionJobName[] = "Proxy session step";

// Formats into the buffer, cut to its size (the status texts have fixed widths).
void FormatCut(char* output, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void FormatCut(char* output, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(output, size, format, arguments);
    va_end(arguments);
}

// Copies at most size - 1 characters and a terminator.
void CopyText(char* target, size_t size, const std::string& text)
{
    // A size of 64 keeps 63 characters whole and cuts the last of 64. The size must be at least 1,
    // because size - 1 would wrap around at 0.
    size_t length = text.size() < size ? text.size() : size - 1;
    memcpy(target, text.data(), length);
    target[length] = '\0';
}

// Test-only settings: a whole number of seconds from 1 to the largest the
// environment variable may shorten a period to (the sweeper's period,
// QUILLARCH_TEST_SWEEP_SECONDS, or the time a connection has for its request,
// QUILLARCH_TEST_REQUEST_SECONDS), so that end-to-end tests can watch the
// time-outs of the real program without waiting half a minute each. Unset,
// empty or anything else leaves the regular value.
int TestSeconds(const char* variable, int regular)
{
    const char* text = getenv(variable);
    if (!text || !*text)
        return regular;
    char* end = nullptr;
    long seconds = strtol(text, &end, 10);
    // The first test rejects trailing text. With a regular value of 30, "5" gives 5, while "5s",
    // "0" and "31" give 30.
    if (*end != '\0' || seconds < 1 || seconds > regular)
        return regular;
    return static_cast<int>(seconds);
}

// Each read once per process.
int SweepIntervalSeconds()
{
    static const int interval = TestSeconds(CProxyService::kTestSweepVariable, CProxyService::kSweepIntervalSeconds);
    return interval;
}

int RequestTimeLimitSeconds()
{
    static const int limit =
        TestSeconds(CProxyService::kTestRequestVariable, CProxyService::kRequestTimeLimitSeconds);
    return limit;
}

}  // namespace

// The settings are read first because the listener is built from the port and address they fill
// in. The parts are made with a non-throwing new and may end up null, so IsUsable has to be asked
// before Start.
CProxyService::CProxyService(IProxyHost* application, int index)
    : m_application(application),
      m_processPool(application->GetProcessPool()),
      m_index(index),
      m_hostServices(application)
{
    const ProxyServiceSettings settings = ReadSettings();
    m_sessionTable.reset(new (std::nothrow) CProxySessionTable(application));
    CPropertyStore* store = application->GetProperties();
    int proxyServices = store ? store->GetInt(kProxyCount, 1) : 1;
    m_eventMonitor.reset(
        new (std::nothrow) CEventMonitor(this, application, CEventMonitor::DefaultThreadCount(proxyServices)));
    m_listener.reset(new (std::nothrow) CTcpServices(this, application, m_port, m_address));
    AddConfiguredHostServices(settings);
}

// Stop does nothing here when it has already run, so an explicit Stop beforehand is allowed but
// not required.
CProxyService::~CProxyService()
{
    Stop();
    // A session that reached its end while the stop ran may still have been
    // held by its last job then; the pool's workers are joined by now.
    if (m_sessionTable)
        m_sessionTable->DeletePending();
    // The order is spelled out because members are destroyed in reverse order of declaration,
    // which would take the session table away before the event monitor.
    m_eventMonitor.reset();
    m_listener.reset();
    m_sessionTable.reset();
    // A plain memset on memory that is about to go away may be optimized out; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(m_password, sizeof m_password);
    m_application->Log(LOG_VERBOSE, "%s: Proxy service shut down", m_label);
}

// Without a property store the members keep their initial values and an empty record is returned.
// Address and label are copied into fixed arrays, so the pointers handed out by their getters stay
// valid as long as the service does.
ProxyServiceSettings CProxyService::ReadSettings()
{
    CPropertyStore* store = m_application->GetProperties();
    if (!store)
        return {};
    ProxyServiceSettings settings = ReadProxyServiceSettings(*store, m_index);
    CopyText(m_address, sizeof m_address, settings.address);
    // A port missing from the settings becomes 0.
    m_port = settings.port.value_or(0);
    m_timeout = settings.timeout;
    m_writeTimeout = settings.WriteTimeoutSeconds();
    m_sendBuffer = settings.SendBufferBytes();
    CopyText(m_label, sizeof m_label, settings.label);
    m_testMode = settings.testMode;
    m_ssl = settings.ssl;
    m_hostSelection = settings.hostSelection;
    m_unrestricted = settings.unrestricted;
    m_encryption = settings.encryption;
    // The password is fetched only when encryption is on, and it has to fit the fixed digest
    // buffer.
    if (m_encryption) {
        store->GetScrambled(PropertyKey(kProxyPassword, m_index), m_password, sizeof m_password);
    }
    return settings;
}

int CProxyService::GetRequestTimeLimit() const
{
    return RequestTimeLimitSeconds();
}

// An unrestricted service starts with an empty list, which SelectHostService fills on demand. For
// the others, a label that the application does not know is passed over.
void CProxyService::AddConfiguredHostServices(const ProxyServiceSettings& settings)
{
    if (settings.unrestricted)
        return;
    for (const std::string& label : settings.hostServiceLabels)
        if (CHostService* hostService = m_application->FindHostService(label.c_str()))
            m_hostServices.Append(hostService);
}

bool CProxyService::IsUsable() const
{
    return m_sessionTable && m_eventMonitor && m_eventMonitor->IsPortOpen() && m_listener;
}

// Each adapter is bound before anything can call through it: the pool adapter before the threads
// whose work leads to queued steps, the task adapters before their tasks are scheduled. A thread
// that fails to start is only logged; the rest goes on and the result is still 1.
int CProxyService::Start()
{
    m_poolAdapter.Bind(this, &CProxyService::OnSessionJob);
    if (!m_eventMonitor || !m_eventMonitor->Start())
        m_application->Log(LOG_ERROR, "Unable to start event monitor thread");
    if (!m_listener || !m_listener->Start(""))
        m_application->Log(LOG_ERROR, "Unable to start TCP services thread");
    m_sweeperAdapter.Bind(this, &CProxyService::OnSweepTask);
    int sweepInterval = SweepIntervalSeconds();
    if (sweepInterval != kSweepIntervalSeconds)
        m_application->Log(LOG_WARNING, "%s: Session sweeper runs every %d seconds (test setting %s)", m_label,
                           sweepInterval, kTestSweepVariable);
    ScheduleTask(m_sweeperAdapter, "'%s' session sweeper", sweepInterval);
    if (RequestTimeLimitSeconds() != kRequestTimeLimitSeconds)
        m_application->Log(LOG_WARNING, "%s: Connections have %d seconds for their request (test setting %s)",
                           m_label, RequestTimeLimitSeconds(), kTestRequestVariable);
    m_removalAdapter.Bind(this, &CProxyService::OnRemovalTask);
    ScheduleTask(m_removalAdapter, "'%s' session removal", kRemovalIntervalSeconds);
    return 1;
}

// The format must hold exactly one %s, which takes the service's label; a long name is cut to the
// task's name size. Without a scheduler or memory for the task, nothing is scheduled.
void CProxyService::ScheduleTask(CTaskAdapter<CProxyService, CTask>& adapter, const char* format, int interval)
{
    CTaskScheduler* scheduler = m_application->GetTaskScheduler();
    if (!scheduler)
        return;
    char name[CTask::kNameSize];
    snprintf(name, sizeof name, format, m_label);
    auto* task = new (std::nothrow) CTask(&adapter, name);
    if (task)
        scheduler->Schedule(task, 0, interval, -1);
}

// A run that begins after Stop has set the flag leaves the table alone and returns 0, as
// OnRemovalTask does.
int CProxyService::OnSweepTask(CTask*)
{
    if (m_stopping.load())
        return 0;
    if (m_sessionTable)
        m_sessionTable->Sweep(m_application->Now());
    FlushSslSessionCache();
    return 1;
}

// The heap is trimmed only when at least one session was deleted, so idle runs skip that work.
int CProxyService::OnRemovalTask(CTask*)
{
    if (m_stopping.load())
        return 0;
    // What the ended sessions freed (their buffers, TLS states, requests)
    // goes back to the system, so that memory comes back after a load.
    if (m_sessionTable && m_sessionTable->DeletePending() > 0)
        ReleaseFreeHeapMemory();
    return 1;
}

void CProxyService::Stop()
{
    // The atomic exchange lets exactly one caller through. A second caller returns at once,
    // possibly while the first is still stopping things.
    if (m_stopping.exchange(1) != 0)
        return;
    m_application->Log(LOG_DEBUG, "%s: Stopping proxy services", m_label);
    // The listener is joined before the clean-up, so no session is added
    // to a table that is being emptied.
    if (m_listener)
        m_listener->StopAndJoin();
    if (m_sessionTable)
        m_sessionTable->Cleanup();
    // The monitor outlasts the clean-up because UnregisterLink goes through it, and sessions that
    // are ending may still have links to take off.
    if (m_eventMonitor)
        m_eventMonitor->Stop();
    // The removal task no longer deletes anything once the stop flag is set, so the sessions ended
    // above are dealt with here.
    if (m_sessionTable)
        m_sessionTable->DeletePending();
}

// Leaves the stop flag unset, so a later Stop still does its full work, including the join.
void CProxyService::StopAccepting()
{
    if (m_listener)
        m_listener->Stop();
}

// Takes no use of the session here. The job carries the session's number beside its pointer, and
// OnSessionJob needs both to tell whether the session still exists. When the job cannot be queued,
// the step is logged and dropped, and the caller is not told.
void CProxyService::QueueSessionRequest(CProxySession* session, int type, int state)
{
    // Checking the level first saves copying the session's name when the line would not be logged.
    if (m_application->CurrentLogLevel() >= LOG_VERBOSE)
        m_application->Log(LOG_VERBOSE, "%s: Queueing session request", session->CopyName().c_str());
    // Any thread queues a step, without the session's lock: the job is named
    // for what it is, not after the session, whose name may change meanwhile.
    auto* job = new (std::nothrow)
        CProxySessionJob(&m_poolAdapter, kSessionJobName, session, this, type, state, session->GetNumber());
    if (!job || !m_processPool) {
        // The job exists here when only the pool is missing; deleting null in the other case does
        // nothing.
        delete job;
        m_application->Log(LOG_ERROR, "%s: Session schedule() out of memory", session->CopyName().c_str());
        return;
    }
    m_processPool->ProcessJob(job);
}

// The session may have gone while the job waited, so its pointer is not followed until the table
// confirms it. The number is compared as well, because a new session could have been allocated at
// the old address. The use taken by that check keeps the session alive through the step.
int CProxyService::OnSessionJob(CProxySessionJob* job)
{
    CProxySession* session = job->GetSession();
    if (!session || !m_sessionTable || !m_sessionTable->UseIfPresent(session, job->GetNumber())) {
        job->ClearSession();
        return 0;
    }
    if (session->Dispatch(job->GetType(), job->GetState()) == 0)
        DelaySessionDestruction(session);
    // Given back last: a session that just ended is already pending, and without this use the
    // removal task could delete it while it is still being handled above.
    session->ReleaseUse();
    return 1;
}

void CProxyService::DelaySessionDestruction(CProxySession* session)
{
    // Only the caller that actually takes the session out of the table goes on, so a session ended
    // from two sides becomes pending once.
    if (!m_sessionTable->Remove(session))
        return;
    m_application->Log(LOG_DEBUG, "%s: Delaying destruction of session", session->GetName());
    m_sessionTable->AddPending(session);
}

// Acts only on a real change: suspending twice logs once, and a flag other than 0 or 1 is ignored.
void CProxyService::SetSuspended(int flag)
{
    if (flag == 1 && m_suspended.load() == 0) {
        m_suspended.store(1);
        m_application->Log(LOG_WARNING, "%s: Proxy service suspended", m_label);
    } else if (flag == 0 && m_suspended.load() == 1) {
        m_suspended.store(0);
        m_application->Log(LOG_WARNING, "%s: Proxy service resumed", m_label);
    }
}

// For "host1:992" the parser yields the host, the port 992 and whether the host is a name. A
// listed host service wins; if there is none, a restricted service answers null, while an
// unrestricted one finds or makes a temporary host service and lists it.
CHostService* CProxyService::SelectHostService(const char* text)
{
    char host[CHostService::kTextSize];
    int port = 0;
    int isName = 0;
    if (!ParseAddressPort(1, text, host, sizeof host, &port, &isName))
        return nullptr;
    if (CHostService* listed = FindListedHostService(host, port))
        return listed;
    if (!m_unrestricted)
        return nullptr;
    CHostService* hostService = FindOrCreateTemporaryHostService(host, port, isName);
    return hostService ? AddHostServiceEntry(hostService, host, port) : nullptr;
}

// The first match in list order wins when several entries answer to the same address and port.
CHostService* CProxyService::FindListedHostService(const char* address, int port) const
{
    for (CHostServiceRef* entry = m_hostServices.First(); entry; entry = CHostServiceRefList::Next(entry))
        if (entry->GetHostService()->Matches(address, port))
            return entry->GetHostService();
    return nullptr;
}

// Runs without this service's list lock: making a host service for a name
// looks the name up, which may take long.
CHostService* CProxyService::FindOrCreateTemporaryHostService(const char* address, int port, int isName)
{
    if (CHostService* existing = m_application->FindHostServiceByAddress(address, port))
        return existing;
    bool created = false;
    CHostService* hostService = m_application->AddTemporaryHostService(address, port, isName, &created);
    // Another thread may have made the host service since the search above, so only the call that
    // really created it logs this.
    if (hostService && created)
        m_application->Log(LOG_INFO,
                           "Created temporary host service '%s' for proxy service '%s'. Using %d seconds timeout",
                           hostService->GetLabel(), m_label, hostService->GetTimeout());
    return hostService;
}

// The search is repeated under the lock. When two clients ask for the same unlisted host, both may
// miss it in the first search; the second to get here then finds the first one's entry and returns
// that instead of adding a duplicate.
CHostService* CProxyService::AddHostServiceEntry(CHostService* hostService, const char* address, int port)
{
    CSpinGuard guard(m_hostListLock);
    // Another client may have added an entry for the same host meanwhile.
    if (CHostService* listed = FindListedHostService(address, port))
        return listed;
    if (m_hostServices.Append(hostService))
        m_application->Log(LOG_INFO, "Added temporary host service '%s' to proxy service '%s'", hostService->GetLabel(),
                           m_label);
    // Also reached when the append failed: the client can still be served, but without a list
    // entry there is nowhere to count its connections.
    return hostService;
}

void CProxyService::AddSession(CProxySession* session)
{
    m_sessionTable->Add(session);
}

// Takes no use, so the answer may be out of date as soon as it is returned. Code that goes on to
// work with the session needs UseSession.
int CProxyService::HasSession(CProxySession* session)
{
    return m_sessionTable && m_sessionTable->Contains(session) ? 1 : 0;
}

bool CProxyService::UseSession(CProxySession* session, uint32_t number)
{
    return m_sessionTable && m_sessionTable->UseIfPresent(session, number);
}

// The asking session is passed along so that the search does not return it as its own match.
CProxySession* CProxyService::FindSessionById(CProxySession* session)
{
    return m_sessionTable->FindBySessionId(session->GetRequestedSessionId(), session);
}

int CProxyService::FindSessionsByClientAddress(CProxySession* session, CProxySession** sessions, int capacity)
{
    return m_sessionTable->FindAllByClientAddress(session->GetClientAddress(), m_testMode ? 0 : 1, sessions,
                                                  capacity);
}

int CProxyService::DestroySession(uint32_t number)
{
    if (!m_sessionTable)
        return 0;
    CProxySession* session = m_sessionTable->FindByNumber(number);
    if (!session)
        return 0;
    m_sessionTable->DestroySession(session);
    // The use that came with the search kept the session valid while it was being destroyed; it
    // must be given back on this path.
    session->ReleaseUse();
    return 1;
}

// The monitor is null when its allocation failed, and the link is then not registered.
void CProxyService::RegisterLink(CSessionLink* link)
{
    if (m_eventMonitor)
        m_eventMonitor->RegisterLink(link);
}

void CProxyService::UnregisterLink(CSessionLink* link)
{
    if (m_eventMonitor)
        m_eventMonitor->UnregisterLink(link);
}

// The begin and end lines are logged even without a session table, with a count of 0.
int CProxyService::DumpProgramState()
{
    m_application->Log(LOG_INFO, "Program state begin for proxy service %d", m_index);
    int count = m_sessionTable ? m_sessionTable->DumpProgramState() : 0;
    m_application->Log(LOG_INFO, "Program state end for proxy service %d. Active sessions: %d", m_index, count);
    return count;
}

// The endpoint is the same for every row, so it is formatted once. Both address texts are cut to
// 63 characters.
void CProxyService::AddHostServiceRows(std::vector<ProxyStatusRow>& rows)
{
    char endpoint[64];
    FormatCut(endpoint, sizeof endpoint, "%s:%d", m_address, m_port);
    for (CHostServiceRef* entry = m_hostServices.First(); entry; entry = CHostServiceRefList::Next(entry)) {
        CHostService* hostService = entry->GetHostService();
        char hostText[64];
        // A resolved address is shown in brackets behind the configured one, so that a status page
        // tells both.
        if (hostService->HasResolvedAddress())
            FormatCut(hostText, sizeof hostText, "%s:%d (%s)", hostService->GetAddress(), hostService->GetPort(),
                     hostService->GetResolvedAddress());
        else
            FormatCut(hostText, sizeof hostText, "%s:%d", hostService->GetAddress(), hostService->GetPort());
        ProxyStatusRow row;
        row.proxyIndex = m_index;
        // The suspended, TLS, encryption and host-selection flags belong to the proxy service and
        // repeat in each row; the remaining flags describe the single host service.
        row.flags.suspended = IsSuspended();
        row.flags.ssl = m_ssl;
        row.flags.encryption = m_encryption;
        row.flags.hostSelection = m_hostSelection;
        row.flags.hostNameNotResolved = hostService->IsResolveFailed() ? 1 : 0;
        row.flags.hostNotConnected = hostService->IsConnectFailed() ? 1 : 0;
        row.flags.hostSsh = hostService->IsSsh();
        row.proxyLabel = m_label;
        row.hostLabel = hostService->GetLabel();
        row.hostAddress = hostText;
        row.proxyAddress = endpoint;
        // The counters come from the list entry, not from the host service, which other proxy
        // services may list too.
        row.statistics = entry->GetStatistics();
        rows.push_back(std::move(row));
    }
}

void CProxyService::AddSessionRows(std::vector<SessionStatusRow>& rows)
{
    if (m_sessionTable)
        m_sessionTable->AddStatusRows(rows);
}

// Covers this service's own entries, including temporary host services added while it ran.
void CProxyService::SumStatistics(ConnectionStatistics& sum) const
{
    m_hostServices.SumStatistics(sum);
}
