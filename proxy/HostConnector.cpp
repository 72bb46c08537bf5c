/*
 * Connects a session to its host service as a small state machine that returns instead of waiting.
 * Start finds the address and opens the first try; afterwards the session calls Continue on each
 * completion or kick until the outcome is no longer Waiting. A try leads from Connecting to
 * success or, through TryFailed, to Retrying or Failing, and m_dueMs holds the time at which the
 * current phase ends. On success the link stays here until TakeLink moves it out.
 */
#include "proxy/HostConnector.h"

#include <algorithm>
#include <atomic>

#include "platform/LocalTime.h"
#include "platform/SocketErrors.h"
#include "proxy/HostService.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"
#include "runtime/Socket.h"
#include "runtime/WsaErrorText.h"

namespace {
std::atomic<int> timeLimitMs{CHostConnector::kTimeLimitMs};
}

CHostConnector::CHostConnector(CProxySession* session, CTcpServices* listener, CProxyMessage* hostRead,
                               CProxyMessage* hostWrite)
    : m_session(session), m_listener(listener), m_hostRead(hostRead), m_hostWrite(hostWrite)
{
}

CHostConnector::~CHostConnector() = default;

void CHostConnector::SetTimeLimitForTesting(int milliseconds)
{
    timeLimitMs.store(milliseconds > 0 ? milliseconds : kTimeLimitMs);
}

CHostConnector::Outcome CHostConnector::Start()
{
    m_try = 0;
    // The limit is read once here, so changing it does not move the deadline of a connect already
    // under way.
    m_deadlineMs = MonotonicMilliseconds() + timeLimitMs.load();
    CHostService* hostService = m_session->GetHostService();
    if (!hostService)
        return End(Outcome::Failed);
    IProxyHost* application = m_session->GetApplication();
    const char* name = m_session->GetName();
    if (application->CurrentLogLevel() >= LOG_INFO) {
        if (hostService->HasResolvedAddress())
            application->Log(LOG_INFO, "%s: Attempting to connect to host service '%s' at address %s:%d (%s)", name,
                             hostService->GetLabel(), hostService->GetAddress(), hostService->GetPort(),
                             hostService->GetResolvedAddress());
        else
            application->Log(LOG_INFO, "%s: Attempting to connect to host service '%s' at address %s:%d", name,
                             hostService->GetLabel(), hostService->GetAddress(), hostService->GetPort());
    }
    char address[CHostService::kTextSize];
    if (!hostService->ResolveForConnect(name, address, sizeof address))
        return End(Outcome::Failed);
    if (!m_address.Parse(address, 0)) {
        application->Log(LOG_ERROR, "%s: Unable to resolve the '%s' host name '%s'", name,
                         m_session->GetProxyService()->GetLabel(), address);
        hostService->SetConnectFailed(true);
        return End(Outcome::Failed);
    }
    m_address.SetPort(hostService->GetPort());
    return StartTry();
}

// A host name that is looked up for each connect, or an SSH client that
// the host link starts, keeps the connect with the pool.
bool CHostConnector::RunsInline() const
{
    CHostService* hostService = m_session->GetHostService();
    if (!hostService || hostService->IsSsh())
        return false;
    if (hostService->HasResolvedAddress())
        return true;
    CInetAddress numeric;
    return !hostService->GetIpResolve() && numeric.Parse(hostService->GetAddress(), 1);
}

// This looks at the answer without consuming it; TakeWriteReady in Continue does that, so asking
// first does not lose the event.
bool CHostConnector::HasAnswer() const
{
    return m_phase == Phase::Connecting && m_link && m_link->HasWriteReady();
}

CHostConnector::Outcome CHostConnector::StartTry()
{
    ++m_try;
    int error = 0;
    CProxyService* proxyService = m_session->GetProxyService();
    std::unique_ptr<CSessionLink> link = m_listener->StartHostConnect(m_session, m_address, m_hostRead, m_hostWrite,
                                                                      &error);
    if (!link) {
        if (error != 0)
            return TryFailed(error);
        // No link and no error code means there is nothing a further try could change, so the
        // connect fails without a pause.
        return Failed();
    }
    m_link = std::move(link);
    // Registration comes before ArmWrite, because the completion that reports the answer is
    // matched to the link through the monitor's table.
    proxyService->RegisterLink(m_link.get());
    // A connect may finish at once, and then no completion or kick is needed.
    if (!m_link->IsConnecting())
        return Succeeded();
    if (!m_link->ArmWrite())
        return TryFailed(kWsaInvalidArgument);
    m_phase = Phase::Connecting;
    // Near the end of the whole connect the deadline cuts the try short of its normal timeout.
    m_dueMs = std::min(MonotonicMilliseconds() + CSocket::kConnectTimeoutMs, m_deadlineMs);
    ScheduleKick();
    return Outcome::Waiting;
}

CHostConnector::Outcome CHostConnector::Continue()
{
    int64_t now = MonotonicMilliseconds();
    switch (m_phase) {
    case Phase::Connecting:
        // The answer is checked before the clock, so a socket that answered is used even when its
        // kick arrives in the same moment.
        if (m_link && m_link->TakeWriteReady()) {
            int error = m_link->FinishConnect();
            return error == 0 ? Succeeded() : TryFailed(error);
        }
        if (now >= m_dueMs)
            return TryFailed(kWsaTimedOut);
        return Outcome::Waiting;
    case Phase::Retrying:
        // A kick or completion that comes early changes nothing; the kick set for m_dueMs is still
        // to come.
        return now >= m_dueMs ? StartTry() : Outcome::Waiting;
    case Phase::Failing:
        return now >= m_dueMs ? Failed() : Outcome::Waiting;
    case Phase::None:
        break;
    }
    return Outcome::Waiting;
}

CHostConnector::Outcome CHostConnector::TryFailed(int error)
{
    // The failed link is closed before the pause, so a late answer of its socket cannot be taken
    // for one of the next try.
    m_link.reset();
    m_session->GetApplication()->Log(LOG_ERROR, "%s: Host connection establishment for %s failed: %s (%d). Try %d of %d",
                                     m_session->GetName(), m_address.GetText(), WsaErrorText(error), error, m_try,
                                     kTries);
    m_session->GetProxyService()->GetHostServiceCounts().CountHostConnectRetry(m_session->GetHostServiceRef());
    // The pause follows the last try too, before the failure is reported;
    // no try starts and no pause lasts past the connect's deadline.
    int64_t pauseEndMs = MonotonicMilliseconds() + kDelayMs;
    // Counted from Start with the 21000 ms limit, a first try refused at 100 pauses until 850 and
    // is repeated. One that fails at 20500 would pause until 21250, past the deadline, so the
    // phase becomes Failing and the failure is reported at 21000, whatever tries are left.
    bool retry = m_try < kTries && pauseEndMs < m_deadlineMs;
    m_phase = retry ? Phase::Retrying : Phase::Failing;
    m_dueMs = std::min(pauseEndMs, m_deadlineMs);
    ScheduleKick();
    return Outcome::Waiting;
}

CHostConnector::Outcome CHostConnector::Succeeded()
{
    m_listener->CompleteHostConnect(m_link.get(), kSocketBufferSize);
    if (m_try > 1)
        m_session->GetApplication()->Log(LOG_WARNING, "%s: Host connection establishment for %s needed %d tries",
                                         m_session->GetName(), m_address.GetText(), m_try);
    m_session->GetHostService()->SetConnectFailed(false);
    // The phase is cleared directly and not through End, whose Cancel would close the link that
    // was just connected.
    m_phase = Phase::None;
    return Outcome::Connected;
}

// Every try failed (or none could be made): counted once for the host
// service, which is marked as failing to connect.
CHostConnector::Outcome CHostConnector::Failed()
{
    m_session->GetProxyService()->GetHostServiceCounts().CountHostConnectFailure(m_session->GetHostServiceRef());
    m_session->GetHostService()->SetConnectFailed(true);
    return End(Outcome::Failed);
}

CHostConnector::Outcome CHostConnector::End(Outcome outcome)
{
    Cancel();
    return outcome;
}

// Kicks already scheduled are not withdrawn. One that still arrives finds Phase::None in Continue
// and gets Waiting.
void CHostConnector::Cancel()
{
    m_phase = Phase::None;
    m_link.reset();
}

std::unique_ptr<CSessionLink> CHostConnector::TakeLink()
{
    // Moving leaves m_link null, so a second call returns an empty pointer and a later Cancel
    // cannot close the link now owned by the caller.
    return std::move(m_link);
}

void CHostConnector::ScheduleKick()
{
    m_session->ScheduleKickAt(m_dueMs);
}
