#include "proxy/channels/TcpChannel.h"

#include "proxy/channels/TcpClearChannel.h"
#include "proxy/channels/TcpSSHChannel.h"
#include "proxy/channels/TcpSSLChannel.h"
#include "runtime/TcpSocket.h"

CTcpChannel::CTcpChannel(CApplication* application, CTcpSocket* socket)
    : m_socket(socket), m_application(application)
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

void CTcpChannel::SetPeerAddress(const CInetAddress& address)
{
    m_peerAddress.Assign(address);
}

int CTcpChannel::StartEncryption(const unsigned char*, int, const unsigned char*, int, const unsigned char*, int)
{
    return 0;
}

CTcpChannel* CreateTcpChannel(ChannelKind kind, CApplication* application, CTcpSocket* socket,
                              CProxySession* session)
{
    switch (kind) {
    case ChannelKind::Clear:
        return CTcpClearChannel::Create(application, socket);
    case ChannelKind::Tls:
        return CTcpSSLChannel::Create(application, socket, session);
    case ChannelKind::Ssh:
        return CTcpSSHChannel::Create(application, socket, session);
    }
    return nullptr;
}
