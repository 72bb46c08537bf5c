#include "proxy/ProxySession.h"

#include <new>

#include "platform/IoPort.h"
#include "platform/LocalTime.h"
#include "proxy/CaptureLinkData.h"
#include "proxy/EventMonitor.h"
#include "proxy/HostService.h"
#include "proxy/HspRequest.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ReconnectBuffer.h"
#include "proxy/SessionLink.h"
#include "proxy/StationIdTemplate.h"
#include "proxy/TcpServices.h"
#include "runtime/LogLevel.h"
#include "runtime/XlateTable.h"

namespace {

constexpr const char kDiscardedTag[] = " discarded ";
constexpr const char kRelayedTag[] = "";

}  // namespace

// The entry of the host service is looked up here once; the entries of a
// proxy service's list stay until the proxy service is deleted, which is
// after its sessions (a configuration restart ends the sessions first).
void CProxySession::BindHostService(CHostService* hostService)
{
    CHostServiceRef* entry = hostService ? m_proxyService->GetHostServices().Find(hostService) : nullptr;
    m_hostServiceRef.store(entry, std::memory_order_release);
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
        m_undeliverable = HostServiceSettings::kDefaultUndeliverable;
        m_fromHostTable = nullptr;
        m_toHostTable = nullptr;
        m_codeSet = HostServiceSettings::kDefaultCodeSet;
        m_hostTimeout = kDefaultHostTimeout;
    }
}

void CProxySession::CreateReconnectBuffer()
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
    // "Host Read" takes storage of the buffer's size when host output comes;
    // a read outstanding keeps the storage it was posted with.
    if (m_hostLink)
        m_hostLink->RaiseReadSize(m_reconnectBuffer->GetSize());
}

void CProxySession::Capture(const char* tag, const CSessionLink* from, const CSessionLink* to,
                            const CProxyMessage& message, int codeSet)
{
    if (message.GetLength() > 0 && m_application->IsCaptureAddress(m_clientAddress))
        CaptureLinkData(m_application, tag, from, to, message, codeSet == CODESET_EBCDIC ? 1 : 0);
}

bool CProxySession::ReceiveAnnounced(CSessionLink* link)
{
    if (link->HasFailed())
        return true;
    int error = 0;
    switch (link->ReceiveAnnounced(&error)) {
    case CSessionLink::ReceiveResult::Received:
        return true;
    case CSessionLink::ReceiveResult::Nothing:
        return false;
    case CSessionLink::ReceiveResult::Failed:
        break;
    }
    // Reported as the completion port reports a read that failed.
    IoPortPacket packet;
    packet.key = link->GetId();
    packet.overlapped = link->GetReadMessage()->GetOverlapped();
    packet.error = error;
    CEventMonitor::LogFailedCompletion(m_application, packet);
    CEventMonitor::LogLinkReadFailure(m_application, packet, IsAborted() ? nullptr : this, link->GetName(),
                                      link->GetPeerAddressText(), link, this);
    link->SetFailed();
    return true;
}

void CProxySession::ReleaseIdleStorage()
{
    if (m_hostWrite.GetLength() == 0 && !(m_clientLink && m_clientLink->IsStreaming()))
        m_hostWrite.ReleaseStorage();
    if (m_clientWrite.GetLength() == 0 && !(m_hostLink && m_hostLink->IsStreaming()))
        m_clientWrite.ReleaseStorage();
}

void CProxySession::OnClientIo()
{
    if (m_application->IsShuttingDown() || !m_clientLink)
        return;
    CSessionLink* client = m_clientLink.get();
    if (!ReceiveAnnounced(client)) {
        // The request's reader arms the read again when it needs more.
        if (m_nextState != PSS_HS_WAIT_APP_REQUEST && !StartRead(client)) {
            Log(LOG_INFO, "%s: Start I/O error on client link. Closing link", m_sessionName);
            m_nextState = PSS_CLIENT_DEAD;
        }
        return;
    }
    if (client->HasFailed()) {
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Got error event for link %s %s", m_sessionName, client->GetName(),
                client->GetPeerAddressText());
        if (m_nextState == PSS_CLIENT_INACTIVE)
            return;
        LoseClient();
        return;
    }
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Got completion event for link %s %s", m_sessionName, client->GetName(),
            client->GetPeerAddressText());
    client->ProcessRead();
    SendHeldOutput(client);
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
    bool open = DrainPendingClientInput();
    FlushToHost();
    if (!open)
        return;
    // A host that takes nothing more holds the client's bytes in the
    // client's own socket, not in this session.
    if (HostOutputWaiting()) {
        m_clientReadPaused = true;
        return;
    }
    if (!StartRead(client)) {
        Log(LOG_INFO, "%s: Start I/O error on client link. Closing link", m_sessionName);
        m_nextState = PSS_CLIENT_DEAD;
    }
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
    m_proxyService->AddClientBytesRead(GetHostServiceRef(), static_cast<uint32_t>(count));
    CopyMessage(m_clientRead, m_hostWrite, m_toHostTable);
}

// Plaintext that the client's channel still holds (TLS records beyond the
// last buffer) is announced by no socket read, so it is relayed before the
// socket is read again. False when it ended with the end of the stream.
bool CProxySession::DrainPendingClientInput()
{
    while (m_clientLink && m_clientLink->TakePendingInput()) {
        SendHeldOutput(m_clientLink.get());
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
    if (!ReceiveAnnounced(host)) {
        if (!StartRead(host)) {
            Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
            m_nextState = PSS_TERMINATE_SESSION;
        }
        return;
    }
    if (host->HasFailed()) {
        m_proxyService->CountConnectionAborted(GetHostServiceRef(), CONNECTION_HOST);
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Got error event on %s %s", m_sessionName, host->GetPeerAddressText(), host->GetName());
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Got completion event on link %s %s", m_sessionName, host->GetName(),
            host->GetPeerAddressText());
    host->ProcessRead();
    SendHeldOutput(host);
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
        SendHeldOutput(host);
        if (m_hostRead.IsEof()) {
            // The host's last output goes to the client before the session ends.
            if (m_clientLink && !m_attaching.load())
                FlushToClient();
            LogEndOfFile(host);
            m_nextState = PSS_HOST_DEAD;
            return;
        }
        RelayHostRead();
    }
    if (m_clientLink && !m_attaching.load())
        FlushToClient();
    // A client that takes nothing more leaves the host's output in the
    // host's socket: the session holds at most one read of it.
    if (ClientOutputWaiting()) {
        m_hostReadPaused = true;
        return;
    }
    if (!StartRead(host)) {
        Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
    }
}

// Moves the plaintext of "Host Read" into "Client Write" through the
// from-host table; without a client it is kept or dropped by the
// undeliverable mode.
void CProxySession::RelayHostRead()
{
    int count = m_hostRead.GetLength();
    m_hostBytesRead.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    m_proxyService->AddHostBytesRead(GetHostServiceRef(), static_cast<uint32_t>(count));
    Capture(m_clientLink ? kRelayedTag : kDiscardedTag, m_hostLink.get(), m_clientLink.get(), m_hostRead, m_codeSet);
    CopyMessage(m_hostRead, m_clientWrite, m_fromHostTable);
    if (!m_clientLink)
        RetainHostOutput(count);
}

bool CProxySession::HostUsesSsh() const
{
    CHostService* hostService = GetHostService();
    return m_hostLink && hostService && hostService->IsSsh();
}

void CProxySession::PollHostOutput()
{
    for (int round = 0; m_hostLink && round < kMaxHostPolls; ++round) {
        if (!m_hostPoll.Reserve(kMessageSize))
            return;
        m_hostPoll.Reset();
        bool more = m_hostLink->PollChannel(&m_hostPoll);
        SendHeldOutput(m_hostLink.get());
        if (m_hostPoll.IsEof()) {
            if (m_clientLink && !m_attaching.load())
                FlushToClient();
            LogEndOfFile(m_hostLink.get());
            m_nextState = PSS_HOST_DEAD;
            return;
        }
        int count = m_hostPoll.GetLength();
        if (count > 0 && !m_clientLink && m_undeliverable == UNDELIVERABLE_ABORT) {
            Log(LOG_ERROR, "%s: Got data from %s without client link. Aborting session due to undeliverable output",
                m_sessionName, m_hostLink->GetName());
            m_nextState = PSS_HOST_UNSOL_ABORT;
            return;
        }
        if (count > 0) {
            m_hostBytesRead.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
            m_proxyService->AddHostBytesRead(GetHostServiceRef(), static_cast<uint32_t>(count));
            // Prompts and their echo are not captured.
            if (!HostStillAuthenticating())
                Capture(m_clientLink ? kRelayedTag : kDiscardedTag, m_hostLink.get(), m_clientLink.get(), m_hostPoll,
                        m_codeSet);
            CopyMessage(m_hostPoll, m_clientWrite, m_fromHostTable);
            if (!m_clientLink)
                RetainHostOutput(count);
        }
        if (!more)
            break;
        if (round + 1 == kMaxHostPolls)
            QueueKick();
    }
    m_hostPoll.ReleaseStorage();
    if (m_clientLink && !m_attaching.load())
        FlushToClient();
}

void CProxySession::RetainHostOutput(int count)
{
    bool buffered = m_undeliverable == UNDELIVERABLE_RETAIN && m_reconnectBuffer;
    if (buffered)
        RecordForReconnect();
    NoteUndeliveredOutput(buffered, count);
    m_clientWrite.Reset();
    m_clientWriteRecorded = 0;
    ReleaseIdleStorage();
}

void CProxySession::NoteUndeliveredOutput(bool buffered, int count)
{
    UndeliveredTally& tally = buffered ? m_buffered : m_discarded;
    if (tally.reads++ == 0) {
        if (buffered)
            Log(LOG_INFO, "%s: Got data from host link without client link. Buffering %d bytes of data.",
                m_sessionName, count);
        else
            Log(LOG_WARNING, "%s: Got data from host link without client link. Discarding %d bytes of data.",
                m_sessionName, count);
        return;
    }
    tally.bytes += static_cast<uint64_t>(count);
}

void CProxySession::ReportUndeliveredOutput()
{
    if (m_buffered.reads > 1)
        Log(LOG_INFO, "%s: Got data from host link without client link %d more times. Buffered %llu more bytes of data.",
            m_sessionName, m_buffered.reads - 1, static_cast<unsigned long long>(m_buffered.bytes));
    if (m_discarded.reads > 1)
        Log(LOG_WARNING,
            "%s: Got data from host link without client link %d more times. Discarded %llu more bytes of data.",
            m_sessionName, m_discarded.reads - 1, static_cast<unsigned long long>(m_discarded.bytes));
    m_buffered = UndeliveredTally{};
    m_discarded = UndeliveredTally{};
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
    if (!m_hostLink)
        return;
    int count = m_hostWrite.GetLength();
    if (count == 0 && m_hostLink->PendingOutput() == 0)
        return;
    if (count > 0 && LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Flushing %d bytes to link %s %s", m_sessionName, count, m_hostLink->GetName(),
            m_hostLink->GetPeerAddressText());
    int sent = SendMessage(m_hostLink.get(), m_hostWrite);
    if (sent < 0) {
        Log(LOG_ERROR, "%s: I/O error on host link. Closing session", m_sessionName);
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    m_hostBytesWritten.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
    m_proxyService->AddHostBytesWritten(GetHostServiceRef(), static_cast<uint32_t>(sent));
    m_hostWrite.Consume(sent);
    ReleaseIdleStorage();
}

// While a client is being attached only what its channel already holds (the
// reply, the replay) goes out; host output waits in "Client Write" for the
// kick that ends the attach.
void CProxySession::FlushToClient()
{
    if (!m_clientLink)
        return;
    const bool attaching = m_attaching.load();
    int count = attaching ? 0 : m_clientWrite.GetLength();
    int held = m_clientLink->PendingOutput();
    if (count == 0 && held == 0)
        return;
    int sent = 0;
    if (count > 0) {
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Flushing %d bytes to link %s %s", m_sessionName, count, m_clientLink->GetName(),
                m_clientLink->GetPeerAddressText());
        // The reconnect buffer keeps the most recent host output whether or
        // not the client saw it.
        RecordForReconnect();
        sent = SendMessage(m_clientLink.get(), m_clientWrite);
    } else {
        sent = m_clientLink->FlushHeld() < 0 ? -1 : 0;
    }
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
    m_proxyService->AddClientBytesWritten(GetHostServiceRef(), static_cast<uint32_t>(sent));
    // What was sent leaves the message and its recorded count alike, so the
    // unsent rest stays marked as recorded.
    m_clientWrite.Consume(sent);
    m_clientWriteRecorded = m_clientWriteRecorded > sent ? m_clientWriteRecorded - sent : 0;
    NoteClientProgress(sent > 0 || m_clientLink->PendingOutput() < held);
    ReleaseIdleStorage();
}

int CProxySession::SendMessage(CSessionLink* link, const CProxyMessage& message)
{
    int sent = link->WriteAvailable(message);
    if (sent < 0)
        return -1;
    if ((sent < message.GetLength() || link->PendingOutput() > 0) && !link->ArmWrite())
        return -1;
    return sent;
}

// Output still waiting for room is never a write in progress that the loss
// of the client cuts: the reconnect buffer holds it, or the undeliverable
// mode drops it when the client is detached. Only mode ABORT ends the session.
void CProxySession::LoseClient()
{
    if (m_undeliverable == UNDELIVERABLE_ABORT) {
        Log(LOG_ERROR, "%s: I/O error on client link with data waiting. Aborting session due to undeliverable output",
            m_sessionName);
        m_nextState = PSS_HOST_UNSOL_ABORT;
    } else {
        m_nextState = PSS_CLIENT_DEAD;
    }
}

// Reading can make a channel answer its peer (a TLS handshake's messages,
// alerts); what the socket did not take then goes out when it has room.
void CProxySession::SendHeldOutput(CSessionLink* link)
{
    if (link->PendingOutput() > 0)
        link->ArmWrite();
}

bool CProxySession::ClientOutputWaiting() const
{
    return m_clientLink && (m_clientWrite.GetLength() > 0 || m_clientLink->PendingOutput() > 0);
}

bool CProxySession::HostOutputWaiting() const
{
    return m_hostLink && (m_hostWrite.GetLength() > 0 || m_hostLink->PendingOutput() > 0);
}

void CProxySession::NoteClientProgress(bool progress)
{
    if (!ClientOutputWaiting()) {
        m_clientStallSinceMs = 0;
        return;
    }
    int64_t now = MonotonicMilliseconds();
    if (progress || m_clientStallSinceMs == 0)
        m_clientStallSinceMs = now;
    int timeout = m_proxyService->GetWriteTimeout();
    // One kick at a time watches the stall; it sets the next one if the
    // client took something meanwhile.
    if (timeout > 0 && m_stallKickDueMs == 0) {
        m_stallKickDueMs = m_clientStallSinceMs + int64_t{timeout} * 1000;
        ScheduleKickAt(m_stallKickDueMs);
    }
}

void CProxySession::OnClientWritable()
{
    FlushToClient();
    ResumePausedReads();
}

void CProxySession::OnHostWritable()
{
    FlushToHost();
    ResumePausedReads();
}

void CProxySession::ResumePausedReads()
{
    if (m_nextState != PSS_READY)
        return;
    if (m_hostReadPaused && m_hostLink && !ClientOutputWaiting()) {
        m_hostReadPaused = false;
        if (!StartRead(m_hostLink.get())) {
            Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
            m_nextState = PSS_TERMINATE_SESSION;
            return;
        }
    }
    if (m_clientReadPaused && m_clientLink && !HostOutputWaiting()) {
        m_clientReadPaused = false;
        if (!StartRead(m_clientLink.get())) {
            Log(LOG_INFO, "%s: Start I/O error on client link. Closing link", m_sessionName);
            m_nextState = PSS_CLIENT_DEAD;
        }
    }
}

void CProxySession::DetachClient()
{
    DeleteLink(m_clientLink);
    // The link's socket is closed: no receive can reach "Client Read" any more.
    m_clientRead.Reset();
    m_clientRead.ReleaseStorage();
    m_clientReadPaused = false;
    m_clientStallSinceMs = 0;
    // What the client did not take is host output without a client now:
    // kept (the reconnect buffer already holds it) or dropped by the mode.
    int left = m_clientWrite.GetLength();
    if (left > 0) {
        bool buffered = m_undeliverable == UNDELIVERABLE_RETAIN && m_reconnectBuffer;
        if (buffered)
            RecordForReconnect();
        NoteUndeliveredOutput(buffered, left);
        m_clientWrite.Reset();
        m_clientWriteRecorded = 0;
    }
    ReleaseIdleStorage();
}

void CProxySession::DeleteLink(std::unique_ptr<CSessionLink>& link)
{
    if (!link)
        return;
    std::unique_ptr<CSessionLink> doomed = std::move(link);
    if (&link == &m_clientLink)
        m_clientAttached.store(false, std::memory_order_release);
    else if (&link == &m_hostLink)
        m_hostAttached.store(false, std::memory_order_release);
    if (LogLevelReaches(LOG_VERBOSE))
        Log(LOG_VERBOSE, "%s: Deleting %s link %s", m_sessionName, doomed->GetName(), doomed->GetPeerAddressText());
}

void CProxySession::ApplyStationIdTemplate(CProxyMessage& message, int codeSet)
{
    ::ApplyStationIdTemplate(m_application, m_sessionName, m_stationIdTemplate, message.GetBuffer(),
                             message.GetLength(), codeSet, m_stationId, sizeof m_stationId);
}
