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
        m_relay.SetTranslation(hostService->GetFromHostTable(), hostService->GetToHostTable(),
                               hostService->GetCodeset());
        m_hostTimeout = hostService->GetTimeout();
    } else {
        m_stationIdTemplate = nullptr;
        m_stationIdBufferLength = 0;
        m_undeliverable = HostServiceSettings::kDefaultUndeliverable;
        m_relay.SetTranslation(nullptr, nullptr, HostServiceSettings::kDefaultCodeSet);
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
    int size = buffer->GetSize();
    m_relay.SetReconnectBuffer(std::move(buffer));
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Created reconnect buffer of size %d", m_sessionName, size);
    // "Host Read" takes storage of the buffer's size when host output comes;
    // a read outstanding keeps the storage it was posted with.
    if (m_hostLink)
        m_hostLink->RaiseReadSize(size);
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
    m_relay.ReleaseIdleStorage(m_clientLink && m_clientLink->IsStreaming(), m_hostLink && m_hostLink->IsStreaming());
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
    CSessionFlowControl::SendHeldOutput(client);
    bool readingRequest = m_nextState == PSS_HS_WAIT_APP_REQUEST;
    if (!readingRequest && !m_hostLink) {
        Log(LOG_ERROR, "%s: Got data on %s without host link", m_sessionName, client->GetName());
        m_nextState = PSS_CLIENT_DEAD;
        return;
    }
    if (m_relay.ClientRead().IsEof()) {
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
    if (m_flow.HostOutputWaiting()) {
        m_flow.PauseClientRead();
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
        Capture(kRelayedTag, m_clientLink.get(), m_hostLink.get(), m_relay.ClientRead(), m_relay.GetCodeSet());
    int count = m_relay.ClientRead().GetLength();
    m_relay.AddClientBytesRead(count);
    m_proxyService->GetHostServiceCounts().AddClientBytesRead(GetHostServiceRef(), static_cast<uint32_t>(count));
    CopyToHost(m_relay.ClientRead());
}

// Plaintext that the client's channel still holds (TLS records beyond the
// last buffer) is announced by no socket read, so it is relayed before the
// socket is read again. False when it ended with the end of the stream.
bool CProxySession::DrainPendingClientInput()
{
    while (m_clientLink && m_clientLink->TakePendingInput()) {
        CSessionFlowControl::SendHeldOutput(m_clientLink.get());
        if (m_relay.ClientRead().IsEof()) {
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
    m_flow.SetDetachedHostKeep(DetachedHostKeep());
    host->SetKeepNewest(m_flow.GetDetachedHostKeep());
    // Host output is read only as far as the client's socket can take it.
    if (host->AwaitsReceive())
        host->SetReadLimit(m_flow.HostReadLimit());
    bool received = ReceiveAnnounced(host);
    int dropped = CountDroppedHostOutput(host);
    if (!received) {
        if (!RearmHostRead(dropped > 0)) {
            Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
            m_nextState = PSS_TERMINATE_SESSION;
        }
        return;
    }
    if (host->HasFailed()) {
        m_proxyService->GetHostServiceCounts().CountConnectionAborted(GetHostServiceRef(), CONNECTION_HOST);
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Got error event on %s %s", m_sessionName, host->GetPeerAddressText(), host->GetName());
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Got completion event on link %s %s", m_sessionName, host->GetName(),
            host->GetPeerAddressText());
    host->ProcessRead();
    CSessionFlowControl::SendHeldOutput(host);
    if (!m_clientLink && m_undeliverable == UNDELIVERABLE_ABORT) {
        Log(LOG_ERROR, "%s: Got data from %s without client link. Aborting session due to undeliverable output",
            m_sessionName, host->GetName());
        m_nextState = PSS_HOST_UNSOL_ABORT;
        return;
    }
    if (m_relay.HostRead().IsEof()) {
        LogEndOfFile(host);
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    if (m_stationIdTemplate && m_relay.HostRead().GetLength() >= m_stationIdBufferLength) {
        ApplyStationIdTemplate(m_relay.HostRead(), m_relay.GetCodeSet());
        m_stationIdTemplate = nullptr;
    }
    RelayHostRead();
    // Output that the host's channel still holds goes on before the socket is read again.
    while (host->TakePendingInput()) {
        CSessionFlowControl::SendHeldOutput(host);
        if (m_relay.HostRead().IsEof()) {
            // The host's last output goes to the client before the session ends.
            if (m_clientLink && !m_resumption.IsAttaching())
                FlushToClient();
            LogEndOfFile(host);
            m_nextState = PSS_HOST_DEAD;
            return;
        }
        RelayHostRead();
    }
    if (m_clientLink && !m_resumption.IsAttaching())
        FlushToClient();
    // A client that takes nothing more leaves the host's output in the
    // host's socket: the session holds at most what the last read found no
    // room for, and no read storage while the read waits.
    if (m_flow.ClientOutputWaiting()) {
        m_flow.PauseHostRead();
        m_relay.HostRead().Reset();
        m_relay.HostRead().ReleaseStorage();
    } else if (!RearmHostRead(true)) {
        Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
        m_nextState = PSS_TERMINATE_SESSION;
        return;
    }
    // The host's bytes may have made room for the client's input (an SSH
    // host that opened its window).
    ResumePausedReads();
}

int CProxySession::DetachedHostKeep() const
{
    if (m_clientLink || !m_hostLink || m_undeliverable == UNDELIVERABLE_ABORT || HostUsesSsh() ||
        m_stationIdTemplate || m_resumption.IsAttaching() || m_application->IsCaptureAddress(m_clientAddress))
        return -1;
    const CReconnectBuffer* buffer = m_relay.GetReconnectBuffer();
    return m_undeliverable == UNDELIVERABLE_RETAIN && buffer ? buffer->GetSize() : 0;
}

int CProxySession::CountDroppedHostOutput(CSessionLink* host)
{
    int dropped = host->TakeDroppedInput();
    if (dropped <= 0)
        return 0;
    m_relay.AddHostBytesRead(dropped);
    m_proxyService->GetHostServiceCounts().AddHostBytesRead(GetHostServiceRef(), static_cast<uint32_t>(dropped));
    // Kept, the bytes would only have been overwritten in the reconnect buffer by the newer ones.
    NoteUndeliveredOutput(m_undeliverable == UNDELIVERABLE_RETAIN && m_relay.GetReconnectBuffer(), dropped);
    return dropped;
}

// A streaming host would otherwise cost its detached session one step per
// write of the host, each keeping a few bytes that the next one overwrites.
bool CProxySession::RearmHostRead(bool gotInput)
{
    if (!gotInput || m_flow.GetDetachedHostKeep() < 0 || m_clientLink)
        return StartRead(m_hostLink.get());
    m_flow.BatchHostRead();
    m_relay.HostRead().Reset();
    m_relay.HostRead().ReleaseStorage();
    ScheduleKickAt(MonotonicMilliseconds() + kDetachedReadIntervalMs);
    return true;
}

void CProxySession::PollDetachedHost()
{
    if (!m_flow.IsHostReadBatched())
        return;
    if (m_clientLink || !m_hostLink) {
        m_flow.DropHostBatch();
        return;
    }
    if (m_nextState != PSS_READY) {
        ScheduleKickAt(MonotonicMilliseconds() + kDetachedReadIntervalMs);
        return;
    }
    m_flow.EndHostBatch();
    m_lastActivity.store(m_application->Now());
    m_hostLink->ReceiveWithoutRead();
    OnHostIo();
}

// Moves the plaintext of "Host Read" into "Client Write" through the
// from-host table; without a client it is kept or dropped by the
// undeliverable mode.
void CProxySession::RelayHostRead()
{
    CProxyMessage& hostRead = m_relay.HostRead();
    int count = hostRead.GetLength();
    m_relay.AddHostBytesRead(count);
    m_proxyService->GetHostServiceCounts().AddHostBytesRead(GetHostServiceRef(), static_cast<uint32_t>(count));
    Capture(m_clientLink ? kRelayedTag : kDiscardedTag, m_hostLink.get(), m_clientLink.get(), hostRead,
            m_relay.GetCodeSet());
    CopyToClient(hostRead);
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
    CProxyMessage& poll = m_relay.HostPoll();
    for (int round = 0; m_hostLink && round < kMaxHostPolls; ++round) {
        if (!poll.Reserve(kMessageSize))
            return;
        poll.Reset();
        bool more = m_hostLink->PollChannel(&poll);
        CSessionFlowControl::SendHeldOutput(m_hostLink.get());
        if (poll.IsEof()) {
            if (m_clientLink && !m_resumption.IsAttaching())
                FlushToClient();
            LogEndOfFile(m_hostLink.get());
            m_nextState = PSS_HOST_DEAD;
            return;
        }
        int count = poll.GetLength();
        if (count > 0 && !m_clientLink && m_undeliverable == UNDELIVERABLE_ABORT) {
            Log(LOG_ERROR, "%s: Got data from %s without client link. Aborting session due to undeliverable output",
                m_sessionName, m_hostLink->GetName());
            m_nextState = PSS_HOST_UNSOL_ABORT;
            return;
        }
        if (count > 0) {
            m_relay.AddHostBytesRead(count);
            m_proxyService->GetHostServiceCounts().AddHostBytesRead(GetHostServiceRef(), static_cast<uint32_t>(count));
            // Prompts and their echo are not captured.
            if (!HostStillAuthenticating())
                Capture(m_clientLink ? kRelayedTag : kDiscardedTag, m_hostLink.get(), m_clientLink.get(), poll,
                        m_relay.GetCodeSet());
            CopyToClient(poll);
            if (!m_clientLink)
                RetainHostOutput(count);
        }
        if (!more)
            break;
        if (round + 1 == kMaxHostPolls)
            QueueKick();
    }
    poll.ReleaseStorage();
    if (m_clientLink && !m_resumption.IsAttaching())
        FlushToClient();
}

void CProxySession::RetainHostOutput(int count)
{
    bool buffered = m_undeliverable == UNDELIVERABLE_RETAIN && m_relay.GetReconnectBuffer();
    if (buffered)
        RecordForReconnect();
    NoteUndeliveredOutput(buffered, count);
    m_relay.DropClientWrite();
    ReleaseIdleStorage();
}

void CProxySession::NoteUndeliveredOutput(bool buffered, int count)
{
    if (!m_relay.CountUndelivered(buffered, count))
        return;
    if (buffered)
        Log(LOG_INFO, "%s: Got data from host link without client link. Buffering %d bytes of data.", m_sessionName,
            count);
    else
        Log(LOG_WARNING, "%s: Got data from host link without client link. Discarding %d bytes of data.",
            m_sessionName, count);
}

void CProxySession::ReportUndeliveredOutput()
{
    const CSessionRelay::UndeliveredTally& buffered = m_relay.GetBuffered();
    const CSessionRelay::UndeliveredTally& discarded = m_relay.GetDiscarded();
    if (buffered.reads > 1)
        Log(LOG_INFO, "%s: Got data from host link without client link %d more times. Buffered %llu more bytes of data.",
            m_sessionName, buffered.reads - 1, static_cast<unsigned long long>(buffered.bytes));
    if (discarded.reads > 1)
        Log(LOG_WARNING,
            "%s: Got data from host link without client link %d more times. Discarded %llu more bytes of data.",
            m_sessionName, discarded.reads - 1, static_cast<unsigned long long>(discarded.bytes));
    m_relay.ClearUndelivered();
}

void CProxySession::RecordForReconnect()
{
    CHostService* hostService = GetHostService();
    int count = m_relay.RecordForReconnect(hostService && hostService->IsSsh());
    if (count > 0 && LogLevelReaches(LOG_VERBOSE))
        Log(LOG_VERBOSE, "%s: Added %d byte(s) to reconnect buffer", m_sessionName, count);
}

void CProxySession::CopyToHost(CProxyMessage& source)
{
    LogCopy(source, m_relay.HostWrite(), m_relay.CopyToHost(source));
}

void CProxySession::CopyToClient(CProxyMessage& source)
{
    LogCopy(source, m_relay.ClientWrite(), m_relay.CopyToClient(source));
}

void CProxySession::LogCopy(const CProxyMessage& source, const CProxyMessage& target, int moved)
{
    if (LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Copied %d bytes from %s to %s buffer", m_sessionName, moved, source.GetTag(),
            target.GetTag());
}

void CProxySession::FlushToHost()
{
    if (!m_hostLink)
        return;
    CProxyMessage& hostWrite = m_relay.HostWrite();
    int count = hostWrite.GetLength();
    if (count == 0 && m_hostLink->PendingOutput() == 0)
        return;
    if (count > 0 && LogLevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: Flushing %d bytes to link %s %s", m_sessionName, count, m_hostLink->GetName(),
            m_hostLink->GetPeerAddressText());
    int sent = SendMessage(m_hostLink.get(), hostWrite);
    if (sent < 0) {
        Log(LOG_ERROR, "%s: I/O error on host link. Closing session", m_sessionName);
        m_nextState = PSS_HOST_DEAD;
        return;
    }
    m_relay.AddHostBytesWritten(sent);
    m_proxyService->GetHostServiceCounts().AddHostBytesWritten(GetHostServiceRef(), static_cast<uint32_t>(sent));
    hostWrite.Consume(sent);
    ReleaseIdleStorage();
}

// While a client is being attached only what its channel already holds (the
// reply, the replay) goes out; host output waits in "Client Write" for the
// kick that ends the attach. Output leaves "Client Write" only once the
// client's socket has it, and enters the reconnect buffer then.
void CProxySession::FlushToClient()
{
    if (!m_clientLink)
        return;
    CProxyMessage& clientWrite = m_relay.ClientWrite();
    int taken = m_relay.GetClientWriteTaken();
    int count = m_resumption.IsAttaching() ? 0 : clientWrite.GetLength() - taken;
    int held = m_clientLink->PendingOutput();
    if (count == 0 && held == 0 && taken == 0)
        return;
    int sent = 0;
    if (count > 0) {
        if (LogLevelReaches(LOG_DEBUG))
            Log(LOG_DEBUG, "%s: Flushing %d bytes to link %s %s", m_sessionName, count, m_clientLink->GetName(),
                m_clientLink->GetPeerAddressText());
        sent = SendMessage(m_clientLink.get(), clientWrite, taken);
    } else if (held > 0) {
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
    m_relay.NoteClientWriteTaken(sent);
    int delivered = m_clientLink->TakeDelivered();
    if (delivered > 0) {
        m_relay.AddClientBytesWritten(delivered);
        m_proxyService->GetHostServiceCounts().AddClientBytesWritten(GetHostServiceRef(),
                                                                     static_cast<uint32_t>(delivered));
        // The reconnect buffer keeps the most recent host output that left
        // for the client, whether or not the client saw it.
        CHostService* hostService = GetHostService();
        int recorded = m_relay.DeliverClientWrite(delivered, hostService && hostService->IsSsh());
        if (recorded > 0 && LogLevelReaches(LOG_VERBOSE))
            Log(LOG_VERBOSE, "%s: Added %d byte(s) to reconnect buffer", m_sessionName, recorded);
    }
    NoteClientProgress(delivered > 0 || m_clientLink->PendingOutput() < held);
    // Output that waits for a client which does not read keeps only storage
    // of its own size, not that of the read it came with.
    if (m_flow.ClientOutputWaiting())
        m_relay.ClientWrite().ShrinkToLength();
    ReleaseIdleStorage();
}

int CProxySession::SendMessage(CSessionLink* link, const CProxyMessage& message, int offset)
{
    int sent = link->WriteAvailable(message, offset);
    if (sent < 0)
        return -1;
    if ((sent < message.GetLength() - offset || link->PendingOutput() > 0) && !link->ArmWrite())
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

void CProxySession::NoteClientProgress(bool progress)
{
    int64_t due = m_flow.NoteClientProgress(progress, MonotonicMilliseconds(), m_proxyService->GetWriteTimeout());
    if (due != 0)
        ScheduleKickAt(due);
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
    if (m_flow.TakeHostReadResume()) {
        if (!StartRead(m_hostLink.get())) {
            Log(LOG_ERROR, "%s: Start I/O error on host link. Closing session", m_sessionName);
            m_nextState = PSS_TERMINATE_SESSION;
            return;
        }
    }
    if (m_flow.TakeClientReadResume()) {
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
    m_relay.ClientRead().Reset();
    m_relay.ClientRead().ReleaseStorage();
    m_flow.ForgetClient();
    // What the client's socket did not take (in "Client Write" still, also
    // what the link's channel held) is host output without a client now:
    // kept in the reconnect buffer or dropped by the mode.
    int left = m_relay.ClientWrite().GetLength();
    if (left > 0) {
        bool buffered = m_undeliverable == UNDELIVERABLE_RETAIN && m_relay.GetReconnectBuffer();
        if (buffered)
            RecordForReconnect();
        NoteUndeliveredOutput(buffered, left);
        m_relay.DropClientWrite();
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
