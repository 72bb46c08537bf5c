#include "proxy/HostSelectionHandshake.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLink.h"

// The parts of the session that its resumption moves when a returning
// client is handed over from the session it connected on to the older one.

std::unique_ptr<CHostSelectionHandshake> CProxySession::TakeHandshake()
{
    return std::move(m_handshake);
}

void CProxySession::AdoptHandshake(std::unique_ptr<CHostSelectionHandshake> handshake)
{
    m_handshake = std::move(handshake);
}

std::unique_ptr<CSessionLink> CProxySession::ReleaseClientLink()
{
    std::unique_ptr<CSessionLink> link = std::move(m_clientLink);
    m_clientAttached.store(false, std::memory_order_release);
    return link;
}

void CProxySession::AttachClientLink(std::unique_ptr<CSessionLink> link, const CInetAddress& address, int64_t now)
{
    m_lastActivity.store(now);
    m_clientAddress.Assign(address);
    SetClientLink(std::move(link));
    m_flow.ForgetClient();
}
