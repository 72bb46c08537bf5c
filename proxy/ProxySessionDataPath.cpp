#include "proxy/ProxySession.h"

#include <new>

#include "app/Application.h"
#include "app/XlateTable.h"
#include "proxy/CaptureLinkData.h"
#include "proxy/HostService.h"
#include "proxy/HspRequest.h"
#include "proxy/ProxyService.h"
#include "proxy/ReconnectBuffer.h"
#include "proxy/SessionLink.h"
#include "proxy/StationIdTemplate.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"

namespace {

constexpr const char kDiscardedTag[] = " discarded ";
constexpr const char kRelayedTag[] = "";

}  // namespace

void CProxySession::BindHostService(CHostService* hostService)
{
    m_hostService.store(hostService, std::memory_order_release);
    if (hostService) {
        m_stationIdTemplate = hostService->GetStationIdTemplate();
        m_stationIdBufferLength = hostService->GetStationIdBufferLength();
        m_undeliverable = hostService->GetUndeliverable();
        m_fromHostTable = hostService->GetFromHostTable();
        m_toHostTable = hostService->GetToHostTable();
        m_codeSet = hostService->GetCodeset();
        m_hostTimeout = hostService->GetTimeout();
    } else {
        m_stationIdTemplate = nullptr;
        m_stationIdBufferLength = 0;
        m_undeliverable = UNDELIVERABLE_RETAIN;
        m_fromHostTable = nullptr;
        m_toHostTable = nullptr;
        m_codeSet = CODESET_ASCII;
        m_hostTimeout = kDefaultHostTimeout;
    }
}

void CProxySession::ConnectHost(int okState, int failState)
{
    CHostService* hostService = GetHostService();
    if (!hostService) {
        m_nextState = failState;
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
        m_nextState = failState;
        return;
    }
    std::unique_ptr<CSessionLink> link =
        m_listener->ConnectHost(this, address, hostService->GetPort(), &m_hostRead, &m_hostWrite, kHostConnectTries,
                                kHostConnectDelayMs, kHostSocketBufferSize);
    if (!link) {
        hostService->SetConnectFailed(true);
        m_nextState = failState;
        return;
    }
    hostService->SetConnectFailed(false);
    snprintf(m_hostLocalAddress, sizeof m_hostLocalAddress, "%s", link->GetLocalAddressText());
    SetHostLink(std::move(link));
    Log(LOG_INFO, "%s: Connected to %s at %s. Local address: %s. HRC: %d", m_sessionName, hostService->GetLabel(),
        m_hostLink->GetPeerAddressText(), m_hostLocalAddress, m_request ? m_request->hostReleaseCode : 0);
    m_nextState = okState;
    bool reconnectString = (m_request && m_request->reconnectLength > 0) || hostService->GetReconnectLength() > 0;
    if (!reconnectString)
        CreateReconnectBuffer();
    m_proxyService->CountConnectionStarted(hostService, CONNECTION_HOST);
    m_proxyService->RegisterLink(m_hostLink.get());
}

void CProxySession::CreateReconnectBuffer(bool hostReadOutstanding)
{
    CHostService* hostService = GetHostService();
    std::unique_ptr<CReconnectBuffer> buffer(
        new (std::nothrow) CReconnectBuffer(hostService ? hostService->GetReconnectBufferSize() : 0));
    if (!buffer || !buffer->IsValid())
        return;
    m_reconnectBuffer = std::move(buffer);
    m_clientWriteRecorded = 0;
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Created reconnect buffer of size %d", m_sessionName, m_reconnectBuffer->GetSize());
    // A message with a read outstanding must not move under it.
    if (hostReadOutstanding)
        m_hostReadReserve = m_reconnectBuffer->GetSize();
    else
        m_hostRead.Reserve(m_reconnectBuffer->GetSize());
}

void CProxySession::Capture(const char* tag, const CSessionLink* from, const CSessionLink* to,
                            const CProxyMessage& message, int codeSet)
{
    if (message.GetLength() > 0 && m_application->IsCaptureAddress(m_clientAddress))
        CaptureLinkData(m_application, tag, from, to, message, codeSet == CODESET_EBCDIC ? 1 : 0);
}

void CProxySession::OnClientIo()
{
    if (m_application->IsShuttingDown() || !m_clientLink)
        return;
    CSessionLink* client = m_clientLink.get();
    if (client->HasFailed()) {
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Got error event for link %s %s", m_sessionName, client->GetName(),
                client->GetPeerAddressText());
        if (m_nextState == PSS_CLIENT_INACTIVE)
            return;
        // Bytes an inline step left for its kick count as a write in
        // progress, which a dead client only ends, as a failed write would.
        bool waiting = m_clientWrite.GetLength() > 0 && !m_clientWriteDeferred;
        if (m_undeliverable == UNDELIVERABLE_ABORT || waiting) {
            Log(LOG_ERROR, "%s: I/O error on client link with data waiting. Aborting session due to undeliverable output",
                m_sessionName);
            m_nextState = PSS_HOST_UNSOL_ABORT;
        } else {
            m_nextState = PSS_CLIENT_DEAD;
        }
        return;
    }
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Got completion event for link %s %s", m_sessionName, client->GetName(),
            client->GetPeerAddressText());
    client->ProcessRead();
    bool readingRequest = m_nextState == PSS_HS_WAIT_APP_REQUEST;
    if (!readingRequest && !m_hostLink) {
        Log(LOG_ERROR, "%s: Got data on %s without host link", m_sessionName, client->GetName());
        m_nextState = PSS_CLIENT_DEAD;
        return;
    }
    if (m_clientRead.IsEof()) {
        LogEndOfFile(client);
        m_nextState = PSS_CLIENT_EOF;
        return;
    }
    // The request is captured whole, with its secrets masked, once it has
    // been read (ReadHspMessage).
    if (readingRequest)
        return;
    RelayClientRead();
    if (!DrainPendingClientInput()) {
        FlushToHost();
        return;
    }
    if (!StartRead(client)) {
        Log(LOG_INFO, "%s: Start I/O error on client link. Closing link", m_sessionName);
        m_nextState = PSS_CLIENT_DEAD;
        return;
    }
    FlushToHost();
}

// Moves the plaintext of "Client Read" into "Host Write" through the to-host
// table. What the client types while an SSH host still authenticates (its
// password) is never captured.
void CProxySession::RelayClientRead()
{
    if (!HostStillAuthenticating())
        Capture(kRelayedTag, m_clientLink.get(), m_hostLink.get(), m_clientRead, m_codeSet);
    int count = m_clientRead.GetLength();
    m_clientBytesRead.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    m_proxyService->AddClientBytesRead(GetHostService(), static_cast<uint32_t>(count));
    CopyMessage(m_clientRead, m_hostWrite, m_toHostTable);
}

// Plaintext that the client's channel still holds (TLS records beyond the
// last buffer) is announced by no socket read, so it is relayed before the
// socket is read again. False when it ended with the end of the stream.
bool CProxySession::DrainPendingClientInput()
{
    while (m_clientLink && m_clientLink->TakePendingInput()) {
        if (m_clientRead.IsEof()) {
            LogEndOfFile(m_clientLink.get());
            m_nextState = PSS_CLIENT_EOF;
            return false;
        }
        RelayClientRead();
    }
    return true;
}

void CProxySession::OnHostIo()
{
    if (m_application->IsShuttingDown() || !m_hostLink)
        return;
    CSessionLink* host = m_hostLink.get();
    if (host->HasFailed()) {
        m_proxyService->CountConnectionAborted(GetHostService(), CONNECTION_HOST);
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Got error event on %s %s", m_sessionName, host->GetPeerAddressText(), host->GetName());
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Got completion event on link %s %s", m_sessionName, host->GetName(),
            host->GetPeerAddressText());
    host->ProcessRead();
    if (!m_clientLink && m_undeliverable == UNDELIVERABLE_ABORT) {
        Log(LOG_ERROR, "%s: Got data from %s without client link. Aborting session due to undeliverable output",
            m_sessionName, host->GetName());
        m_nextState = PSS_HOST_UNSOL_ABORT;
        return;
    }
    if (m_hostRead.IsEof()) {
        LogEndOfFile(host);
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    if (m_stationIdTemplate && m_hostRead.GetLength() >= m_stationIdBufferLength) {
        ApplyStationIdTemplate(m_hostRead, m_codeSet);
        m_stationIdTemplate = nullptr;
    }
    RelayHostRead();
    // Output that the host's channel still holds goes on before the socket is read again.
    while (host->TakePendingInput()) {
        if (m_hostRead.IsEof()) {
            LogEndOfFile(host);
            m_nextState = PSS_HOST_DEAD;
            return;
        }
        RelayHostRead();
    }
    if (!StartRead(host)) {
        Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
        return;
    }
    if (m_clientLink && !m_attaching.load())
        FlushToClient();
}

// Moves the plaintext of "Host Read" into "Client Write" through the
// from-host table; without a client it is kept or dropped by the
// undeliverable mode.
void CProxySession::RelayHostRead()
{
    int count = m_hostRead.GetLength();
    m_hostBytesRead.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    m_proxyService->AddHostBytesRead(GetHostService(), static_cast<uint32_t>(count));
    Capture(m_clientLink ? kRelayedTag : kDiscardedTag, m_hostLink.get(), m_clientLink.get(), m_hostRead, m_codeSet);
    CopyMessage(m_hostRead, m_clientWrite, m_fromHostTable);
    if (!m_clientLink)
        RetainHostOutput(count);
}

void CProxySession::RetainHostOutput(int count)
{
    if (m_undeliverable == UNDELIVERABLE_RETAIN && m_reconnectBuffer) {
        Log(LOG_INFO, "%s: Got data from host link without client link. Buffering %d bytes of data.", m_sessionName,
            count);
        RecordForReconnect();
    } else {
        Log(LOG_WARNING, "%s: Got data from host link without client link. Discarding %d bytes of data.",
            m_sessionName, count);
    }
    m_clientWrite.Reset();
    m_clientWriteRecorded = 0;
}

// Adds the bytes of "Client Write" that the reconnect buffer does not hold
// yet as one record.
void CProxySession::RecordForReconnect()
{
    int length = m_clientWrite.GetLength();
    if (!m_reconnectBuffer || length <= m_clientWriteRecorded)
        return;
    int count = length - m_clientWriteRecorded;
    m_reconnectBuffer->Add(m_clientWrite.GetBuffer() + m_clientWriteRecorded, count,
                           GetHostService() && GetHostService()->IsSsh());
    m_clientWriteRecorded = length;
    if (LogLevelReaches(LOG_VERBOSE))
        Log(LOG_VERBOSE, "%s: Added %d byte(s) to reconnect buffer", m_sessionName, count);
}

void CProxySession::CopyMessage(CProxyMessage& source, CProxyMessage& target, const CXlateTable* table)
{
    int start = target.GetLength();
    // An empty target takes the source's buffer whole: a stream's chunk then
    // crosses without a copy, and the source gets the target's zeroed buffer.
    int moved = target.TakeBufferOf(source) ? target.GetLength() : target.AppendFrom(source);
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Copied %d bytes from %s to %s buffer", m_sessionName, moved, source.GetTag(),
            target.GetTag());
    if (table)
        table->Translate(target.GetBuffer() + start, moved);
}

void CProxySession::FlushToHost()
{
    if (m_hostWrite.GetLength() == 0 || !m_hostLink)
        return;
    int count = m_hostWrite.GetLength();
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Flushing %d bytes to link %s %s", m_sessionName, count, m_hostLink->GetName(),
            m_hostLink->GetPeerAddressText());
    int sent = SendMessage(m_hostLink.get(), m_hostWrite);
    if (sent < 0) {
        Log(LOG_ERROR, "%s: I/O error on host link. Closing session", m_sessionName);
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    m_hostBytesWritten.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
    m_proxyService->AddHostBytesWritten(GetHostService(), static_cast<uint32_t>(sent));
    m_hostWrite.Consume(sent);
    m_hostWriteDeferred = sent < count;
}

void CProxySession::FlushToClient()
{
    if (m_clientWrite.GetLength() == 0 || !m_clientLink)
        return;
    int count = m_clientWrite.GetLength();
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Flushing %d bytes to link %s %s", m_sessionName, count, m_clientLink->GetName(),
            m_clientLink->GetPeerAddressText());
    // The reconnect buffer keeps the most recent host output whether or not
    // the client saw it.
    RecordForReconnect();
    int sent = SendMessage(m_clientLink.get(), m_clientWrite);
    if (sent < 0) {
        if (m_undeliverable == UNDELIVERABLE_ABORT) {
            Log(LOG_ERROR, "%s: I/O error on client link. Closing session", m_sessionName);
            m_nextState = PSS_TERMINATE_SESSION;
        } else {
            Log(LOG_ERROR, "%s: I/O error on client link. Closing link and discarding data", m_sessionName);
            m_nextState = PSS_CLIENT_DEAD;
        }
        return;
    }
    m_clientBytesWritten.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
    m_proxyService->AddClientBytesWritten(GetHostService(), static_cast<uint32_t>(sent));
    // What was sent leaves the message and its recorded count alike, so the
    // unsent rest stays marked as recorded.
    m_clientWrite.Consume(sent);
    m_clientWriteRecorded = m_clientWriteRecorded > sent ? m_clientWriteRecorded - sent : 0;
    m_clientWriteDeferred = sent < count;
}

// Writes the whole message (a pool job may wait for room), or in an inline
// step only what the socket takes now; the count written or -1.
int CProxySession::SendMessage(CSessionLink* link, const CProxyMessage& message)
{
    if (m_inlineStep)
        return m_listener->WriteAvailable(link, message);
    return m_listener->WriteAll(link, message) ? message.GetLength() : -1;
}

void CProxySession::DeleteLink(std::unique_ptr<CSessionLink>& link)
{
    if (!link)
        return;
    std::unique_ptr<CSessionLink> doomed = std::move(link);
    if (&link == &m_clientLink) {
        m_clientAttached.store(false, std::memory_order_release);
        m_clientWriteDeferred = false;
    } else if (&link == &m_hostLink) {
        m_hostAttached.store(false, std::memory_order_release);
        m_hostWriteDeferred = false;
    }
    if (LogLevelReaches(LOG_VERBOSE))
        Log(LOG_VERBOSE, "%s: Deleting %s link %s", m_sessionName, doomed->GetName(), doomed->GetPeerAddressText());
}

void CProxySession::ApplyStationIdTemplate(CProxyMessage& message, int codeSet)
{
    ::ApplyStationIdTemplate(m_application, m_sessionName, m_stationIdTemplate, message.GetBuffer(),
                             message.GetLength(), codeSet, m_stationId, sizeof m_stationId);
}
