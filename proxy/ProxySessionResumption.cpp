#include "proxy/ProxySession.h"

#include "app/Application.h"
#include "proxy/HspRequest.h"
#include "proxy/SessionIdRedaction.h"
#include "runtime/LogLevel.h"

// Handing a returning client over to its older session is not built yet:
// every requested session ID counts as expired, so the client gets a new
// session (errorstatus 1), as it does when its session is gone.
void CProxySession::ReconnectBySessionId()
{
    char redacted[kRedactedSessionIdSize];
    Log(LOG_INFO, "%s: Session ID %s expired. Creating new session", m_sessionName,
        RedactSessionId(GetRequestedSessionId(), redacted, sizeof redacted));
    if (m_request)
        m_request->errorStatus = HSP_NEW_SESSION;
    m_nextState = PSS_HS_CONNECT;
}

// Resuming in the older session after its reply: no reconnect string or
// replay yet; the client's reads start and held output is flushed.
void CProxySession::ResumeSession()
{
    m_nextState = PSS_READY;
    if (!StartRead(m_clientLink.get()))
        m_nextState = PSS_CLIENT_DEAD;
    m_attaching.store(false);
    if (m_nextState == PSS_READY)
        QueueKick();
}

// Ending the client's older sessions on a coldstart is not built yet: the
// new session is made without them being ended.
void CProxySession::DismantleForColdstart() {}
