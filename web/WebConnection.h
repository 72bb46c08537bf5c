#pragma once
#include <memory>

#include "runtime/InetAddress.h"

class CTcpChannel;
class CTcpSocket;
class IChannelContext;
class IoPort;

// The byte stream of one web connection over its channel (TLS or clear).
// Nothing here waits: reads take what has arrived, writes give the socket
// what it takes now and the channel holds the rest, and the web server's
// event loop asks the completion port when the socket is readable or
// writable again. A TLS handshake therefore advances on readiness too.
class CWebConnection {
public:
    // Bytes taken from the socket per receive on a TLS connection.
    static constexpr int kReceiveSize = 4096;
    // The answer of ReadAvailable when the socket holds nothing more.
    static constexpr int kNothingWaiting = -2;

    CWebConnection();
    ~CWebConnection();
    CWebConnection(const CWebConnection&) = delete;
    CWebConnection& operator=(const CWebConnection&) = delete;

    // Makes the channel over the socket (which it then owns); false when the
    // channel cannot be made (the socket is then closed).
    bool Open(IChannelContext* owner, CTcpSocket* socket, bool tls, const CInetAddress& peer);
    bool IsOpen() const { return m_channel != nullptr; }

    // Reads what has arrived without waiting: the plaintext byte count; 0
    // when bytes came that complete no plaintext yet (a TLS handshake or a
    // partial record: call again); kNothingWaiting when the socket is empty;
    // -1 when the peer closed or the connection failed. Handshake messages
    // and alerts that the reading produced go out as far as the socket takes
    // them; the rest is held (HeldOutput).
    int ReadAvailable(char* buffer, int size);
    // True when plaintext is held that no readiness of the socket announces
    // (TLS records received but not yet deciphered).
    bool HasPendingInput();
    // True when bytes from the peer wait to be read: in the socket, or as
    // TLS plaintext held by the channel.
    bool HasUnreadInput();
    // Gives the socket what it takes now: the count taken (0 while held
    // bytes wait or the socket is full), or -1 when the connection failed.
    int WriteAvailable(const char* data, int length);
    // Takes all of a short reply whatever the socket takes now; false when
    // the connection failed.
    bool Queue(const char* data, int length);
    // Sends held bytes without waiting: the count still held, or -1.
    int Flush();
    int HeldOutput() const;
    // Takes and drops what the peer sent: the count dropped,
    // kNothingWaiting, or -1 at the end of the stream or on an error.
    int Discard();

    // The completion port's requests of the event loop: one packet with the
    // tag when the socket is readable (or ended), or writable. 0 or
    // IoPort::kIoPending on success, else a socket error number.
    int Associate(const std::shared_ptr<IoPort>& port, uintptr_t key);
    int PostReadable(void* tag);
    int PostWritable(void* tag);

private:
    std::unique_ptr<CTcpChannel> m_channel;
    CTcpSocket* m_socket = nullptr;
    bool m_tls = false;
};
