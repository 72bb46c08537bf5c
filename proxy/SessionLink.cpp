/*
 * Ties a socket, the channel that runs its protocol and the session's read and write messages into
 * one side of a proxy session. StartRead posts either a receive into a buffer or a bare wait for
 * readability; after such a wait ReceiveAnnounced fetches the bytes, and ProcessRead then runs
 * them through the channel. Output enters by Write, WriteAvailable or QueueWrite, and FlushHeld
 * pushes what the channel still holds, arming a writable wait for any rest. The session and the
 * messages are plain pointers, which SetSession and SetMessages exchange when the link changes
 * hands.
 */
#include "proxy/SessionLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/IoPort.h"
#include "platform/SocketErrors.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyMessage.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/TcpSSHChannel.h"
#include "runtime/LogLevel.h"
#include "runtime/TcpSocket.h"
#include "runtime/WsaErrorText.h"

// Builds a link with its channel, or gives null. Until the channel exists the socket stays with
// the unique_ptr parameter, so an early return deletes it. The ssh flag takes precedence over tls.
std::unique_ptr<CSessionLink> CSessionLink::Create(CProxySession* session, std::unique_ptr<CTcpSocket> socket,
                                                   CProxyMessage* readMessage, CProxyMessage* writeMessage,
                                                   const char* label, bool isHost, bool ssh, bool tls)
{
    if (!socket)
        return nullptr;
    std::unique_ptr<CSessionLink> link(
        new (std::nothrow) CSessionLink(session, socket.get(), readMessage, writeMessage, label, isHost));
    if (!link)
        return nullptr;
    CTcpChannel* channel =
        ssh ? CTcpSSHChannel::Create(session->GetChannelContext(), socket.get())
            : CreateTcpChannel(tls ? ChannelKind::Tls : ChannelKind::Clear, session->GetChannelContext(), socket.get());
    if (!channel)
        return nullptr;
    // The channel has the socket from here on; keeping it in the unique_ptr as well would delete
    // it twice.
    socket.release();
    // The session keeps its output to the client until the socket has it,
    // so that a client that comes back on another connection gets every
    // byte the old one never took.
    if (!isHost)
        channel->TrackDelivery();
    link->m_channel.reset(channel);
    return link;
}

CSessionLink::CSessionLink(CProxySession* session, CTcpSocket* socket, CProxyMessage* readMessage,
                           CProxyMessage* writeMessage, const char* label, bool isHost)
    : m_socket(socket),
      m_session(session),
      m_readMessage(readMessage),
      m_writeMessage(writeMessage),
      m_role(isHost ? ROLE_HOST : ROLE_CLIENT)
{
    snprintf(m_name, sizeof m_name, "%s %s", isHost ? "Host" : "Client", label ? label : "");
    // AssociatePort registers the socket under this ID.
    m_id = session->GetApplication()->GetIdAllocator().NextLinkId();
}

CSessionLink::~CSessionLink()
{
    IProxyHost* application = m_session->GetApplication();
    // A link that Create gave up on has no channel; only its ID has to be returned.
    if (m_channel) {
        if (application->CurrentLogLevel() >= LOG_DEBUG)
            application->Log(LOG_DEBUG, "%s: Destroying %s link %s", m_session->GetName(), m_name,
                             GetPeerAddressText());
        if (CProxyService* service = m_session->GetProxyService()) {
            if (!m_connecting)
                service->GetHostServiceCounts().CountConnectionEnded(m_session->GetHostServiceRef(),
                                                                     static_cast<ConnectionSide>(m_role));
            service->UnregisterLink(this);
        }
        // The channel closes the socket through the completion port, so a read
        // still pending fails there before the message can go away.
        m_channel.reset();
    }
    // Returned after the channel is gone, so that no other link gets the number while this link's
    // socket is still open under it.
    application->GetIdAllocator().ReleaseLinkId(m_id);
}

int CSessionLink::WaitReadable(int ms)
{
    return m_channel ? m_channel->WaitReadable(ms) : 0;
}

int CSessionLink::WaitWritable(int ms)
{
    return m_channel ? m_channel->WaitWritable(ms) : 0;
}

int CSessionLink::GetSocket() const
{
    return m_channel ? m_channel->GetSocket() : -1;
}

int CSessionLink::Write(const char* data, int length)
{
    return m_channel ? m_channel->write(data, length) : -1;
}

// Offers the message's bytes from the offset on until the channel takes no more, and returns how
// many it took. If 10000 bytes are offered and the channel takes 6000 and then 0, the result is
// 6000 and the caller still has the last 4000 to send. A failure gives -1, even when earlier
// rounds took bytes.
int CSessionLink::WriteAvailable(const CProxyMessage& message, int offset)
{
    int length = message.GetLength() - offset;
    LogWrite(length);
    const char* data = message.GetBuffer() + offset;
    int written = 0;
    while (written < length) {
        int result = m_channel ? m_channel->WriteData(data + written, length - written) : -1;
        if (result == 0)
            break;
        if (result < 0) {
            LogSendFailure(result);
            return -1;
        }
        written += result;
    }
    return written;
}

int CSessionLink::QueueWrite(const char* data, int length)
{
    LogWrite(length);
    // The channel reports success as 0, while this method returns 1 for it.
    if (m_channel && m_channel->queueWrite(data, length) == 0)
        return 1;
    LogSendFailure(-1);
    return 0;
}

int CSessionLink::TakeDelivered()
{
    // Create turns delivery tracking on for client links only.
    return m_channel ? m_channel->TakeDelivered() : 0;
}

// Returns the bytes the channel still holds, or -1 on failure. A positive result means that a
// writable wait is already posted for them.
int CSessionLink::FlushHeld()
{
    int left = m_channel ? m_channel->flushOutput() : -1;
    if (left < 0) {
        LogSendFailure(-1);
        return -1;
    }
    // ArmWrite logs its own failure, so nothing is logged here.
    if (left > 0 && !ArmWrite())
        return -1;
    return left;
}

int CSessionLink::ArmWrite()
{
    int result = PostWritable();
    // Only a pending wait counts as armed; any other result is taken as an error code.
    if (result == IoPort::kIoPending)
        return 1;
    m_session->GetApplication()->Log(LOG_ERROR, "%s: Error %d waiting to write to %s %s. %s", m_session->GetName(),
                                     result, m_name, GetPeerAddressText(), WsaErrorText(result));
    return 0;
}

void CSessionLink::LogWrite(int length)
{
    IProxyHost* application = m_session->GetApplication();
    if (application->CurrentLogLevel() >= LOG_VERBOSE)
        application->Log(LOG_VERBOSE, "%s: Write %d bytes to %s %s", m_session->GetName(), length, m_name,
                         GetPeerAddressText());
}

void CSessionLink::LogSendFailure(int result)
{
    IProxyHost* application = m_session->GetApplication();
    if (application->CurrentLogLevel() < LOG_ERROR)
        return;
    if (result < 0) {
        // Read before Log is called, since work done while logging could replace the thread's last
        // error.
        int error = LastSocketError();
        application->Log(LOG_ERROR, "%s: Send to %s %s resulted in error %s(%d)", m_session->GetName(), m_name,
                         GetPeerAddressText(), WsaErrorText(error), error);
    } else {
        application->Log(LOG_ERROR, "%s: Send to %s %s resulted in EOF", m_session->GetName(), m_name,
                         GetPeerAddressText());
    }
}

int CSessionLink::PendingOutput() const
{
    return m_channel ? m_channel->PendingOutput() : 0;
}

bool CSessionLink::IsWriteBlocked()
{
    return m_channel && m_channel->IsWriteBlocked();
}

bool CSessionLink::SendsPartially() const
{
    return m_channel && m_channel->SendsPartially();
}

int CSessionLink::IsReady()
{
    return m_channel ? m_channel->IsReady() : 1;
}

bool CSessionLink::EndedLocally() const
{
    return m_channel && m_channel->EndedLocally();
}

int CSessionLink::StartEncryption(const unsigned char* digest, int digestLength, const unsigned char* clientNonce,
                                  int clientNonceLength, const unsigned char* serverNonce, int serverNonceLength)
{
    if (!m_channel)
        return 0;
    return m_channel->StartEncryption(digest, digestLength, clientNonce, clientNonceLength, serverNonce,
                                      serverNonceLength);
}

void CSessionLink::AllowEmptyProcess()
{
    if (m_channel)
        m_channel->AllowEmptyProcess();
}

void CSessionLink::ProcessRead()
{
    if (!m_channel)
        return;
    bool endOfFile = false;
    // The channel works in place: the received bytes in the message are replaced by what it makes
    // of them, up to the capacity. On a negative result the message keeps its old length, but the
    // end-of-file flag is still updated.
    int result = m_channel->processBytes(m_readMessage->GetBuffer(), m_readMessage->GetLength(),
                                         m_readMessage->GetCapacity(), endOfFile);
    if (result >= 0)
        m_readMessage->SetLength(result);
    m_readMessage->SetEof(endOfFile);
}

// Fetches input that the channel already holds; as those bytes have left the socket, waiting for
// readability would not announce them. True means that the channel was asked, not that bytes came:
// the message may be empty and carry only the end-of-file flag.
bool CSessionLink::TakePendingInput()
{
    if (!m_channel || !m_channel->HasPendingInput())
        return false;
    // Drops whatever the read message held, so its earlier contents must have been used by now.
    m_readMessage->Reset();
    // Without storage the input stays with the channel for a later read.
    if (!m_readMessage->Reserve(m_readSize))
        return false;
    bool endOfFile = false;
    int result = m_channel->processPending(m_readMessage->GetBuffer(), m_readMessage->GetCapacity(), endOfFile);
    m_readMessage->SetLength(result > 0 ? result : 0);
    m_readMessage->SetEof(endOfFile);
    return true;
}

// Runs the channel without new input from the socket, putting any result into the given message.
// True tells the caller that the channel holds more input and has not reached its end.
bool CSessionLink::PollChannel(CProxyMessage* message)
{
    if (!m_channel)
        return false;
    // Has to come before the call below, which passes a length of 0.
    m_channel->AllowEmptyProcess();
    bool endOfFile = false;
    int result = m_channel->processBytes(message->GetBuffer(), 0, message->GetCapacity(), endOfFile);
    message->SetLength(result > 0 ? result : 0);
    message->SetEof(endOfFile);
    return !endOfFile && m_channel->HasPendingInput();
}

void CSessionLink::SetSession(CProxySession* session)
{
    m_session = session;
    // The channel has its own pointer to the context. Left unchanged, it would go on logging
    // through the former session and asking that one whether it was aborted.
    if (m_channel)
        m_channel->SetContext(session->GetChannelContext());
}

void CSessionLink::AddReadBytes(int n)
{
    m_readMessage->Advance(n);
    // A read cut to a limit can end with space left in the buffer, so the message cannot tell by
    // itself that the peer may have more. With a limit of 4000 in a buffer of 16000, receiving
    // 4000 bytes marks it filled, and StartRead then treats the link as streaming.
    if (m_postedLimit > 0 && n >= m_postedLimit)
        m_readMessage->MarkFilled();
}

int CSessionLink::SendRoom() const
{
    return m_socket ? m_socket->SendRoom() : -1;
}

void CSessionLink::ClearCompletion()
{
    // In this and the next two methods the failure flag is stored first and the arrival flag last,
    // with release order. A thread that reads the arrival flag with acquire order therefore sees
    // the failure flag that belongs to it.
    m_completionFailed.store(false, std::memory_order_relaxed);
    m_completionArrived.store(false, std::memory_order_release);
}

void CSessionLink::SetCompleted()
{
    m_completionFailed.store(false, std::memory_order_relaxed);
    m_completionArrived.store(true, std::memory_order_release);
}

void CSessionLink::SetFailed()
{
    m_completionFailed.store(true, std::memory_order_relaxed);
    m_completionArrived.store(true, std::memory_order_release);
}

int CSessionLink::AssociatePort(const std::shared_ptr<IoPort>& port)
{
    return m_socket->AssociatePort(port, m_id, true);
}

// Starts the next read and returns 1 once it is pending, or 0 after logging the error. The read
// message is reset on the way, so its bytes must have been consumed before the call.
int CSessionLink::StartRead()
{
    IProxyHost* application = m_session->GetApplication();
    CProxyMessage* message = m_readMessage;
    // Done before anything is posted: a completion may arrive before the post returns, and
    // clearing afterwards would wipe it out.
    ClearCompletion();
    // A read that filled the message means the peer is streaming: a larger
    // buffer cuts the completions per byte, and the size stays while reads
    // keep filling it, also when the stream is a little behind the relay and
    // the next read waits for readability first. With more bytes already
    // waiting the buffer stays posted; keystroke sessions and links gone quiet
    // hold no buffer between reads.
    m_streaming = false;
    uint64_t drainedStamp = m_drainedStamp;
    // A stamp serves one post only, so the member is emptied as soon as it is read.
    m_drainedStamp = 0;
    // A link that keeps only its newest input does not stream, because ReceiveAnnounced must
    // discard the older bytes from the socket before it receives.
    if (message->WasFilled() && m_keepNewest < 0) {
        // With a base size of 1000 and a cap of 10000, say, filled reads would go from 1000 to
        // 4000 to 10000, and the first read that is not filled brings the size back to 1000.
        if (m_readSize < kStreamingReadSize)
            m_readSize = std::min(kStreamingReadSize, m_readSize * 4);
        // Loaded before the socket is asked, so that input arriving just after a negative answer
        // belongs to a later completion than the stamp names.
        const uint64_t stamp = m_readStamp.load(std::memory_order_relaxed);
        if (m_socket->HasInputWaiting())
            m_streaming = message->Reserve(LimitedReadSize());
        else
            drainedStamp = stamp;
    } else {
        m_readSize = m_baseReadSize;
    }
    message->Reset();
    // ReceiveAnnounced reserves storage again once there is something to receive.
    if (!m_streaming)
        message->ReleaseStorage();
    if (application->CurrentLogLevel() >= LOG_DEBUG)
        application->Log(LOG_DEBUG, "%s: Start read I/O read. %s buffer 0x%p, link %s", m_session->GetName(),
                         message->GetTag(), static_cast<void*>(message), m_name);
    // Set before the post, since the completion may be handled before the post returns; a failed
    // post takes it back below.
    m_awaitsReceive = !m_streaming;
    int result = m_streaming ? PostRead() : PostReadable(drainedStamp);
    if (result == IoPort::kIoPending)
        return 1;
    m_awaitsReceive = false;
    application->Log(LOG_ERROR, "%s: Error %d during read I/O from %s %s. %s", m_session->GetName(), result, m_name,
                     GetPeerAddressText(), WsaErrorText(result));
    return 0;
}

CSessionLink::ReceiveResult CSessionLink::ReceiveAnnounced(int* error)
{
    *error = 0;
    // A streaming read has already put its bytes into the message, so there is nothing to fetch.
    // The flag is cleared below, which makes a second call for the same completion harmless to the
    // message.
    if (!m_awaitsReceive)
        return ReceiveResult::Received;
    m_awaitsReceive = false;
    CProxyMessage* message = m_readMessage;
    if (m_keepNewest >= 0) {
        // For example, with 10000 bytes waiting and 4000 to keep, the oldest 6000 are thrown away
        // and added to the dropped count.
        int dropped = m_socket->DiscardOlderInput(m_keepNewest);
        if (dropped > 0)
            m_droppedInput += dropped;
    }
    int size = LimitedReadSize();
    // Reserve takes the total size, so the bytes already in the message are added to those wanted.
    if (!message->Reserve(message->GetLength() + size)) {
        *error = kWsaNoBufferSpace;
        return ReceiveResult::Failed;
    }
    // The storage may be larger than this read is allowed to be. With a size of 4000 and 16000
    // bytes free, only 4000 are asked for, and getting them all marks the message as filled
    // although it has space left.
    bool limited = size < message->GetFree();
    const int wanted = limited ? size : message->GetFree();
    // Taken before the receive, so that it names a completion older than
    // whatever the receive may have missed.
    const uint64_t stamp = m_readStamp.load(std::memory_order_relaxed);
    int received = m_socket->ReceiveAvailable(message->GetEnd(), wanted);
    if (received == CSocket::kNothingWaiting) {
        // The wait is used up although no bytes came, so the caller has to start a new read to
        // hear of later input.
        m_drainedStamp = stamp;
        return ReceiveResult::Nothing;
    }
    if (received < 0) {
        *error = IoPort::ReadErrorCode(errno);
        return ReceiveResult::Failed;
    }
    // Fewer bytes than asked for: the socket was empty when the receive ended.
    if (received > 0 && received < wanted)
        m_drainedStamp = stamp;
    // A count of 0 also ends as Received, with the message's length unchanged.
    message->Advance(received);
    if (limited && received >= size)
        message->MarkFilled();
    return ReceiveResult::Received;
}

// Raises the size to which StartRead falls back, and never lowers it. A streaming link that
// already reads in larger steps keeps its current size.
void CSessionLink::RaiseReadSize(int size)
{
    if (size > m_baseReadSize)
        m_baseReadSize = size;
    if (m_readSize < m_baseReadSize)
        m_readSize = m_baseReadSize;
}

// Posts a receive into the free part of the read message. The buffer must stay in place until the
// completion, which is why StartRead keeps the storage when streaming.
int CSessionLink::PostRead()
{
    ProxyRecvBuf* free = m_readMessage->GetRecvBuf();
    // A storage larger than the limit (taken over from the other message)
    // is not filled beyond it.
    m_postedLimit = 0;
    if (m_readLimit >= 0 && free->length > static_cast<uint32_t>(m_readLimit)) {
        // Shortens the receive only, not the storage; AddReadBytes compares the count with the
        // limit remembered here.
        free->length = static_cast<uint32_t>(m_readLimit);
        m_postedLimit = m_readLimit;
    }
    return m_socket->PostRecv(free->buffer, free->length, m_readMessage->GetOverlapped());
}

int CSessionLink::PostReadable(uint64_t drainedStamp)
{
    return m_socket->PostReadable(m_readMessage->GetOverlapped(), drainedStamp);
}

int CSessionLink::PostWritable()
{
    // Uses the write message's overlapped structure, so that this wait can be outstanding together
    // with a read, which uses the read message's.
    return m_socket->PostWritable(m_writeMessage->GetOverlapped());
}

int CSessionLink::FinishConnect()
{
    return m_socket->ConnectResult();
}

// Exchanges the pointers only. An operation posted earlier still refers to the overlapped
// structure of the former message, which must stay alive until that operation completes.
void CSessionLink::SetMessages(CProxyMessage* readMessage, CProxyMessage* writeMessage)
{
    m_readMessage = readMessage;
    m_writeMessage = writeMessage;
}

void CSessionLink::SetLocalAddress(const CInetAddress& address)
{
    m_localAddress.Assign(address);
}

void CSessionLink::SetPeerAddress(const CInetAddress& address)
{
    m_peerAddress.Assign(address);
    // The channel is handed the address as well, since Create gave it only the context and the
    // socket.
    if (m_channel)
        m_channel->SetPeerAddress(address);
}
