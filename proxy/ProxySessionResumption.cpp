#include <cstdio>
#include <cstring>
#include <new>

#include "platform/Sleep.h"
#include "proxy/CaptureLinkData.h"
#include "proxy/HostService.h"
#include "proxy/HostSelectionHandshake.h"
#include "proxy/HspRequest.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/ReconnectBuffer.h"
#include "proxy/SessionIdRedaction.h"
#include "proxy/SessionLink.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"

namespace {

constexpr const char kReconnectTag[] = " Reconnect ";
// The most coldstart victims found by client address.
constexpr int kColdstartCapacity = 50;
// How long a hand-over waits for a busy older session before it refuses the
// client as a flood: one pass of the older session's state machine is short.
constexpr int kOlderLockTries = 2000;
// The reconnect-string bytes shown in the DEBUG line.
constexpr int kReconnectShownBytes = 256;

// Releases a use taken by a table look-up when it leaves scope.
class CSessionUse {
public:
    explicit CSessionUse(CProxySession* session) : m_session(session) {}
    ~CSessionUse()
    {
        if (m_session)
            m_session->ReleaseUse();
    }
    CSessionUse(const CSessionUse&) = delete;
    CSessionUse& operator=(const CSessionUse&) = delete;

private:
    CProxySession* m_session;
};

}  // namespace

void CProxySession::ReconnectBySessionId()
{
    char redacted[kRedactedSessionIdSize];
    RedactSessionId(GetRequestedSessionId(), redacted, sizeof redacted);
    CProxySession* older = m_proxyService->FindSessionById(this);
    CSessionUse use(older);
    if (older && !LockOlderSession(older)) {
        Log(LOG_ERROR, "%s: Ignoring connection flood from client", m_sessionName);
        m_handshake->Request().errorStatus = HSP_NO_HOST_RESPONSE;
        m_nextState = PSS_HS_ERROR_RESPONSE;
        return;
    }
    // A session that is ending or lost its host cannot take the client; one
    // still connecting its host is taking another client (refused below).
    if (older && (older->m_terminating || older->IsAborted() || (!older->m_hostLink && !older->m_attaching.load()))) {
        older->m_sessionLock.Unlock();
        older = nullptr;
    }
    if (!older) {
        Log(LOG_INFO, "%s: Session ID %s expired. Creating new session", m_sessionName, redacted);
        m_handshake->Request().errorStatus = HSP_NEW_SESSION;
        m_nextState = PSS_HS_CONNECT;
        return;
    }
    int refusal = RefuseHandOver(older);
    if (refusal == 0)
        HandOverClient(older);
    older->m_sessionLock.Unlock();
    if (refusal == 0) {
        older->QueueState(PSS_HS_RECONNECT2);
        m_nextState = PSS_TERMINATE_SESSION;
    } else {
        if (refusal == PSS_HS_CONNECT)
            older->QueueState(PSS_HOST_DISCONNECT);
        m_nextState = refusal;
    }
}

// This session's lock is held. Locks of two sessions are taken in the order
// of their addresses; out of that order the older session is only tried,
// and given up at once when it is itself handing a client over (it may be
// waiting for this session's lock).
bool CProxySession::LockOlderSession(CProxySession* older)
{
    bool inOrder = this < older;
    for (int tries = 0; tries < kOlderLockTries; ++tries) {
        if (older->m_sessionLock.TryLock()) {
            // A state that an inline relay step of the older session reached
            // (its client's reset, say) concerns the client link of that
            // moment: it runs on its own step before the session takes a new
            // client, or it would end the new one.
            if (!older->m_inlineStatePending || older->m_terminating)
                return true;
            older->m_sessionLock.Unlock();
        }
        if (!inOrder && older->GetCurrentState() == PSS_HS_RECONNECT)
            return false;
        SleepMilliseconds(1);
    }
    return false;
}

int CProxySession::RefuseHandOver(CProxySession* older)
{
    char redacted[kRedactedSessionIdSize];
    RedactSessionId(GetRequestedSessionId(), redacted, sizeof redacted);
    const HspRequest& request = m_handshake->Request();
    if (request.encryption && older->m_clientNonceLength > 0 && older->m_clientNonceLength == request.nonceLength &&
        memcmp(older->m_clientNonce, request.clientNonce, static_cast<size_t>(older->m_clientNonceLength)) == 0) {
        Log(LOG_ERROR, "%s: Client reused the previous nonce", m_sessionName);
        m_handshake->Request().errorStatus = HSP_ENCRYPTION_ERROR;
        return PSS_HS_ERROR_RESPONSE;
    }
    if (older->m_attaching.load()) {
        Log(LOG_ERROR, "%s: Ignoring connection flood from client", m_sessionName);
        m_handshake->Request().errorStatus = HSP_NO_HOST_RESPONSE;
        return PSS_HS_ERROR_RESPONSE;
    }
    if (older->m_hostReleaseCode == 3) {
        Log(LOG_INFO, "%s: Session ID %s was configured to always close connection. Creating new session",
            m_sessionName, redacted);
        m_handshake->Request().errorStatus = HSP_NEW_TARGET;
        return PSS_HS_CONNECT;
    }
    if (older->GetHostService() != request.hostService) {
        Log(LOG_INFO, "%s: Session ID %s was for different application. Creating new session", m_sessionName,
            redacted);
        m_handshake->Request().errorStatus = HSP_NEW_TARGET;
        return PSS_HS_CONNECT;
    }
    return 0;
}

// Both session locks are held.
void CProxySession::HandOverClient(CProxySession* older)
{
    if (LogLevelReaches(LOG_DEBUG)) {
        Log(LOG_DEBUG, "%s: Begin host selection reconnect session for ident %u", m_sessionName,
            m_clientLink ? m_clientLink->GetId() : 0u);
        Log(LOG_DEBUG, "%s: Transferring new client link %s to session %s", m_sessionName,
            m_clientLink ? m_clientLink->GetPeerAddressText() : "", older->m_sessionName);
    }
    std::unique_ptr<CSessionLink> link = std::move(m_clientLink);
    m_clientAttached.store(false, std::memory_order_release);
    older->AttachClientLink(std::move(link));
    // The older session replies with this client's handshake and keeps
    // what its request says for the rest of its life.
    older->m_handshake = std::move(m_handshake);
    older->m_hostReleaseCode = m_hostReleaseCode;
    older->m_clientNonceLength = m_clientNonceLength;
    memcpy(older->m_clientNonce, m_clientNonce, sizeof older->m_clientNonce);
    older->m_attaching.store(true);
    CHostService* hostService = older->GetHostService();
    bool reconnectString = older->m_handshake->Request().reconnectLength > 0 ||
                           (hostService && hostService->GetReconnectLength() > 0);
    if (!older->m_relay.GetReconnectBuffer() && !reconnectString)
        older->CreateReconnectBuffer();
}

// Runs on the older session under its lock.
void CProxySession::AttachClientLink(std::unique_ptr<CSessionLink> link)
{
    if (!link)
        return;
    char sessionName[kNameSize];
    char clientName[kNameSize];
    snprintf(sessionName, sizeof sessionName, "%s-%u", link->GetPeerAddressText(), m_number);
    snprintf(clientName, sizeof clientName, "%s", link->GetPeerAddressText());
    if (m_clientLink) {
        Log(LOG_INFO, "%s: Dismantling client link %s to make room for %s", m_sessionName,
            m_clientLink->GetPeerAddressText(), sessionName);
        DeleteLink(m_clientLink);
        m_relay.ClientRead().Reset();
        m_relay.ClientRead().ReleaseStorage();
    }
    m_proxyService->UnregisterLink(link.get());
    link->SetSession(this);
    link->SetMessages(&m_relay.ClientRead(), &m_relay.ClientWrite());
    m_proxyService->RegisterLink(link.get());
    int64_t now = m_application->Now();
    {
        CSpinGuard guard(m_useCountLock);
        m_clientAttachTime = now;
    }
    // The client's request just arrived on this link: that is the client's
    // latest activity, however long the session sat without a client, so the
    // sweeper does not close a client that has only just come back.
    m_lastActivity.store(now);
    m_clientAddress.Assign(link->GetPeerAddress());
    ReportUndeliveredOutput();
    SetNames(sessionName, clientName);
    SetClientLink(std::move(link));
    m_clientReadPaused = false;
    m_clientStallSinceMs = 0;
    m_reconnections.fetch_add(1);
    m_attaching.store(false);
}

int CProxySession::GetReconnectString(const unsigned char** bytes, const char** source) const
{
    if (m_handshake && m_handshake->Request().reconnectLength > 0) {
        *bytes = m_handshake->Request().reconnect;
        *source = "client";
        return m_handshake->Request().reconnectLength;
    }
    CHostService* hostService = GetHostService();
    *source = "config";
    *bytes = hostService ? hostService->GetReconnectString() : nullptr;
    return hostService ? hostService->GetReconnectLength() : 0;
}

void CProxySession::ResumeSession()
{
    const unsigned char* bytes = nullptr;
    const char* source = "";
    int length = GetReconnectString(&bytes, &source);
    if (length > 0 && LogLevelReaches(LOG_DEBUG)) {
        char hex[kReconnectShownBytes * 2 + 1] = {};
        int shown = length < kReconnectShownBytes ? length : kReconnectShownBytes;
        for (int i = 0; i < shown; ++i)
            snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
        Log(LOG_DEBUG, "%s: Using reconnect string '%s' (%d) from %s", m_sessionName, hex, length, source);
    }
    if (length > 0)
        SendReconnectString(bytes, length, PSS_READY, PSS_HOST_DISCONNECT);
    else if (m_relay.GetReconnectBuffer() && m_relay.GetReconnectBuffer()->HasData())
        ReplayReconnectBuffer();
    else
        m_nextState = PSS_READY;
    if (m_nextState == PSS_READY) {
        if (!StartRead(m_clientLink.get()))
            m_nextState = PSS_CLIENT_DEAD;
        CHostService* hostService = GetHostService();
        Log(LOG_INFO, "%s: Reconnected to %s at %s. Local address: %s. HRC: %d", m_sessionName,
            hostService ? hostService->GetLabel() : "", m_hostLink ? m_hostLink->GetPeerAddressText() : "",
            m_hostLocalAddress, m_hostReleaseCode);
    }
    m_attaching.store(false);
    if (m_nextState == PSS_READY)
        QueueKick();
}

void CProxySession::ReplayReconnectBuffer()
{
    // Output kept in "Client Write" after a failed write to the old client
    // is already recorded in the buffer: the replay delivers it, so the kick
    // that follows must not send it a second time (PrepareReplay drops it).
    if (m_relay.PrepareReplay()) {
        CProxyMessage& replay = m_relay.Replay();
        SendReconnectBuffer(reinterpret_cast<const unsigned char*>(replay.GetBuffer()), replay.GetLength(), PSS_READY,
                            PSS_HOST_DISCONNECT);
    }
    // The channel holds what the socket did not take: the scratch is done with.
    m_relay.EndReplay();
}

void CProxySession::SendReconnectString(const unsigned char* bytes, int length, int okState, int failState)
{
    if (!m_hostLink) {
        m_nextState = failState;
        return;
    }
    CProxyMessage& clientRead = m_relay.ClientRead();
    if (!m_relay.StageReconnectString(bytes, length)) {
        m_nextState = failState;
        return;
    }
    Capture(kReconnectTag, m_clientLink.get(), m_hostLink.get(), clientRead, m_relay.GetCodeSet());
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Sending reconnect string of length %d to %s", m_sessionName, length,
            m_proxyService->GetLabel());
    bool written = m_hostLink->QueueWrite(clientRead.GetBuffer(), clientRead.GetLength()) == 1;
    if (written && m_hostLink->PendingOutput() > 0)
        written = m_hostLink->ArmWrite() == 1;
    clientRead.Reset();
    m_nextState = written ? okState : failState;
}

void CProxySession::SendReconnectBuffer(const unsigned char* bytes, int length, int okState, int failState)
{
    if (!m_hostLink || !m_clientLink) {
        m_nextState = failState;
        return;
    }
    // The replay may already sit in the scratch message (ReplayReconnectBuffer).
    CProxyMessage& replay = m_relay.Replay();
    if (reinterpret_cast<const char*>(bytes) != replay.GetBuffer()) {
        replay.Reset();
        if (!replay.Reserve(length)) {
            m_nextState = failState;
            return;
        }
        memcpy(replay.GetBuffer(), bytes, static_cast<size_t>(length));
        replay.SetLength(length);
    }
    Capture(kReconnectTag, m_hostLink.get(), m_clientLink.get(), replay, m_relay.GetCodeSet());
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Sending reconnect buffer of length %d to %s", m_sessionName, length,
            m_proxyService->GetLabel());
    bool written = m_clientLink->QueueWrite(replay.GetBuffer(), replay.GetLength()) == 1;
    if (written && m_clientLink->PendingOutput() > 0) {
        written = m_clientLink->ArmWrite() == 1;
        NoteClientProgress(false);
    }
    replay.Reset();
    m_nextState = written ? okState : failState;
}

// The victims are aborted without their locks; each ends on its own road.
void CProxySession::DismantleForColdstart()
{
    CProxySession* named = nullptr;
    if (m_handshake && m_handshake->Request().HasSessionId())
        named = m_proxyService->FindSessionById(this);
    CSessionUse namedUse(named);
    if (named && m_proxyService->HasSession(named)) {
        Log(LOG_INFO, "%s: Dismantling old session %s per coldstart request", m_sessionName, named->GetName());
        named->Abort(ABORT_COLDSTART);
    }
    CProxySession* found[kColdstartCapacity];
    int count = m_proxyService->FindSessionsByClientAddress(this, found, kColdstartCapacity);
    for (int i = 0; i < count; ++i) {
        CProxySession* session = found[i];
        if (session != this && session != named && m_proxyService->HasSession(session)) {
            Log(LOG_INFO, "%s: Dismantling old session %s per Coldstart request.", m_sessionName, session->GetName());
            session->Abort(ABORT_COLDSTART);
        }
        session->ReleaseUse();
    }
}
