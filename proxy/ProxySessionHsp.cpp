/*
 * Carries out the host selection exchange on a session's client link, from the request's first
 * bytes to the queued reply. Input collects in the relay's "Client Read" message and is fed to the
 * handshake until the request is complete or fails. A complete request is parsed, and its outcome
 * picks the session's next state. The reply is built from the same handshake and borrows "Client
 * Read" again, so the handshake has to live until the reply is queued. Both directions may change
 * the session ID, and they work on a copy that is committed under the session table's lock.
 */
#include "proxy/ProxySession.h"

#include <cstdio>
#include <cstring>

#include "proxy/CaptureLinkData.h"
#include "proxy/HostService.h"
#include "proxy/HostSelectionHandshake.h"
#include "proxy/HspRequest.h"
#include "proxy/HspRequestParser.h"
#include "proxy/HspResponse.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySessionTable.h"
#include "proxy/SessionLink.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"

namespace {

constexpr const char kDiscardedTag[] = " discarded ";
constexpr const char kGeneratedTag[] = " generated ";

// The proxy service as the request checks see it.
class CSessionHspService final : public IHspProxyService {
public:
    explicit CSessionHspService(CProxyService& service) : m_service(service) {}

    // When no service matches, choice.service is null and the label and ssh fields keep their
    // defaults, so test service before using them.
    HspHostChoice SelectHostService(const char* host) override
    {
        HspHostChoice choice;
        choice.service = m_service.SelectHostService(host);
        if (choice.service) {
            choice.label = choice.service->GetLabel();
            choice.ssh = choice.service->IsSsh() != 0;
        }
        return choice;
    }
    bool IsEncryptionEnabled() const override { return m_service.IsEncryptionEnabled() != 0; }
    bool UsesTls() const override { return m_service.IsTls() != 0; }
    const unsigned char* GetPassword() const override { return m_service.GetPassword(); }

private:
    // Held by reference: the adapter must not outlive the service. ProcessHspRequest keeps it on
    // the stack for a single parse.
    CProxyService& m_service;
};

}  // namespace

// Returns 1 once m_nextState is set, and 0 when a read has been started and the request is still
// incomplete; m_nextState is then left alone.
int CProxySession::ReadHspMessage()
{
    if (!m_handshake || !m_clientLink) {
        m_nextState = PSS_TERMINATE_SESSION;
        return 1;
    }
    HspReadResult result = FeedHspReader();
    // Plaintext that the client's channel still holds is fed before the
    // socket is read again.
    while (result == HspReadResult::NeedMore && m_clientLink->TakePendingInput()) {
        CSessionFlowControl::SendHeldOutput(m_clientLink.get());
        result = FeedHspReader();
    }
    if (result == HspReadResult::NeedMore) {
        if (!StartRead(m_clientLink.get())) {
            m_nextState = PSS_CLIENT_DEAD;
            return 1;
        }
        return 0;
    }
    // The capture runs before the result is tested, so a request that failed to read is captured
    // as well.
    m_handshake->EndReading();
    CaptureHspRequest();
    if (result != HspReadResult::Complete) {
        m_nextState = PSS_TERMINATE_SESSION;
        return 1;
    }
    return ProcessHspRequest();
}

// While the client's address is selected for capture, the handshake keeps
// the request's bytes so that the frame can be captured once, whole.
HspReadResult CProxySession::FeedHspReader()
{
    const CProxyMessage& clientRead = m_relay.ClientRead();
    return m_handshake->Feed(reinterpret_cast<const unsigned char*>(clientRead.GetBuffer()),
                             clientRead.GetLength() > 0 ? static_cast<size_t>(clientRead.GetLength()) : 0,
                             clientRead.IsEof(),
                             clientRead.GetLength() > 0 && m_application->IsCaptureAddress(m_clientAddress),
                             m_application, m_sessionName);
}

// The address is checked again because its selection may have changed since the bytes were kept.
// The kept bytes are dropped whether or not they were captured.
void CProxySession::CaptureHspRequest()
{
    if (m_handshake->CapturedLength() > 0 && m_application->IsCaptureAddress(m_clientAddress))
        CaptureHspFrame(m_application, kDiscardedTag, m_clientLink.get(), m_hostLink.get(),
                        reinterpret_cast<const char*>(m_handshake->CapturedBytes()),
                        static_cast<int>(m_handshake->CapturedLength()));
    m_handshake->DropCapture();
}

int CProxySession::ProcessHspRequest()
{
    CSessionHspService service(*m_proxyService);
    char sessionId[kSessionIdSize];
    // The parser works on this copy; m_sessionId changes only in CommitSessionId.
    memcpy(sessionId, m_sessionId, sizeof sessionId);
    HspSessionView view;
    view.log = m_application;
    view.sessionName = m_sessionName;
    view.sessionId = sessionId;
    view.sessionIdSize = sizeof sessionId;
    HspRequest& request = m_handshake->Request();
    // A host release forced before the request came stands unless the
    // request names its own.
    request.hostReleaseCode = m_hostReleaseCode;
    HspRequestOutcome outcome = m_handshake->ParseRequest(service, view);
    // The release code, nonce and session ID are stored before the outcome is tested, so a refused
    // request leaves them in the session too.
    m_hostReleaseCode = request.hostReleaseCode;
    m_resumption.KeepClientNonce(request);
    CommitSessionId(sessionId);
    if (outcome == HspRequestOutcome::Refused) {
        m_nextState = PSS_HS_ERROR_RESPONSE;
        return 1;
    }
    BindHostService(request.hostService);
    m_proxyService->GetHostServiceCounts().CountConnectionStarted(GetHostServiceRef(), CONNECTION_CLIENT);
    // Any outcome other than Coldstart or Reconnect goes on to a plain connect, Refused having
    // returned above.
    m_nextState = outcome == HspRequestOutcome::Coldstart   ? PSS_HS_COLDSTART
                  : outcome == HspRequestOutcome::Reconnect ? PSS_HS_RECONNECT
                                                            : PSS_HS_CONNECT;
    return 1;
}

// Returns the reply's length, or 0 when it could not be built.
int CProxySession::BuildHspResponse(char* buffer, int capacity)
{
    char sessionId[kSessionIdSize];
    memcpy(sessionId, m_sessionId, sizeof sessionId);
    HspSessionView view;
    view.log = m_application;
    view.sessionName = m_sessionName;
    view.sessionId = sessionId;
    view.sessionIdSize = sizeof sessionId;
    IProxyHost* application = m_application;
    int length = m_handshake->BuildResponse(
        view, m_proxyService->GetPassword(),
        [application](char* output) { return application->GenerateRandomId(output); }, buffer,
        static_cast<size_t>(capacity));
    // A failed build leaves the session's ID as it was.
    if (length > 0)
        CommitSessionId(sessionId);
    return length;
}

// An unchanged ID returns without touching the table's lock. A new one is written under it, so
// code that reads the ID while holding that lock cannot see it half written. Without a table the
// write goes unlocked.
void CProxySession::CommitSessionId(const char* sessionId)
{
    if (strcmp(sessionId, m_sessionId) == 0)
        return;
    CProxySessionTable* table = m_proxyService->GetSessionTable();
    if (table)
        table->Lock();
    snprintf(m_sessionId, sizeof m_sessionId, "%s", sessionId);
    if (table)
        table->Unlock();
}

// okState means that the reply was queued, not that selection succeeded: a reply reporting an
// error status also leads there. failState covers a missing link, a reply that cannot be built, a
// failed write and a cipher that does not start.
void CProxySession::SendHspResponse(int okState, int failState)
{
    if (!m_clientLink) {
        Log(LOG_INFO, "%s: Client connection down, cannot send host selection response", m_sessionName);
        m_nextState = failState;
        return;
    }
    // Without a handshake HSP_OK serves only the log line: the length below becomes 0 and
    // failState is taken. Past that test m_handshake is therefore not null.
    int status = m_handshake ? static_cast<int>(m_handshake->Request().errorStatus) : HSP_OK;
    bool success = HspStatusIsSuccess(status);
    Log(LOG_INFO, "%s: Host selection %s. Reporting status: %s (%d)", m_sessionName, success ? "ok" : "failed",
        HspErrorStatusText(status), status);
    CProxyMessage& reply = m_relay.ClientRead();
    reply.Reset();
    // "Client Read" lends its storage to the reply; a link that waits for
    // readability holds none.
    reply.Reserve(kMessageSize);
    int length = m_handshake ? BuildHspResponse(reply.GetBuffer(), reply.GetCapacity()) : 0;
    reply.SetLength(length);
    if (length == 0) {
        // A reply that cannot be made (no random ID, no field cipher) is not
        // taken for one that was sent.
        Log(LOG_ERROR, "%s: Unable to build the host selection response", m_sessionName);
        m_nextState = failState;
        m_resumption.EndAttach();
        return;
    }
    if (m_application->IsCaptureAddress(m_clientAddress))
        CaptureHspFrame(m_application, kGeneratedTag, nullptr, m_clientLink.get(), reply.GetBuffer(), length);
    // The reply goes ahead of everything else for the client, and a link
    // cipher starts right behind it, whatever the socket takes now.
    bool written = m_clientLink->QueueWrite(reply.GetBuffer(), length) == 1;
    if (written && m_clientLink->PendingOutput() > 0) {
        written = m_clientLink->ArmWrite() == 1;
        NoteClientProgress(false);
    }
    // The link's channel holds what the socket did not take, so the message can be cleared at
    // once.
    reply.Reset();
    if (!written) {
        m_nextState = failState;
    } else {
        m_nextState = okState;
        const HspRequest& request = m_handshake->Request();
        // The cipher starts only after the reply is queued, so the reply itself goes out ahead of
        // it. A reply that reports a failure starts none.
        if (request.encryption == 1 && success) {
            if (m_clientLink->StartEncryption(m_proxyService->GetPassword(), CProxyService::kPasswordDigestSize,
                                              request.clientNonce, request.nonceLength, request.serverNonce,
                                              request.nonceLength)) {
                Log(LOG_INFO, "%s: Client encryption started", m_sessionName);
            } else {
                Log(LOG_ERROR, "%s: Error starting client encryption", m_sessionName);
                m_nextState = failState;
            }
        }
    }
    m_resumption.EndAttach();
}

// The request goes with the handshake: GetReconnectString then falls back to the host service's
// string, and another ReadHspMessage would terminate the session.
void CProxySession::EndHostSelection()
{
    m_handshake.reset();
}
