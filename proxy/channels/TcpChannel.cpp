/*
 * Holds what the channel kinds share: the socket, the backlog of unsent bytes and the delivery
 * count. WriteData passes plaintext to the derived channel and compares the backlog's held total
 * before and after to see where it went. TakeDelivered later compares those notes with the sent
 * total.
 */
#include "proxy/channels/TcpChannel.h"

#include "proxy/channels/TcpClearChannel.h"
#include "proxy/channels/TcpSSLChannel.h"
#include "runtime/TcpSocket.h"

CTcpChannel::CTcpChannel(IChannelContext* context, CTcpSocket* socket)
    : m_socket(socket), m_context(context)
{
}

// The socket's destructor closes it.
CTcpChannel::~CTcpChannel() = default;

int CTcpChannel::WaitWritable(int ms)
{
    return m_socket ? m_socket->WaitWritable(ms) : -1;
}

int CTcpChannel::GetSocket() const
{
    return m_socket ? m_socket->GetHandle() : -1;
}

int CTcpChannel::flushOutput()
{
    return m_backlog.SendAvailable(m_socket.get());
}

int CTcpChannel::WriteData(const char* data, int length)
{
    uint64_t before = m_backlog.HeldTotal();
    int taken = writeAvailable(data, length);
    if (!m_trackDelivery || taken <= 0)
        return taken;
    uint64_t after = m_backlog.HeldTotal();
    // Sending does not change the held total, so the difference is what this write added, even if
    // it flushed older bytes.
    int held = static_cast<int>(after - before);
    if (HoldsBytewise() && held <= taken) {
        // What the backlog did not take went to the socket at once.
        m_ledger.AddDirect(taken - held);
        m_ledger.Add(before, after, held, true);
    } else if (held == 0) {
        m_ledger.AddDirect(taken);
    } else {
        // Records add bytes of their own: 100 plaintext bytes held as 130 make one entry that
        // counts 100 when the last byte leaves.
        m_ledger.Add(before, after, taken, false);
    }
    return taken;
}

int CTcpChannel::TakeDelivered()
{
    return m_trackDelivery ? m_ledger.TakeDelivered(m_backlog.SentTotal()) : 0;
}

void CTcpChannel::SetPeerAddress(const CInetAddress& address)
{
    m_peerAddress.Assign(address);
}

int CTcpChannel::StartEncryption(const unsigned char*, int, const unsigned char*, int, const unsigned char*, int)
{
    return 0;
}

CTcpChannel* CreateTcpChannel(ChannelKind kind, IChannelContext* context, CTcpSocket* socket)
{
    switch (kind) {
    case ChannelKind::Clear:
        return CTcpClearChannel::Create(context, socket);
    case ChannelKind::Tls:
        return CTcpSSLChannel::Create(context, socket);
    }
    return nullptr;
}
