#include "proxy/ProxySession.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/LocalTime.h"
#include "proxy/EventMonitor.h"
#include "proxy/HostService.h"
#include "proxy/HostSelectionHandshake.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ReconnectBuffer.h"
#include "proxy/SessionLink.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"
#include "runtime/StatusRows.h"
#include "runtime/TcpSocket.h"
#include "runtime/TextUtil.h"

namespace {

constexpr const char kUnregisteredName[] = "UNREG";

}  // namespace

CProxySession::CProxySession(CProxyService* proxyService, IProxyHost* application, CTcpServices* listener)
    : m_application(application),
      m_proxyService(proxyService),
      m_number(application->GetIdAllocator().NextSessionNumber()),
      m_lastActivity(application->Now()),
      m_listener(listener),
      m_createdMs(MonotonicMilliseconds())
{
    snprintf(m_clientName, sizeof m_clientName, "%s", kUnregisteredName);
    snprintf(m_sessionName, sizeof m_sessionName, "%s", kUnregisteredName);
    application->GenerateRandomId(m_sessionId);
}

CProxySession::~CProxySession()
{
    // The links' destructors count the ended connections and unregister the
    // links while the session's fields are still whole.
    m_connector.Cancel();
    SetClientLink(nullptr);
    SetHostLink(nullptr);
    m_relay.DropReconnectBuffer();
    m_handshake.reset();
    // The links have counted their ends; the session lets go of its host
    // service's entry.
    m_hostServiceRef.store(nullptr, std::memory_order_release);
}

void CProxySession::Log(int level, const char* format, ...)
{
    if (m_application->CurrentLogLevel() < level)
        return;
    va_list arguments;
    va_start(arguments, format);
    m_application->LogV(level, format, arguments);
    va_end(arguments);
}

bool CProxySession::LogLevelReaches(int level) const
{
    return m_application->CurrentLogLevel() >= level;
}

void CProxySession::SetClientLink(std::unique_ptr<CSessionLink> link)
{
    m_clientLink = std::move(link);
    m_clientAttached.store(m_clientLink != nullptr, std::memory_order_release);
}

void CProxySession::SetHostLink(std::unique_ptr<CSessionLink> link)
{
    m_hostLink = std::move(link);
    m_hostAttached.store(m_hostLink != nullptr, std::memory_order_release);
}

bool CProxySession::CreateClientLink(std::unique_ptr<CTcpSocket> socket, const CInetAddress& peer)
{
    CSpinGuard guard(m_sessionLock);
    m_resumption.BeginAttach();
    std::unique_ptr<CSessionLink> link =
        CSessionLink::Create(this, std::move(socket), &m_relay.ClientRead(), &m_relay.ClientWrite(),
                             m_proxyService->GetLabel(), false, false, m_proxyService->IsTls() != 0);
    if (!link)
        return false;
    {
        CSpinGuard useGuard(m_useCountLock);
        m_resumption.SetClientAttachTime(m_application->Now());
    }
    m_clientAddress.Assign(peer);
    link->SetPeerAddress(peer);
    snprintf(m_sessionName, sizeof m_sessionName, "%s-%u", peer.GetText(), m_number);
    snprintf(m_clientName, sizeof m_clientName, "%s", peer.GetText());
    SetClientLink(std::move(link));
    m_proxyService->RegisterLink(m_clientLink.get());
    // However the client stalls (no request, a handshake that stops, a
    // request a byte at a time), this kick ends it in time.
    ScheduleKickAt(m_createdMs + int64_t{m_proxyService->GetRequestTimeLimit()} * 1000);
    return true;
}

void CProxySession::ScheduleKickAt(int64_t dueMs)
{
    if (CEventMonitor* monitor = m_proxyService->GetEventMonitor())
        monitor->ScheduleKick(this, dueMs);
}

bool CProxySession::IsRequestOverdue(int64_t nowMs) const
{
    int state = GetCurrentState();
    bool waiting = state == PSS_STEADY || state == PSS_CONFIGURE || state == PSS_HS_WAIT_APP_REQUEST;
    return waiting && nowMs - m_createdMs >= int64_t{m_proxyService->GetRequestTimeLimit()} * 1000;
}

void CProxySession::CheckDeadlines()
{
    int64_t now = MonotonicMilliseconds();
    if (m_nextState == PSS_HS_WAIT_APP_REQUEST && IsRequestOverdue(now)) {
        Log(LOG_INFO, "%s: No host selection request within %d seconds. Closing connection", m_sessionName,
            m_proxyService->GetRequestTimeLimit());
        m_nextState = PSS_TERMINATE_SESSION;
        return;
    }
    int timeout = m_proxyService->GetWriteTimeout();
    int64_t kickDueMs = 0;
    if (!m_flow.CheckClientStall(now, timeout, m_nextState == PSS_READY, &kickDueMs)) {
        if (kickDueMs != 0)
            ScheduleKickAt(kickDueMs);
        return;
    }
    // The client's socket took nothing for the whole time: it is gone as
    // surely as one whose connection failed, and is detached the same way.
    Log(LOG_WARNING, "%s: Client %s took no data for %d seconds. Closing client link", m_sessionName,
        m_clientLink->GetPeerAddressText(), timeout);
    LoseClient();
}

int CProxySession::RunIfMoved()
{
    int next = m_nextState;
    bool resting = next == PSS_HS_WAIT_APP_REQUEST || next == GetCurrentState();
    if (resting && next != PSS_READY)
        return 1;
    return RunStateMachine();
}

void CProxySession::AddUse()
{
    CSpinGuard guard(m_useCountLock);
    ++m_useCount;
}

void CProxySession::ReleaseUse()
{
    CSpinGuard guard(m_useCountLock);
    if (m_useCount > 0)
        --m_useCount;
}

int CProxySession::GetUseCount()
{
    CSpinGuard guard(m_useCountLock);
    return m_useCount;
}

void CProxySession::QueueState(int state)
{
    m_proxyService->QueueSessionRequest(this, PSDT_STATE, state);
}

void CProxySession::QueueIo()
{
    m_proxyService->QueueSessionRequest(this, PSDT_IO, 0);
}

void CProxySession::QueueKick()
{
    m_proxyService->QueueSessionRequest(this, PSDT_KICKER, 0);
}

void CProxySession::Abort(int reason)
{
    int state = reason == ABORT_INACTIVITY         ? PSS_HOST_INACTIVE
                : reason == ABORT_PROGRAM_SHUTDOWN ? PSS_PROGRAM_SHUTDOWN
                                                   : PSS_TERMINATE_SESSION;
    m_aborted.store(true, std::memory_order_release);
    QueueState(state);
}

void CProxySession::ForceHostDisconnect()
{
    m_hostReleaseCode = 3;
}

int CProxySession::IsShutdownOrDetached()
{
    return m_application->IsShuttingDown() || !HasClientLink() ? 1 : 0;
}

int CProxySession::MatchesClientAddress(const CInetAddress& address, int ignorePort)
{
    return CInetAddress::Equals(m_clientAddress, address, ignorePort ? 0 : 1);
}

CSessionLink* CProxySession::GetLinkForMessage(const CProxyMessage* message) const
{
    if (message == &m_relay.ClientRead())
        return m_clientLink.get();
    if (message == &m_relay.HostRead())
        return m_hostLink.get();
    return nullptr;
}

const char* CProxySession::GetRequestedSessionId() const
{
    return m_handshake ? m_handshake->Request().sessionId : "";
}

void CProxySession::SetNames(const char* sessionName, const char* clientName)
{
    CSpinGuard guard(m_namesLock);
    snprintf(m_sessionName, sizeof m_sessionName, "%s", sessionName);
    snprintf(m_clientName, sizeof m_clientName, "%s", clientName);
}

std::string CProxySession::CopyName() const
{
    CSpinGuard guard(m_namesLock);
    return m_sessionName;
}

int CProxySession::Dispatch(int type, int state)
{
    AddUse();
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Session dispatched (%s:%s)", m_sessionName, ProxySessionDispatchTypeName(type),
            ProxySessionStateName(state));
    int result = 1;
    m_sessionLock.Lock();
    // A state that an inline relay step reached runs before anything else,
    // as it would have right after its step.
    if (m_inlineStatePending && !IgnoresStep(type, state)) {
        m_inlineStatePending = false;
        result = RunStateMachine();
    }
    if (result == 0) {
        // The session reached its end; the step has nothing left to act on.
    } else if (IgnoresStep(type, state)) {
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Ignoring %s:%s in state %s", m_sessionName, ProxySessionDispatchTypeName(type),
                ProxySessionStateName(state), ProxySessionStateName(GetCurrentState()));
    } else if (type == PSDT_IO) {
        result = DispatchIo();
    } else if (type == PSDT_KICKER) {
        CheckDeadlines();
        if (m_connector.IsUnderWay())
            EndHostConnect(m_connector.Continue());
        FlushToClient();
        FlushToHost();
        // An SSH host link kicks its session when it has output that no host
        // read carries, and its set-up clock kicks it too.
        if (GetCurrentState() == PSS_READY && m_nextState == PSS_READY && HostUsesSsh())
            PollHostOutput();
        PollDetachedHost();
        ResumePausedReads();
        result = RunIfMoved();
    } else {
        m_nextState = state;
        result = RunStateMachine();
    }
    m_sessionLock.Unlock();
    ReleaseUse();
    return result;
}

// Every completion that arrived for the session, each followed by the
// state machine: reads of either link, the end of a connect, and sockets
// that have room again.
int CProxySession::DispatchIo()
{
    int result = 1;
    bool ran = false;
    // Outside the pool the steps stop at a state left to a pool job: the
    // completions behind it wait for that job, in their order.
    auto goOn = [&] { return result != 0 && !m_inlineStatePending; };
    if (m_connector.HasAnswer()) {
        EndHostConnect(m_connector.Continue());
        result = RunIfMoved();
        ran = true;
    }
    if (goOn() && m_clientLink && m_clientLink->TakeCompletion()) {
        m_lastActivity.store(m_application->Now());
        OnClientIo();
        result = RunStateMachine();
        ran = true;
    }
    if (goOn() && m_hostLink && m_hostLink->TakeCompletion()) {
        m_lastActivity.store(m_application->Now());
        OnHostIo();
        result = RunStateMachine();
        ran = true;
    }
    if (goOn() && m_clientLink && m_clientLink->TakeWriteReady()) {
        OnClientWritable();
        result = RunIfMoved();
        ran = true;
    }
    if (goOn() && m_hostLink && m_hostLink->TakeWriteReady()) {
        OnHostWritable();
        result = RunIfMoved();
        ran = true;
    }
    if (goOn() && !ran)
        result = RunIfMoved();
    return result;
}

bool CProxySession::TryRelayInline()
{
    if (!m_sessionLock.TryLock())
        return false;
    bool runs = !m_terminating && !IsAborted() && !m_inlineStatePending && !m_application->IsShuttingDown() &&
                (RelayRunsInline() || SetUpStepRunsInline());
    if (!runs) {
        m_sessionLock.Unlock();
        return false;
    }
    AddUse();
    m_steppingInline = true;
    DispatchIo();
    EndInlineStep();
    return true;
}

// Ends a step run outside the pool, under the session's lock and a use: a
// state that may wait (an end of file, an error, a look-up) is left to a
// pool job, which runs it before anything else.
void CProxySession::EndInlineStep()
{
    m_steppingInline = false;
    bool deferred = m_inlineStatePending;
    m_sessionLock.Unlock();
    if (deferred)
        QueueIo();
    ReleaseUse();
}

void CProxySession::StartInline(int state)
{
    if (!m_proxyService->UseSession(this, m_number))
        return;
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Session dispatched (%s:%s)", m_sessionName, ProxySessionDispatchTypeName(PSDT_STATE),
            ProxySessionStateName(state));
    m_sessionLock.Lock();
    m_steppingInline = true;
    m_nextState = state;
    RunStateMachine();
    EndInlineStep();
}

bool CProxySession::RelayRunsInline() const
{
    if (GetCurrentState() != PSS_READY || m_nextState != PSS_READY || !m_clientLink || !m_hostLink ||
        m_resumption.IsAttaching() || m_connector.IsUnderWay())
        return false;
    // An SSH host link relays inline once its set-up is over: its steps
    // then only move bytes through the SSH client's buffers and never wait.
    if (HostUsesSsh() && m_hostLink->IsReady() != 1)
        return false;
    // Streams too: the monitor's threads move the streams of many sessions at
    // once, and the read that follows a full one completes without a hand-off.
    return true;
}

// The request over a plain stream (a TLS handshake stays with the pool),
// parsed where only listed host services can answer it; the end of a host
// connect try.
bool CProxySession::SetUpStepRunsInline() const
{
    int current = GetCurrentState();
    if (m_nextState == PSS_HS_WAIT_APP_REQUEST)
        return (current == PSS_CONFIGURE || current == PSS_HS_WAIT_APP_REQUEST) && m_clientLink &&
               m_clientLink->HasCompletion() && m_clientLink->SendsPartially() && !m_hostLink &&
               !m_proxyService->IsUnrestricted();
    return current == PSS_HS_CONNECT && m_nextState == PSS_HS_CONNECT && m_connector.HasAnswer() &&
           m_connector.RunsInline();
}

bool CProxySession::StateRunsInline(int state) const
{
    switch (state) {
    case PSS_CONFIGURE:
    case PSS_HS_WAIT_APP_REQUEST:
    case PSS_READY:
        return true;
    case PSS_HS_CONNECT:
    case PSS_HS_GOOD_RESPONSE:
        return m_connector.RunsInline();
    default:
        return false;
    }
}

// After PSS_TERMINATE_SESSION only the two flush markers lead on: a late
// abort, kick or I/O dispatch must not start a second termination; before
// it, a flush marker must not end a live session. The time-outs queued by
// the sweeper only apply to a session that waits in PSS_READY.
bool CProxySession::IgnoresStep(int type, int state) const
{
    bool flushMarker = type == PSDT_STATE && (state == PSS_FLUSH_AGAIN || state == PSS_END_FLUSH);
    if (m_terminating)
        return !flushMarker;
    if (flushMarker)
        return true;
    bool timeOut = state == PSS_CLIENT_INACTIVE || state == PSS_HOST_INACTIVE;
    return type == PSDT_STATE && timeOut && GetCurrentState() != PSS_READY;
}

int CProxySession::RunStateMachine()
{
    for (;;) {
        if (m_steppingInline && !StateRunsInline(m_nextState)) {
            m_inlineStatePending = true;
            return 1;
        }
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Session state from: %s (%d), to: %s (%d)", m_sessionName,
                ProxySessionStateName(GetCurrentState()), GetCurrentState(), ProxySessionStateName(m_nextState),
                m_nextState);
        m_currentState.store(m_nextState, std::memory_order_relaxed);
        bool goOn = true;
        if (RunHandler(m_nextState, &goOn) == 0)
            return 0;
        if (!goOn)
            return 1;
    }
}

int CProxySession::RunHandler(int state, bool* goOn)
{
    switch (state) {
    case PSS_CONFIGURE:
        BeginHostSelection();
        *goOn = !m_clientLink;
        return 1;
    case PSS_HS_WAIT_APP_REQUEST:
        *goOn = ReadHspMessage() != 0;
        return 1;
    case PSS_HS_COLDSTART:
        m_resumption.DismantleForColdstart();
        QueueState(PSS_HS_CONNECT);
        *goOn = false;
        return 1;
    case PSS_HS_CONNECT:
        // The connect goes on through completions and timers, which lead to
        // the reply's state when it ends.
        if (!m_connector.IsUnderWay())
            EndHostConnect(m_connector.Start());
        if (m_connector.IsUnderWay())
            *goOn = false;
        return 1;
    case PSS_HS_RECONNECT:
        m_resumption.ReconnectBySessionId();
        return 1;
    case PSS_HS_RECONNECT2:
        SendHspResponse(PSS_READY, PSS_TERMINATE_SESSION);
        if (m_nextState != PSS_TERMINATE_SESSION)
            m_resumption.ResumeSession();
        EndHostSelection();
        return 1;
    case PSS_HS_ERROR_RESPONSE:
        SendHspResponse(PSS_TERMINATE_SESSION, PSS_TERMINATE_SESSION);
        EndHostSelection();
        return 1;
    case PSS_HS_GOOD_RESPONSE:
        SendHspResponse(PSS_READY, PSS_DESTROY);
        EndHostSelection();
        if (m_nextState == PSS_READY) {
            m_setUp.store(true, std::memory_order_release);
            ArmReadsAfterReply();
            // An SSH host's first output comes by polls, which a kick
            // starts; over any other host what the reply's step left waiting
            // goes out at once.
            if (HostUsesSsh()) {
                QueueKick();
            } else if (m_nextState == PSS_READY) {
                FlushToHost();
                FlushToClient();
            }
        }
        return 1;
    case PSS_READY:
        if (m_hostLink) {
            *goOn = false;
            return 1;
        }
        m_nextState = PSS_HOST_DISCONNECT;
        return 1;
    case PSS_CLIENT_INACTIVE:
        OnClientInactive();
        return 1;
    case PSS_CLIENT_DEAD:
        OnClientDead();
        return 1;
    case PSS_CLIENT_EOF:
        OnClientEof();
        return 1;
    case PSS_HOST_DISCONNECT:
        if (m_hostLink)
            Log(LOG_INFO, "%s: Host now disconnected", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
        return 1;
    case PSS_HOST_UNSOL_ABORT:
        Log(LOG_INFO, "%s: Aborting session due to undeliverable host output", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
        return 1;
    case PSS_HOST_INACTIVE:
        OnHostInactive();
        return 1;
    case PSS_HOST_DEAD:
        if ((m_relay.HostRead().IsEof() || m_relay.HostPoll().IsEof()) && !(m_hostLink && m_hostLink->EndedLocally()))
            Log(LOG_WARNING, "%s: Aborting session due to host connection closure", m_sessionName);
        else
            Log(LOG_ERROR, "%s: Aborting session due to host communication problem", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
        return 1;
    case PSS_HOST_UI_PENDING:
        OnHostUiPending();
        return 1;
    case PSS_TERMINATE_SESSION:
        OnTerminateSession();
        *goOn = false;
        return 1;
    case PSS_FLUSH_AGAIN:
        if (CEventMonitor* monitor = m_proxyService->GetEventMonitor())
            monitor->PostEvent(this, CEventMonitor::kEventQueueFlushMarker);
        *goOn = false;
        return 1;
    case PSS_END_FLUSH:
        m_nextState = PSS_DESTROY;
        return 1;
    case PSS_PROGRAM_SHUTDOWN:
        if (LogLevelReaches(LOG_WARNING))
            Log(LOG_WARNING, "%s: Aborting session due to program shutdown", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
        return 1;
    case PSS_DESTROY:
        return 0;
    default:
        // The states that no road enters (legacy connects, client rejection)
        // would loop here for ever; they end the session like any unknown one.
        Log(LOG_ERROR, "Unknown session state %d", state);
        m_nextState = PSS_DESTROY;
        return 1;
    }
}

void CProxySession::BeginHostSelection()
{
    BindHostService(nullptr);
    if (m_handshake)
        m_handshake->Begin();
    m_hostReleaseCode = 0;
    m_resumption.ForgetClientNonce();
    if (!m_clientLink) {
        Log(LOG_ERROR, "%s: Client link creation failed.", m_sessionName);
        m_nextState = PSS_CLIENT_DEAD;
        return;
    }
    if (!m_handshake)
        m_handshake.reset(new (std::nothrow) CHostSelectionHandshake);
    if (!m_handshake) {
        m_nextState = PSS_TERMINATE_SESSION;
        return;
    }
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Begin new host selection session for ident %u", m_sessionName, m_clientLink->GetId());
    m_nextState = PSS_HS_WAIT_APP_REQUEST;
    if (!StartRead(m_clientLink.get()))
        m_nextState = PSS_CLIENT_DEAD;
}

// Both links start reading once the client has its reply; what the client
// sent behind its request and its channel still holds goes to the host
// first.
void CProxySession::ArmReadsAfterReply()
{
    if (!DrainPendingClientInput())
        return;
    if (!StartRead(m_clientLink.get()))
        m_nextState = PSS_CLIENT_DEAD;
    else if (!StartRead(m_hostLink.get()))
        m_nextState = PSS_HOST_DEAD;
}

bool CProxySession::StartRead(CSessionLink* link)
{
    if (!link)
        return false;
    // A host read that streams is posted now, bounded by the client's room;
    // one that waits for readability is bounded when it is received.
    if (link == m_hostLink.get())
        link->SetReadLimit(link->GetReadMessage()->WasFilled() ? m_flow.HostReadLimit() : -1);
    bool started = link->StartRead() == 1;
    ReleaseIdleStorage();
    return started;
}

bool CProxySession::ClientIsIdle(int64_t now) const
{
    int timeout = m_proxyService->GetTimeout();
    return timeout != 0 && GetLastActivity() < now - timeout;
}

void CProxySession::OnClientInactive()
{
    m_nextState = PSS_READY;
    // The sweeper saw the session idle a moment ago; a completion since then
    // keeps the client.
    if (!m_clientLink || !ClientIsIdle(m_application->Now()))
        return;
    m_proxyService->GetHostServiceCounts().CountConnectionTimedOut(GetHostServiceRef(), CONNECTION_CLIENT);
    Log(LOG_INFO,
        "%s: Closing inactive client link (no activity for %d seconds). Host link will be closed %d seconds from now.",
        m_sessionName, m_proxyService->GetTimeout(), m_hostTimeout);
    DetachClient();
    m_lastActivity.store(m_application->Now());
    ResumePausedReads();
}

void CProxySession::OnHostInactive()
{
    // The sweeper saw a detached idle session a moment ago; a client that
    // came back or a completion since then keeps it.
    int64_t now = m_application->Now();
    bool detached = !m_clientLink || m_application->IsShuttingDown();
    if (!detached || GetLastActivity() >= now - m_hostTimeout) {
        m_nextState = PSS_READY;
        return;
    }
    m_aborted.store(true, std::memory_order_release);
    m_proxyService->GetHostServiceCounts().CountConnectionTimedOut(GetHostServiceRef(), CONNECTION_HOST);
    Log(LOG_INFO, "%s: Closing inactive session (no client connection for %d seconds)", m_sessionName, m_hostTimeout);
    m_nextState = PSS_TERMINATE_SESSION;
}

bool CProxySession::HostReleaseCodeIs(int first, int second) const
{
    return m_hostReleaseCode == first || m_hostReleaseCode == second;
}

bool CProxySession::HostStillAuthenticating() const
{
    return m_hostLink && !m_hostLink->IsReady();
}

void CProxySession::OnClientDead()
{
    if (m_clientLink) {
        m_proxyService->GetHostServiceCounts().CountConnectionAborted(GetHostServiceRef(), CONNECTION_CLIENT);
        DetachClient();
    }
    if (HostReleaseCodeIs(1, 3)) {
        Log(LOG_INFO, "%s: Client connection aborted. Closing entire session", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
    } else if (HostStillAuthenticating()) {
        Log(LOG_INFO, "%s: Client connection aborted while host connection still authenticating. Closing entire session",
            m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
    } else {
        m_nextState = PSS_READY;
        ResumePausedReads();
    }
}

void CProxySession::OnClientEof()
{
    DetachClient();
    if (HostReleaseCodeIs(2, 3)) {
        Log(LOG_INFO, "%s: Client connection closed. Closing entire session", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
    } else if (HostStillAuthenticating()) {
        Log(LOG_INFO, "%s: Client connection closed while host connection still authenticating. Closing entire session",
            m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
    } else {
        m_nextState = PSS_READY;
        ResumePausedReads();
    }
}

void CProxySession::LogEndOfFile(const CSessionLink* link)
{
    if (link->EndedLocally())
        Log(LOG_INFO, "%s: Ended the SSH session on %s %s", m_sessionName, link->GetName(), link->GetPeerAddressText());
    else
        Log(LOG_INFO, "%s: Encountered end-of-file on %s %s", m_sessionName, link->GetName(),
            link->GetPeerAddressText());
}

void CProxySession::OnHostUiPending()
{
    if (!m_clientLink || !m_hostLink) {
        Log(LOG_INFO, "%s: Connection closed while SSH authenticating -- aborting", m_sessionName);
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    m_nextState = PSS_READY;
    PollHostOutput();
    ResumePausedReads();
}

void CProxySession::OnTerminateSession()
{
    ReportUndeliveredOutput();
    m_connector.Cancel();
    DeleteLink(m_clientLink);
    DeleteLink(m_hostLink);
    m_terminating = true;
    if (CEventMonitor* monitor = m_proxyService->GetEventMonitor())
        monitor->PostEvent(this, CEventMonitor::kRequeueFlushMarker);
}

CProxySession::HeldStorage CProxySession::GetHeldStorage() const
{
    HeldStorage held;
    held.clientRead = m_relay.ClientRead().GetCapacity();
    held.clientWrite = m_relay.ClientWrite().GetCapacity();
    held.hostRead = m_relay.HostRead().GetCapacity();
    held.hostWrite = m_relay.HostWrite().GetCapacity();
    if (const CReconnectBuffer* buffer = m_relay.GetReconnectBuffer()) {
        held.reconnect = buffer->GetStorage();
        held.reconnectSize = buffer->GetSize();
    }
    return held;
}

void CProxySession::LogStatus()
{
    char lastActivity[32];
    FormatTime(GetLastActivity(), lastActivity, sizeof lastActivity);
    Log(LOG_INFO,
        "%s Client read: %llu, written: %llu, Host read: %llu, written: %llu, reconns: %d, State: %s , Client %s, "
        "Host %s, Last Act: %s, Local Addr: %s",
        m_clientName, static_cast<unsigned long long>(m_relay.GetClientBytesRead()),
        static_cast<unsigned long long>(m_relay.GetClientBytesWritten()),
        static_cast<unsigned long long>(m_relay.GetHostBytesRead()),
        static_cast<unsigned long long>(m_relay.GetHostBytesWritten()), m_resumption.GetReconnections(),
        ProxySessionStateName(GetCurrentState()), HasClientLink() ? "up" : "down",
        m_hostAttached.load() ? "up" : "down", lastActivity, m_hostLocalAddress);
}

SessionStatusRow CProxySession::StatusRow()
{
    char lastActivity[32] = "";
    int64_t last = GetLastActivity();
    if (last != 0)
        FormatTime(last, lastActivity, sizeof lastActivity);
    char attachTime[32];
    char rowId[48];
    {
        CSpinGuard guard(m_useCountLock);
        if (HasClientLink())
            FormatTime(m_resumption.GetClientAttachTime(), attachTime, sizeof attachTime);
        else
            snprintf(attachTime, sizeof attachTime, "%s", "Not connected");
        snprintf(rowId, sizeof rowId, "%s%u", m_application->GetInstanceTag(), m_number);
    }
    char clientText[kNameSize + kStationIdSize + 2];
    if (m_stationId[0])
        snprintf(clientText, sizeof clientText, "%s %s", m_clientName, m_stationId);
    else
        snprintf(clientText, sizeof clientText, "%s", m_clientName);
    CHostService* hostService = GetHostService();
    return {rowId, clientText, m_proxyService->GetLabel(), hostService ? hostService->GetLabel() : "", attachTime,
            lastActivity};
}
