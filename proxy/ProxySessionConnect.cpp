#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

#include "platform/LocalTime.h"
#include "platform/SocketErrors.h"
#include "proxy/EventMonitor.h"
#include "proxy/HostSelectionHandshake.h"
#include "proxy/HostService.h"
#include "proxy/HspErrorStatus.h"
#include "proxy/HspRequest.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"
#include "runtime/Socket.h"
#include "runtime/WsaErrorText.h"

namespace {
std::atomic<int> hostConnectTimeLimitMs{CProxySession::kHostConnectTimeLimitMs};
}

void CProxySession::SetHostConnectTimeLimitForTesting(int milliseconds)
{
    hostConnectTimeLimitMs.store(milliseconds > 0 ? milliseconds : kHostConnectTimeLimitMs);
}

// The host connect never holds a pool worker: each try is a non-blocking
// connect whose end the completion port reports, bounded by a timer, and the
// pause between tries is a timer too. The session rests in PSS_HS_CONNECT
// meanwhile. The whole connect has one deadline: a try that is still
// waiting for an answer when it comes is the last one.
void CProxySession::ConnectHost(int okState, int failState)
{
    m_connectOkState = okState;
    m_connectFailState = failState;
    m_connectTry = 0;
    m_connectDeadlineMs = MonotonicMilliseconds() + hostConnectTimeLimitMs.load();
    CHostService* hostService = GetHostService();
    if (!hostService) {
        EndHostConnect(false);
        return;
    }
    if (LogLevelReaches(LOG_INFO)) {
        if (hostService->HasResolvedAddress())
            Log(LOG_INFO, "%s: Attempting to connect to host service '%s' at address %s:%d (%s)", m_sessionName,
                hostService->GetLabel(), hostService->GetAddress(), hostService->GetPort(),
                hostService->GetResolvedAddress());
        else
            Log(LOG_INFO, "%s: Attempting to connect to host service '%s' at address %s:%d", m_sessionName,
                hostService->GetLabel(), hostService->GetAddress(), hostService->GetPort());
    }
    char address[CHostService::kTextSize];
    if (!hostService->ResolveForConnect(m_sessionName, address, sizeof address)) {
        EndHostConnect(false);
        return;
    }
    if (!m_connectAddress.Parse(address, 0)) {
        Log(LOG_ERROR, "%s: Unable to resolve the '%s' host name '%s'", m_sessionName, m_proxyService->GetLabel(),
            address);
        hostService->SetConnectFailed(true);
        EndHostConnect(false);
        return;
    }
    m_connectAddress.SetPort(hostService->GetPort());
    StartConnectTry();
}

// A host name that is looked up for each connect, or an SSH client that
// the host link starts, keeps the connect with the pool.
bool CProxySession::HostConnectRunsInline() const
{
    CHostService* hostService = GetHostService();
    if (!hostService || hostService->IsSsh())
        return false;
    if (hostService->HasResolvedAddress())
        return true;
    CInetAddress numeric;
    return !hostService->GetIpResolve() && numeric.Parse(hostService->GetAddress(), 1);
}

void CProxySession::StartConnectTry()
{
    ++m_connectTry;
    int error = 0;
    std::unique_ptr<CSessionLink> link =
        m_listener->StartHostConnect(this, m_connectAddress, &m_relay.HostRead(), &m_relay.HostWrite(), &error);
    if (!link) {
        if (error != 0) {
            ConnectTryFailed(error);
        } else {
            m_proxyService->GetHostServiceCounts().CountHostConnectFailure(GetHostServiceRef());
            GetHostService()->SetConnectFailed(true);
            EndHostConnect(false);
        }
        return;
    }
    m_connectingLink = std::move(link);
    m_proxyService->RegisterLink(m_connectingLink.get());
    if (!m_connectingLink->IsConnecting()) {
        ConnectSucceeded();
        return;
    }
    if (!m_connectingLink->ArmWrite()) {
        ConnectTryFailed(kWsaInvalidArgument);
        return;
    }
    m_connectPhase = ConnectPhase::Connecting;
    m_connectDueMs = std::min(MonotonicMilliseconds() + CSocket::kConnectTimeoutMs, m_connectDeadlineMs);
    ScheduleKickAt(m_connectDueMs);
}

void CProxySession::ContinueHostConnect()
{
    int64_t now = MonotonicMilliseconds();
    switch (m_connectPhase) {
    case ConnectPhase::Connecting:
        if (m_connectingLink && m_connectingLink->TakeWriteReady()) {
            int error = m_connectingLink->FinishConnect();
            if (error == 0)
                ConnectSucceeded();
            else
                ConnectTryFailed(error);
        } else if (now >= m_connectDueMs) {
            ConnectTryFailed(kWsaTimedOut);
        }
        break;
    case ConnectPhase::Retrying:
        if (now >= m_connectDueMs)
            StartConnectTry();
        break;
    case ConnectPhase::Failing:
        if (now >= m_connectDueMs) {
            m_proxyService->GetHostServiceCounts().CountHostConnectFailure(GetHostServiceRef());
            GetHostService()->SetConnectFailed(true);
            EndHostConnect(false);
        }
        break;
    case ConnectPhase::None:
        break;
    }
}

void CProxySession::ConnectTryFailed(int error)
{
    m_connectingLink.reset();
    Log(LOG_ERROR, "%s: Host connection establishment for %s failed: %s (%d). Try %d of %d", m_sessionName,
        m_connectAddress.GetText(), WsaErrorText(error), error, m_connectTry, kHostConnectTries);
    m_proxyService->GetHostServiceCounts().CountHostConnectRetry(GetHostServiceRef());
    // The pause follows the last try too, before the failure is reported;
    // no try starts and no pause lasts past the connect's deadline.
    int64_t pauseEndMs = MonotonicMilliseconds() + kHostConnectDelayMs;
    bool retry = m_connectTry < kHostConnectTries && pauseEndMs < m_connectDeadlineMs;
    m_connectPhase = retry ? ConnectPhase::Retrying : ConnectPhase::Failing;
    m_connectDueMs = std::min(pauseEndMs, m_connectDeadlineMs);
    ScheduleKickAt(m_connectDueMs);
}

void CProxySession::ConnectSucceeded()
{
    m_listener->CompleteHostConnect(m_connectingLink.get(), kHostSocketBufferSize);
    if (m_connectTry > 1)
        Log(LOG_WARNING, "%s: Host connection establishment for %s needed %d tries", m_sessionName,
            m_connectAddress.GetText(), m_connectTry);
    CHostService* hostService = GetHostService();
    hostService->SetConnectFailed(false);
    snprintf(m_hostLocalAddress, sizeof m_hostLocalAddress, "%s", m_connectingLink->GetLocalAddressText());
    SetHostLink(std::move(m_connectingLink));
    Log(LOG_INFO, "%s: Connected to %s at %s. Local address: %s. HRC: %d", m_sessionName, hostService->GetLabel(),
        m_hostLink->GetPeerAddressText(), m_hostLocalAddress, m_hostReleaseCode);
    bool reconnectString =
        (m_handshake && m_handshake->Request().reconnectLength > 0) || hostService->GetReconnectLength() > 0;
    if (!reconnectString)
        CreateReconnectBuffer();
    m_proxyService->GetHostServiceCounts().CountConnectionStarted(GetHostServiceRef(), CONNECTION_HOST);
    EndHostConnect(true);
}

// The end of PSS_HS_CONNECT's work, whichever dispatch it comes in.
void CProxySession::EndHostConnect(bool connected)
{
    m_connectPhase = ConnectPhase::None;
    m_connectingLink.reset();
    m_nextState = connected ? m_connectOkState : m_connectFailState;
    if (!connected && m_handshake)
        m_handshake->Request().errorStatus = HSP_CONNECTION_REJECTED;
    m_resumption.EndAttach();
}
