#include "web/WebConnection.h"

#include <algorithm>

#include "proxy/channels/TcpChannel.h"
#include "proxy/channels/TcpClearChannel.h"
#include "proxy/channels/TcpSSLChannel.h"
#include "runtime/TcpSocket.h"

namespace {

std::atomic<int> s_writeStallMs{CWebConnection::kWriteStallMs};
std::atomic<int> s_writePieceMs{CWebConnection::kWritePieceMs};

}  // namespace

CWebConnection::CWebConnection(const std::atomic<int>& stop) : m_stop(stop) {}

CWebConnection::~CWebConnection() = default;

void CWebConnection::SetWriteBoundsForTesting(int stallMs, int pieceMs)
{
    s_writeStallMs.store(stallMs > 0 ? stallMs : kWriteStallMs);
    s_writePieceMs.store(pieceMs > 0 ? pieceMs : kWritePieceMs);
}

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

int CWebConnection::WaitReadable()
{
    if (!m_channel)
        return 0;
    if (m_channel->HasPendingInput())
        return 1;
    return m_channel->WaitReadable(kWaitMs) == 1 ? 1 : 0;
}

int CWebConnection::ReadAvailable(char* buffer, int size)
{
    if (!m_channel || size <= 0)
        return -1;
    bool endOfFile = false;
    int count = 0;
    if (m_channel->HasPendingInput()) {
        count = m_channel->processPending(buffer, size, endOfFile);
    } else {
        if (m_socket->WaitReadable(0) != 1)
            return 0;
        // A TLS record may need the whole buffer, whatever the caller asked for.
        int take = m_tls ? std::min(size, kReceiveSize) : size;
        int received = m_socket->Recv(buffer, take);
        if (received <= 0)
            return -1;
        count = m_channel->processBytes(buffer, received, size, endOfFile);
        if (count < 0)
            count = received;
    }
    // Handshake messages and alerts that the reading produced go out now.
    if (m_channel->PendingOutput() > 0 &&
        !Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(s_writePieceMs.load())))
        return -1;
    if (endOfFile && count == 0)
        return -1;
    return count;
}

bool CWebConnection::SendAll(const char* data, size_t length)
{
    if (!m_channel)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_writePieceMs.load());
    while (length > 0) {
        int piece = static_cast<int>(std::min<size_t>(length, 65536));
        if (m_stop.load(std::memory_order_acquire) || m_channel->queueWrite(data, piece) < 0)
            return false;
        // What the channel holds goes out before more is given to it, so
        // at most one piece is ever held.
        if (!Flush(deadline))
            return false;
        data += piece;
        length -= static_cast<size_t>(piece);
    }
    return true;
}

bool CWebConnection::Flush(std::chrono::steady_clock::time_point deadline)
{
    auto lastProgress = std::chrono::steady_clock::now();
    int held = m_channel->flushOutput();
    while (held > 0) {
        auto now = std::chrono::steady_clock::now();
        if (m_stop.load(std::memory_order_acquire) || now >= deadline ||
            now - lastProgress >= std::chrono::milliseconds(s_writeStallMs.load()))
            return false;
        if (m_channel->WaitWritable(kWaitMs) < 0)
            return false;
        int left = m_channel->flushOutput();
        if (left < held)
            lastProgress = std::chrono::steady_clock::now();
        held = left;
    }
    return held == 0;
}

void CWebConnection::Drain()
{
    if (!m_channel)
        return;
    char scratch[kReceiveSize];
    int taken = 0;
    for (int waits = 0; waits < kDrainWaits && taken < kDrainBytes && !m_stop.load(std::memory_order_acquire);) {
        if (m_socket->WaitReadable(kWaitMs) != 1) {
            ++waits;
            continue;
        }
        int count = m_socket->Recv(scratch, sizeof scratch);
        if (count <= 0)
            return;
        taken += count;
    }
}
