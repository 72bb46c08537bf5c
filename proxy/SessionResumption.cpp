#include "proxy/SessionResumption.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Sleep.h"
#include "proxy/HostService.h"
#include "proxy/HostSelectionHandshake.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/ReconnectBuffer.h"
#include "proxy/SessionIdRedaction.h"
#include "proxy/SessionHandOver.h"
#include "proxy/SessionLink.h"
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

void CSessionResumption::Log(int level, const char* format, ...) const
{
    IProxyHost* application = m_session->GetApplication();
    if (application->CurrentLogLevel() < level)
        return;
    va_list arguments;
    va_start(arguments, format);
    application->LogV(level, format, arguments);
    va_end(arguments);
}

bool CSessionResumption::LogLevelReaches(int level) const
{
    return m_session->GetApplication()->CurrentLogLevel() >= level;
}

void CSessionResumption::ReconnectBySessionId()
{
    CProxySession& session = *m_session;
    HspRequest& request = m_handOver->GetHandshakeForHandOver()->Request();
    char redacted[kRedactedSessionIdSize];
    RedactSessionId(session.GetRequestedSessionId(), redacted, sizeof redacted);
    CProxySession* older = session.GetProxyService()->FindSessionById(&session);
    CSessionUse use(older);
    if (older && !LockOlderSession(older)) {
        Log(LOG_ERROR, "%s: Ignoring connection flood from client", session.GetName());
        request.errorStatus = HSP_NO_HOST_RESPONSE;
        session.SetState(PSS_HS_ERROR_RESPONSE);
        return;
    }
    // A session that is ending or lost its host cannot take the client; one
    // still connecting its host is taking another client (refused below).
    if (older && !older->GetResumption().CanTakeClient()) {
        older->GetResumption().m_handOver->UnlockSession();
        older = nullptr;
    }
    if (!older) {
        Log(LOG_INFO, "%s: Session ID %s expired. Creating new session", session.GetName(), redacted);
        request.errorStatus = HSP_NEW_SESSION;
        session.SetState(PSS_HS_CONNECT);
        return;
    }
    int refusal = RefuseHandOver(older);
    if (refusal == 0)
        HandOverClient(older);
    older->GetResumption().m_handOver->UnlockSession();
    if (refusal == 0) {
        older->QueueState(PSS_HS_RECONNECT2);
        session.SetState(PSS_TERMINATE_SESSION);
    } else {
        if (refusal == PSS_HS_CONNECT)
            older->QueueState(PSS_HOST_DISCONNECT);
        session.SetState(refusal);
    }
}

// This session's lock is held. Locks of two sessions are taken in the order
// of their addresses; out of that order the older session is only tried,
// and given up at once when it is itself handing a client over (it may be
// waiting for this session's lock).
bool CSessionResumption::LockOlderSession(CProxySession* older)
{
    ISessionHandOver& olderHandOver = *older->GetResumption().m_handOver;
    bool inOrder = m_session < older;
    for (int tries = 0; tries < kOlderLockTries; ++tries) {
        if (olderHandOver.TryLockSession()) {
            // A state that an inline relay step of the older session reached
            // (its client's reset, say) concerns the client link of that
            // moment: it runs on its own step before the session takes a new
            // client, or it would end the new one.
            if (!olderHandOver.HasInlineStatePending() || olderHandOver.IsTerminating())
                return true;
            olderHandOver.UnlockSession();
        }
        if (!inOrder && older->GetCurrentState() == PSS_HS_RECONNECT)
            return false;
        SleepMilliseconds(1);
    }
    return false;
}

bool CSessionResumption::CanTakeClient()
{
    return !m_handOver->IsTerminating() && !m_session->IsAborted() && (m_session->GetHostLink() || IsAttaching());
}

int CSessionResumption::RefuseHandOver(CProxySession* older)
{
    CProxySession& session = *m_session;
    const CSessionResumption& olderResumption = older->GetResumption();
    char redacted[kRedactedSessionIdSize];
    RedactSessionId(session.GetRequestedSessionId(), redacted, sizeof redacted);
    HspRequest& request = m_handOver->GetHandshakeForHandOver()->Request();
    if (olderResumption.ReusesClientNonce(request)) {
        Log(LOG_ERROR, "%s: Client reused the previous nonce", session.GetName());
        request.errorStatus = HSP_ENCRYPTION_ERROR;
        return PSS_HS_ERROR_RESPONSE;
    }
    if (olderResumption.IsAttaching()) {
        Log(LOG_ERROR, "%s: Ignoring connection flood from client", session.GetName());
        request.errorStatus = HSP_NO_HOST_RESPONSE;
        return PSS_HS_ERROR_RESPONSE;
    }
    if (olderResumption.m_handOver->GetHostReleaseCode() == 3) {
        Log(LOG_INFO, "%s: Session ID %s was configured to always close connection. Creating new session",
            session.GetName(), redacted);
        request.errorStatus = HSP_NEW_TARGET;
        return PSS_HS_CONNECT;
    }
    if (older->GetHostService() != request.hostService) {
        Log(LOG_INFO, "%s: Session ID %s was for different application. Creating new session", session.GetName(),
            redacted);
        request.errorStatus = HSP_NEW_TARGET;
        return PSS_HS_CONNECT;
    }
    return 0;
}

bool CSessionResumption::ReusesClientNonce(const HspRequest& request) const
{
    return request.encryption && m_clientNonceLength > 0 && m_clientNonceLength == request.nonceLength &&
           memcmp(m_clientNonce, request.clientNonce, static_cast<size_t>(m_clientNonceLength)) == 0;
}

void CSessionResumption::KeepClientNonce(const HspRequest& request)
{
    m_clientNonceLength = request.nonceLength;
    memcpy(m_clientNonce, request.clientNonce, sizeof m_clientNonce);
}

void CSessionResumption::TakeClientNonce(const CSessionResumption& from)
{
    m_clientNonceLength = from.m_clientNonceLength;
    memcpy(m_clientNonce, from.m_clientNonce, sizeof m_clientNonce);
}

// Both session locks are held.
void CSessionResumption::HandOverClient(CProxySession* older)
{
    CProxySession& session = *m_session;
    if (LogLevelReaches(LOG_DEBUG)) {
        CSessionLink* client = session.GetClientLink();
        Log(LOG_DEBUG, "%s: Begin host selection reconnect session for ident %u", session.GetName(),
            client ? client->GetId() : 0u);
        Log(LOG_DEBUG, "%s: Transferring new client link %s to session %s", session.GetName(),
            client ? client->GetPeerAddressText() : "", older->GetName());
    }
    // The older session replies with this client's handshake and keeps
    // what its request says for the rest of its life.
    older->GetResumption().TakeClient(m_handOver->ReleaseClientLink(), m_handOver->TakeHandshake(),
                                      m_handOver->GetHostReleaseCode(), *this);
}

// Runs on the older session's resumption under both locks.
void CSessionResumption::TakeClient(std::unique_ptr<CSessionLink> link,
                                    std::unique_ptr<CHostSelectionHandshake> handshake, int hostReleaseCode,
                                    const CSessionResumption& from)
{
    AttachClientLink(std::move(link));
    m_handOver->AdoptHandshake(std::move(handshake));
    m_handOver->SetHostReleaseCode(hostReleaseCode);
    TakeClientNonce(from);
    BeginAttach();
    CHostService* hostService = m_session->GetHostService();
    bool reconnectString = m_handOver->GetHandshakeForHandOver()->Request().reconnectLength > 0 ||
                           (hostService && hostService->GetReconnectLength() > 0);
    if (!m_handOver->GetRelay().GetReconnectBuffer() && !reconnectString)
        m_handOver->CreateReconnectBuffer();
}

void CSessionResumption::AttachClientLink(std::unique_ptr<CSessionLink> link)
{
    if (!link)
        return;
    CProxySession& session = *m_session;
    CSessionRelay& relay = m_handOver->GetRelay();
    char sessionName[CProxySession::kNameSize];
    char clientName[CProxySession::kNameSize];
    snprintf(sessionName, sizeof sessionName, "%s-%u", link->GetPeerAddressText(), session.GetNumber());
    snprintf(clientName, sizeof clientName, "%s", link->GetPeerAddressText());
    if (CSessionLink* current = session.GetClientLink()) {
        Log(LOG_INFO, "%s: Dismantling client link %s to make room for %s", session.GetName(),
            current->GetPeerAddressText(), sessionName);
        m_handOver->DropClientLink();
        // What the old link's channel held never reached its socket: it is
        // still in "Client Write" and goes to the new client after the replay.
        relay.ForgetClientWriteTaken();
        relay.ClientRead().Reset();
        relay.ClientRead().ReleaseStorage();
    }
    CProxyService* proxyService = session.GetProxyService();
    proxyService->UnregisterLink(link.get());
    link->SetSession(&session);
    link->SetMessages(&relay.ClientRead(), &relay.ClientWrite());
    proxyService->RegisterLink(link.get());
    int64_t now = session.GetApplication()->Now();
    {
        CSpinGuard guard(m_handOver->GetUseCountLock());
        m_clientAttachTime = now;
    }
    m_handOver->ReportUndeliveredOutput();
    session.SetNames(sessionName, clientName);
    // The client's request just arrived on this link: that is the client's
    // latest activity, however long the session sat without a client, so the
    // sweeper does not close a client that has only just come back.
    CInetAddress address;
    address.Assign(link->GetPeerAddress());
    m_handOver->AttachClientLink(std::move(link), address, now);
    NoteClientAttached();
}

void CSessionResumption::NoteClientAttached()
{
    m_reconnections.fetch_add(1);
    m_attaching.store(false);
}

int CSessionResumption::ChooseReconnectString(const HspRequest* request, const unsigned char* configured,
                                              int configuredLength, const unsigned char** bytes,
                                              const char** source)
{
    if (request && request->reconnectLength > 0) {
        *bytes = request->reconnect;
        *source = "client";
        return request->reconnectLength;
    }
    *source = "config";
    *bytes = configured;
    return configuredLength;
}

int CSessionResumption::GetReconnectString(const unsigned char** bytes, const char** source) const
{
    const CHostSelectionHandshake* handshake = m_handOver->GetHandshakeForHandOver();
    const HspRequest* request = handshake ? &handshake->Request() : nullptr;
    CHostService* hostService = m_session->GetHostService();
    return ChooseReconnectString(request, hostService ? hostService->GetReconnectString() : nullptr,
                                 hostService ? hostService->GetReconnectLength() : 0, bytes, source);
}

void CSessionResumption::ResumeSession()
{
    CProxySession& session = *m_session;
    const unsigned char* bytes = nullptr;
    const char* source = "";
    int length = GetReconnectString(&bytes, &source);
    if (length > 0 && LogLevelReaches(LOG_DEBUG)) {
        char hex[kReconnectShownBytes * 2 + 1] = {};
        int shown = length < kReconnectShownBytes ? length : kReconnectShownBytes;
        for (int i = 0; i < shown; ++i)
            snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
        Log(LOG_DEBUG, "%s: Using reconnect string '%s' (%d) from %s", session.GetName(), hex, length, source);
    }
    const CReconnectBuffer* buffer = m_handOver->GetRelay().GetReconnectBuffer();
    if (length > 0)
        SendReconnectString(bytes, length, PSS_READY, PSS_HOST_DISCONNECT);
    else if (buffer && buffer->HasData())
        ReplayReconnectBuffer();
    else
        session.SetState(PSS_READY);
    if (m_handOver->GetNextState() == PSS_READY) {
        if (!m_handOver->StartRead(session.GetClientLink()))
            session.SetState(PSS_CLIENT_DEAD);
        CHostService* hostService = session.GetHostService();
        CSessionLink* host = session.GetHostLink();
        Log(LOG_INFO, "%s: Reconnected to %s at %s. Local address: %s. HRC: %d", session.GetName(),
            hostService ? hostService->GetLabel() : "", host ? host->GetPeerAddressText() : "",
            m_handOver->GetHostLocalAddress(), m_handOver->GetHostReleaseCode());
    }
    m_attaching.store(false);
    if (m_handOver->GetNextState() == PSS_READY)
        session.QueueKick();
}

void CSessionResumption::ReplayReconnectBuffer()
{
    CSessionRelay& relay = m_handOver->GetRelay();
    // The buffer holds only output that left for an earlier client (or found
    // none); everything the old client's socket never took is still in
    // "Client Write", which the kick that follows sends behind the replay.
    if (relay.PrepareReplay()) {
        CProxyMessage& replay = relay.Replay();
        SendReconnectBuffer(reinterpret_cast<const unsigned char*>(replay.GetBuffer()), replay.GetLength(), PSS_READY,
                            PSS_HOST_DISCONNECT);
    }
    // The channel holds what the socket did not take: the scratch is done with.
    relay.EndReplay();
}

void CSessionResumption::SendReconnectString(const unsigned char* bytes, int length, int okState, int failState)
{
    CProxySession& session = *m_session;
    CSessionLink* host = session.GetHostLink();
    if (!host) {
        session.SetState(failState);
        return;
    }
    CSessionRelay& relay = m_handOver->GetRelay();
    CProxyMessage& clientRead = relay.ClientRead();
    if (!relay.StageReconnectString(bytes, length)) {
        session.SetState(failState);
        return;
    }
    m_handOver->Capture(kReconnectTag, session.GetClientLink(), host, clientRead, relay.GetCodeSet());
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Sending reconnect string of length %d to %s", session.GetName(), length,
            session.GetProxyService()->GetLabel());
    bool written = host->QueueWrite(clientRead.GetBuffer(), clientRead.GetLength()) == 1;
    if (written && host->PendingOutput() > 0)
        written = host->ArmWrite() == 1;
    clientRead.Reset();
    session.SetState(written ? okState : failState);
}

void CSessionResumption::SendReconnectBuffer(const unsigned char* bytes, int length, int okState, int failState)
{
    CProxySession& session = *m_session;
    CSessionLink* host = session.GetHostLink();
    CSessionLink* client = session.GetClientLink();
    if (!host || !client) {
        session.SetState(failState);
        return;
    }
    // The replay may already sit in the scratch message (ReplayReconnectBuffer).
    CSessionRelay& relay = m_handOver->GetRelay();
    CProxyMessage& replay = relay.Replay();
    if (reinterpret_cast<const char*>(bytes) != replay.GetBuffer()) {
        replay.Reset();
        if (!replay.Reserve(length)) {
            session.SetState(failState);
            return;
        }
        memcpy(replay.GetBuffer(), bytes, static_cast<size_t>(length));
        replay.SetLength(length);
    }
    m_handOver->Capture(kReconnectTag, host, client, replay, relay.GetCodeSet());
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Sending reconnect buffer of length %d to %s", session.GetName(), length,
            session.GetProxyService()->GetLabel());
    bool written = client->QueueWrite(replay.GetBuffer(), replay.GetLength()) == 1;
    if (written && client->PendingOutput() > 0) {
        written = client->ArmWrite() == 1;
        m_handOver->NoteClientProgress(false);
    }
    replay.Reset();
    session.SetState(written ? okState : failState);
}

// The victims are aborted without their locks; each ends on its own road.
// Only sessions that are set up are the client's older sessions: one still
// reading its request or connecting its host belongs to a client that waits
// for its reply, and is left to give it.
void CSessionResumption::DismantleForColdstart()
{
    CProxySession& self = *m_session;
    CProxyService* proxyService = self.GetProxyService();
    CHostSelectionHandshake* handshake = m_handOver->GetHandshakeForHandOver();
    CProxySession* named = nullptr;
    if (handshake && handshake->Request().HasSessionId())
        named = proxyService->FindSessionById(&self);
    CSessionUse namedUse(named);
    if (named && named->IsSetUp() && proxyService->HasSession(named)) {
        Log(LOG_INFO, "%s: Dismantling old session %s per coldstart request", self.GetName(),
                 named->GetName());
        named->Abort(ABORT_COLDSTART);
    }
    CProxySession* found[kColdstartCapacity];
    int count = proxyService->FindSessionsByClientAddress(&self, found, kColdstartCapacity);
    for (int i = 0; i < count; ++i) {
        CProxySession* session = found[i];
        if (session != &self && session != named && session->IsSetUp() && proxyService->HasSession(session)) {
            Log(LOG_INFO, "%s: Dismantling old session %s per Coldstart request.", self.GetName(),
                     session->GetName());
            session->Abort(ABORT_COLDSTART);
        }
        session->ReleaseUse();
    }
}
