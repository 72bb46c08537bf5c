/*
 * Joins a socket to a channel that turns received bytes into plaintext and holds output the socket
 * cannot take yet. Open has to succeed first; until then the calls report failure, no input or
 * nothing held. Reads and event requests go straight to the socket through a plain pointer, while
 * the channel handles all output.
 */
#include "web/WebConnection.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "platform/IoPort.h"
#include "proxy/channels/TcpChannel.h"
#include "proxy/channels/TcpClearChannel.h"
#include "proxy/channels/TcpSSLChannel.h"
#include "runtime/TcpSocket.h"

CWebConnection::CWebConnection() = default;

CWebConnection::~CWebConnection() = default;

bool CWebConnection::Open(IChannelContext* owner, CTcpSocket* socket, bool tls, const CInetAddress& peer)
{
    CTcpChannel* channel = nullptr;
    if (tls)
        channel = CTcpSSLChannel::Create(owner, socket);
    else
        channel = CTcpClearChannel::Create(owner, socket);
    if (!channel) {
        delete socket;
        return false;
    }
    channel->SetPeerAddress(peer);
    m_channel.reset(channel);
    m_socket = socket;
    m_tls = tls;
    return true;
}

int CWebConnection::ReadAvailable(char* buffer, int size)
{
    if (!m_channel || size <= 0)
        return -1;
    bool endOfFile = false;
    int count = 0;
    // Held plaintext first; when it completes nothing, the socket's bytes may.
    if (m_channel->HasPendingInput())
        count = m_channel->processPending(buffer, size, endOfFile);
    // Held records may complete no plaintext, and only then is the socket read; otherwise the held
    // plaintext is returned without touching it.
    if (count == 0 && !endOfFile) {
        // A TLS record may need the whole buffer, whatever the caller asked for.
        int take = m_tls ? std::min(size, kReceiveSize) : size;
        int received = m_socket->ReceiveAvailable(buffer, take);
        if (received == CSocket::kNothingWaiting)
            return kNothingWaiting;
        if (received <= 0)
            return -1;
        count = m_channel->processBytes(buffer, received, size, endOfFile);
        if (count < 0)
            count = received;
    }
    // Replies are sent even when no plaintext came, since a handshake stalls if the peer never
    // gets them.
    if (m_channel->PendingOutput() > 0 && m_channel->flushOutput() < 0)
        return -1;
    // Plaintext that arrived together with the end is still delivered; the end alone gives -1.
    if (endOfFile && count == 0)
        return -1;
    return count;
}

bool CWebConnection::HasPendingInput()
{
    return m_channel && m_channel->HasPendingInput();
}

bool CWebConnection::HasUnreadInput()
{
    if (HasPendingInput())
        return true;
    // FIONREAD counts waiting bytes, so a stream that has merely ended gives 0 and the answer is
    // false.
    int waiting = 0;
    return m_socket && ioctl(m_socket->GetHandle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

int CWebConnection::WriteAvailable(const char* data, int length)
{
    return m_channel ? m_channel->writeAvailable(data, length) : -1;
}

bool CWebConnection::Queue(const char* data, int length)
{
    return m_channel && m_channel->queueWrite(data, length) >= 0;
}

int CWebConnection::Flush()
{
    return m_channel ? m_channel->flushOutput() : -1;
}

int CWebConnection::HeldOutput() const
{
    return m_channel ? m_channel->PendingOutput() : 0;
}

int CWebConnection::Discard()
{
    if (!m_socket)
        return -1;
    char scratch[kReceiveSize];
    // These bytes bypass the channel, so on a TLS connection ReadAvailable cannot make sense of
    // the stream afterwards.
    int count = m_socket->ReceiveAvailable(scratch, sizeof scratch);
    if (count == CSocket::kNothingWaiting)
        return kNothingWaiting;
    return count > 0 ? count : -1;
}

int CWebConnection::Associate(const std::shared_ptr<IoPort>& port, uintptr_t key)
{
    return m_socket ? m_socket->AssociatePort(port, key) : -1;
}

int CWebConnection::PostReadable(void* tag)
{
    return m_socket ? m_socket->PostReadable(tag) : -1;
}

int CWebConnection::PostWritable(void* tag)
{
    return m_socket ? m_socket->PostWritable(tag) : -1;
}
