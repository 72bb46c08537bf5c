/*
 * Turns the outcome of a host connect try into the session's next state, first installing the link
 * and, where needed, a reconnect buffer on success.
 */
#include <cstdio>

#include "proxy/HostSelectionHandshake.h"
#include "proxy/HostService.h"
#include "proxy/HspErrorStatus.h"
#include "proxy/HspRequest.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"
#include "runtime/LogLevel.h"

// The end of PSS_HS_CONNECT's work, whichever dispatch it comes in.
void CProxySession::EndHostConnect(CHostConnector::Outcome outcome)
{
    // A try still under way changes nothing, so the state and the attach stay as they are until a
    // later call brings the final outcome.
    if (outcome == CHostConnector::Outcome::Waiting)
        return;
    bool connected = outcome == CHostConnector::Outcome::Connected;
    if (connected)
        AttachConnectedHost(m_connector.TakeLink());
    m_nextState = connected ? PSS_HS_GOOD_RESPONSE : PSS_HS_ERROR_RESPONSE;
    if (!connected && m_handshake)
        m_handshake->Request().errorStatus = HSP_CONNECTION_REJECTED;
    m_resumption.EndAttach();
}

// A host service must already be bound, as its label and reconnect length are read here.
void CProxySession::AttachConnectedHost(std::unique_ptr<CSessionLink> link)
{
    CHostService* hostService = GetHostService();
    snprintf(m_hostLocalAddress, sizeof m_hostLocalAddress, "%s", link->GetLocalAddressText());
    // Empties the parameter, so the local address is copied before it; CreateReconnectBuffer needs
    // m_hostLink set to raise its read size.
    SetHostLink(std::move(link));
    Log(LOG_INFO, "%s: Connected to %s at %s. Local address: %s. HRC: %d", m_sessionName, hostService->GetLabel(),
        m_hostLink->GetPeerAddressText(), m_hostLocalAddress, m_hostReleaseCode);
    // One positive length is enough: request 0 and service 8 give true, and no buffer is created
    // here.
    bool reconnectString =
        (m_handshake && m_handshake->Request().reconnectLength > 0) || hostService->GetReconnectLength() > 0;
    if (!reconnectString)
        CreateReconnectBuffer();
    m_proxyService->GetHostServiceCounts().CountConnectionStarted(GetHostServiceRef(), CONNECTION_HOST);
}
