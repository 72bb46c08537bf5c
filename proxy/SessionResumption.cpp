#include "proxy/SessionResumption.h"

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

void CSessionResumption::ReconnectBySessionId()
{
    CProxySession& session = *m_session;
    char redacted[kRedactedSessionIdSize];
    RedactSessionId(session.GetRequestedSessionId(), redacted, sizeof redacted);
    CProxySession* older = session.m_proxyService->FindSessionById(&session);
    CSessionUse use(older);
    if (older && !LockOlderSession(older)) {
        session.Log(LOG_ERROR, "%s: Ignoring connection flood from client", session.m_sessionName);
        session.m_handshake->Request().errorStatus = HSP_NO_HOST_RESPONSE;
        session.m_nextState = PSS_HS_ERROR_RESPONSE;
        return;
    }
    // A session that is ending or lost its host cannot take the client; one
    // still connecting its host is taking another client (refused below).
    if (older && (older->m_terminating || older->IsAborted() ||
                  (!older->m_hostLink && !older->m_resumption.IsAttaching()))) {
        older->m_sessionLock.Unlock();
        older = nullptr;
    }
    if (!older) {
        session.Log(LOG_INFO, "%s: Session ID %s expired. Creating new session", session.m_sessionName, redacted);
        session.m_handshake->Request().errorStatus = HSP_NEW_SESSION;
        session.m_nextState = PSS_HS_CONNECT;
        return;
    }
    int refusal = RefuseHandOver(older);
    if (refusal == 0)
        HandOverClient(older);
    older->m_sessionLock.Unlock();
    if (refusal == 0) {
        older->QueueState(PSS_HS_RECONNECT2);
        session.m_nextState = PSS_TERMINATE_SESSION;
    } else {
        if (refusal == PSS_HS_CONNECT)
            older->QueueState(PSS_HOST_DISCONNECT);
        session.m_nextState = refusal;
    }
}

// This session's lock is held. Locks of two sessions are taken in the order
// of their addresses; out of that order the older session is only tried,
// and given up at once when it is itself handing a client over (it may be
// waiting for this session's lock).
bool CSessionResumption::LockOlderSession(CProxySession* older)
{
    bool inOrder = m_session < older;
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

int CSessionResumption::RefuseHandOver(CProxySession* older)
{
    CProxySession& session = *m_session;
    char redacted[kRedactedSessionIdSize];
    RedactSessionId(session.GetRequestedSessionId(), redacted, sizeof redacted);
    const HspRequest& request = session.m_handshake->Request();
    if (older->m_resumption.ReusesClientNonce(request)) {
        session.Log(LOG_ERROR, "%s: Client reused the previous nonce", session.m_sessionName);
        session.m_handshake->Request().errorStatus = HSP_ENCRYPTION_ERROR;
        return PSS_HS_ERROR_RESPONSE;
    }
    if (older->m_resumption.IsAttaching()) {
        session.Log(LOG_ERROR, "%s: Ignoring connection flood from client", session.m_sessionName);
        session.m_handshake->Request().errorStatus = HSP_NO_HOST_RESPONSE;
        return PSS_HS_ERROR_RESPONSE;
    }
    if (older->m_hostReleaseCode == 3) {
        session.Log(LOG_INFO, "%s: Session ID %s was configured to always close connection. Creating new session",
                    session.m_sessionName, redacted);
        session.m_handshake->Request().errorStatus = HSP_NEW_TARGET;
        return PSS_HS_CONNECT;
    }
    if (older->GetHostService() != request.hostService) {
        session.Log(LOG_INFO, "%s: Session ID %s was for different application. Creating new session",
                    session.m_sessionName, redacted);
        session.m_handshake->Request().errorStatus = HSP_NEW_TARGET;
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
    if (session.LogLevelReaches(LOG_DEBUG)) {
        session.Log(LOG_DEBUG, "%s: Begin host selection reconnect session for ident %u", session.m_sessionName,
                    session.m_clientLink ? session.m_clientLink->GetId() : 0u);
        session.Log(LOG_DEBUG, "%s: Transferring new client link %s to session %s", session.m_sessionName,
                    session.m_clientLink ? session.m_clientLink->GetPeerAddressText() : "", older->m_sessionName);
    }
    std::unique_ptr<CSessionLink> link = std::move(session.m_clientLink);
    session.m_clientAttached.store(false, std::memory_order_release);
    older->m_resumption.AttachClientLink(std::move(link));
    // The older session replies with this client's handshake and keeps
    // what its request says for the rest of its life.
    older->m_handshake = std::move(session.m_handshake);
    older->m_hostReleaseCode = session.m_hostReleaseCode;
    older->m_resumption.TakeClientNonce(*this);
    older->m_resumption.BeginAttach();
    CHostService* hostService = older->GetHostService();
    bool reconnectString = older->m_handshake->Request().reconnectLength > 0 ||
                           (hostService && hostService->GetReconnectLength() > 0);
    if (!older->m_relay.GetReconnectBuffer() && !reconnectString)
        older->CreateReconnectBuffer();
}

// Runs on the older session under its lock.
void CSessionResumption::AttachClientLink(std::unique_ptr<CSessionLink> link)
{
    if (!link)
        return;
    CProxySession& session = *m_session;
    char sessionName[CProxySession::kNameSize];
    char clientName[CProxySession::kNameSize];
    snprintf(sessionName, sizeof sessionName, "%s-%u", link->GetPeerAddressText(), session.m_number);
    snprintf(clientName, sizeof clientName, "%s", link->GetPeerAddressText());
    if (session.m_clientLink) {
        session.Log(LOG_INFO, "%s: Dismantling client link %s to make room for %s", session.m_sessionName,
                    session.m_clientLink->GetPeerAddressText(), sessionName);
        session.DeleteLink(session.m_clientLink);
        // What the old link's channel held never reached its socket: it is
        // still in "Client Write" and goes to the new client after the replay.
        session.m_relay.ForgetClientWriteTaken();
        session.m_relay.ClientRead().Reset();
        session.m_relay.ClientRead().ReleaseStorage();
    }
    session.m_proxyService->UnregisterLink(link.get());
    link->SetSession(&session);
    link->SetMessages(&session.m_relay.ClientRead(), &session.m_relay.ClientWrite());
    session.m_proxyService->RegisterLink(link.get());
    int64_t now = session.m_application->Now();
    {
        CSpinGuard guard(session.m_useCountLock);
        m_clientAttachTime = now;
    }
    // The client's request just arrived on this link: that is the client's
    // latest activity, however long the session sat without a client, so the
    // sweeper does not close a client that has only just come back.
    session.m_lastActivity.store(now);
    session.m_clientAddress.Assign(link->GetPeerAddress());
    session.ReportUndeliveredOutput();
    session.SetNames(sessionName, clientName);
    session.SetClientLink(std::move(link));
    session.m_flow.ForgetClient();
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
    const CProxySession& session = *m_session;
    const HspRequest* request = session.m_handshake ? &session.m_handshake->Request() : nullptr;
    CHostService* hostService = session.GetHostService();
    return ChooseReconnectString(request, hostService ? hostService->GetReconnectString() : nullptr,
                                 hostService ? hostService->GetReconnectLength() : 0, bytes, source);
}

void CSessionResumption::ResumeSession()
{
    CProxySession& session = *m_session;
    const unsigned char* bytes = nullptr;
    const char* source = "";
    int length = GetReconnectString(&bytes, &source);
    if (length > 0 && session.LogLevelReaches(LOG_DEBUG)) {
        char hex[kReconnectShownBytes * 2 + 1] = {};
        int shown = length < kReconnectShownBytes ? length : kReconnectShownBytes;
        for (int i = 0; i < shown; ++i)
            snprintf(hex + 2 * i, 3, "%02X", bytes[i]);
        session.Log(LOG_DEBUG, "%s: Using reconnect string '%s' (%d) from %s", session.m_sessionName, hex, length,
                    source);
    }
    if (length > 0)
        SendReconnectString(bytes, length, PSS_READY, PSS_HOST_DISCONNECT);
    else if (session.m_relay.GetReconnectBuffer() && session.m_relay.GetReconnectBuffer()->HasData())
        ReplayReconnectBuffer();
    else
        session.m_nextState = PSS_READY;
    if (session.m_nextState == PSS_READY) {
        if (!session.StartRead(session.m_clientLink.get()))
            session.m_nextState = PSS_CLIENT_DEAD;
        CHostService* hostService = session.GetHostService();
        session.Log(LOG_INFO, "%s: Reconnected to %s at %s. Local address: %s. HRC: %d", session.m_sessionName,
                    hostService ? hostService->GetLabel() : "",
                    session.m_hostLink ? session.m_hostLink->GetPeerAddressText() : "", session.m_hostLocalAddress,
                    session.m_hostReleaseCode);
    }
    m_attaching.store(false);
    if (session.m_nextState == PSS_READY)
        session.QueueKick();
}

void CSessionResumption::ReplayReconnectBuffer()
{
    CSessionRelay& relay = m_session->m_relay;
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
    if (!session.m_hostLink) {
        session.m_nextState = failState;
        return;
    }
    CSessionRelay& relay = session.m_relay;
    CProxyMessage& clientRead = relay.ClientRead();
    if (!relay.StageReconnectString(bytes, length)) {
        session.m_nextState = failState;
        return;
    }
    session.Capture(kReconnectTag, session.m_clientLink.get(), session.m_hostLink.get(), clientRead,
                    relay.GetCodeSet());
    if (session.LogLevelReaches(LOG_DEBUG))
        session.Log(LOG_DEBUG, "%s: Sending reconnect string of length %d to %s", session.m_sessionName, length,
                    session.m_proxyService->GetLabel());
    bool written = session.m_hostLink->QueueWrite(clientRead.GetBuffer(), clientRead.GetLength()) == 1;
    if (written && session.m_hostLink->PendingOutput() > 0)
        written = session.m_hostLink->ArmWrite() == 1;
    clientRead.Reset();
    session.m_nextState = written ? okState : failState;
}

void CSessionResumption::SendReconnectBuffer(const unsigned char* bytes, int length, int okState, int failState)
{
    CProxySession& session = *m_session;
    if (!session.m_hostLink || !session.m_clientLink) {
        session.m_nextState = failState;
        return;
    }
    // The replay may already sit in the scratch message (ReplayReconnectBuffer).
    CSessionRelay& relay = session.m_relay;
    CProxyMessage& replay = relay.Replay();
    if (reinterpret_cast<const char*>(bytes) != replay.GetBuffer()) {
        replay.Reset();
        if (!replay.Reserve(length)) {
            session.m_nextState = failState;
            return;
        }
        memcpy(replay.GetBuffer(), bytes, static_cast<size_t>(length));
        replay.SetLength(length);
    }
    session.Capture(kReconnectTag, session.m_hostLink.get(), session.m_clientLink.get(), replay, relay.GetCodeSet());
    if (session.LogLevelReaches(LOG_DEBUG))
        session.Log(LOG_DEBUG, "%s: Sending reconnect buffer of length %d to %s", session.m_sessionName, length,
                    session.m_proxyService->GetLabel());
    bool written = session.m_clientLink->QueueWrite(replay.GetBuffer(), replay.GetLength()) == 1;
    if (written && session.m_clientLink->PendingOutput() > 0) {
        written = session.m_clientLink->ArmWrite() == 1;
        session.NoteClientProgress(false);
    }
    replay.Reset();
    session.m_nextState = written ? okState : failState;
}

// The victims are aborted without their locks; each ends on its own road.
// Only sessions that are set up are the client's older sessions: one still
// reading its request or connecting its host belongs to a client that waits
// for its reply, and is left to give it.
void CSessionResumption::DismantleForColdstart()
{
    CProxySession& self = *m_session;
    CProxyService* proxyService = self.m_proxyService;
    CProxySession* named = nullptr;
    if (self.m_handshake && self.m_handshake->Request().HasSessionId())
        named = proxyService->FindSessionById(&self);
    CSessionUse namedUse(named);
    if (named && named->IsSetUp() && proxyService->HasSession(named)) {
        self.Log(LOG_INFO, "%s: Dismantling old session %s per coldstart request", self.m_sessionName,
                 named->GetName());
        named->Abort(ABORT_COLDSTART);
    }
    CProxySession* found[kColdstartCapacity];
    int count = proxyService->FindSessionsByClientAddress(&self, found, kColdstartCapacity);
    for (int i = 0; i < count; ++i) {
        CProxySession* session = found[i];
        if (session != &self && session != named && session->IsSetUp() && proxyService->HasSession(session)) {
            self.Log(LOG_INFO, "%s: Dismantling old session %s per Coldstart request.", self.m_sessionName,
                     session->GetName());
            session->Abort(ABORT_COLDSTART);
        }
        session->ReleaseUse();
    }
}
