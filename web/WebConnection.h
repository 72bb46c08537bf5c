#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/InetAddress.h"

class CTcpChannel;
class CTcpSocket;
class IChannelContext;

// The byte stream of one web connection over its channel (TLS or clear),
// with every wait bounded: each wait lasts at most kWaitMs and ends early
// when the web server stops, and a peer that takes no bytes for
// kWriteStallMs, or cannot take one answer piece within kWritePieceMs, loses
// the connection. Only the channel's operations that never wait are used,
// so the waits are all here.
class CWebConnection {
public:
    static constexpr int kWaitMs = 100;
    static constexpr int kWriteStallMs = 15000;
    static constexpr int kWritePieceMs = 60000;
    static constexpr int kReceiveSize = 4096;
    static constexpr int kDrainWaits = 5;
    static constexpr int kDrainBytes = 262144;

    explicit CWebConnection(const std::atomic<int>& stop);
    ~CWebConnection();
    CWebConnection(const CWebConnection&) = delete;
    CWebConnection& operator=(const CWebConnection&) = delete;

    // Makes the channel over the socket (which it then owns); false when the
    // channel cannot be made (the socket is then closed).
    bool Open(IChannelContext* owner, CTcpSocket* socket, bool tls, const CInetAddress& peer);
    bool IsOpen() const { return m_channel != nullptr; }

    // 1 when bytes can be read (or plaintext is held) within kWaitMs, else 0.
    int WaitReadable();
    // Reads what has arrived without waiting: the plaintext byte count, 0
    // when bytes came that complete no plaintext yet (a TLS handshake or a
    // partial record), -1 when the peer closed or the connection failed.
    int ReadAvailable(char* buffer, int size);
    // Sends all the bytes: false on a failure, the web server's stop, or a
    // peer that does not take them in time.
    bool SendAll(const char* data, size_t length);

    // Before a connection is closed after an error answer: takes what the
    // peer still sends, for a short bounded time, so that closing with
    // unread bytes does not reset the connection before the peer has read
    // the answer.
    void Drain();

    // Overrides the write bounds (tests); 0 restores the defaults.
    static void SetWriteBoundsForTesting(int stallMs, int pieceMs);

private:
    bool Flush(std::chrono::steady_clock::time_point deadline);

    const std::atomic<int>& m_stop;
    std::unique_ptr<CTcpChannel> m_channel;
    CTcpSocket* m_socket = nullptr;
    bool m_tls = false;
};
