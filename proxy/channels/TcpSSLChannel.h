#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <openssl/ssl.h>

#include "proxy/channels/TcpChannel.h"
#include "runtime/OpenSslOwners.h"

// The server side of TLS over one accepted socket (a proxy service's client
// link, or the web server's HTTPS connection). OpenSSL works over two memory
// BIOs and never touches the socket: the channel writes received bytes into
// the input BIO and sends what OpenSSL puts into the output BIO. The first
// bytes from the peer drive the handshake; a fatal TLS error sets the error
// flag, which fails every later read and write.
class CTcpSSLChannel : public CTcpChannel {
public:
    // Bytes taken from the socket per receive.
    static constexpr int kReceiveSize = 4000;
    // Bytes taken from the output BIO per send.
    static constexpr int kSendSize = 4096;
    static constexpr int kWaitMs = 100;
    static constexpr int kMaxReadIterations = 999999;
    // Received bytes that the input BIO may hold: one record of the largest
    // size TLS allows, so a complete record always fits but a peer cannot
    // pile up input that OpenSSL does not take.
    static constexpr int kMaxBufferedInput = SSL3_RT_MAX_PACKET_SIZE;
    // Time a handshake may take from its first byte; a pool worker waits
    // inside read while it runs.
    static constexpr int kHandshakeTimeLimitMs = 30000;
    // After the handshake, time a read spends on bytes that complete no
    // record before it returns 0 and leaves the rest to the next read.
    static constexpr int kPartialRecordWaitMs = 1000;

    // A new channel over the socket, which it then owns; null leaves the
    // socket with the caller. When the connection object cannot be made
    // (logged) the channel is still returned but every read and write fails.
    static CTcpSSLChannel* Create(IChannelContext* context, CTcpSocket* socket);
    // Sends close_notify when the handshake had finished and no fatal error
    // occurred, then frees the connection object; the socket closes after it.
    ~CTcpSSLChannel() override;

    // 1 when the socket is readable within ms, or plaintext is already
    // buffered in OpenSSL; else 0.
    int WaitReadable(int ms) override;
    // Takes the bytes that a completion-port read placed in the buffer and
    // replaces them with the plaintext they complete (up to the capacity),
    // never waiting: handshake messages it produced go out as far as the
    // socket takes them and the rest is held (PendingOutput). 0 bytes of
    // plaintext without end of file means a record or the handshake needs
    // more input. No bytes at all is the peer's end of stream. A TLS error
    // or a close_notify gives 0 with endOfFile set, so the link ends and no
    // ciphertext is ever taken for plaintext.
    int processBytes(char* buffer, int length, int capacity, bool& endOfFile) override;
    // The plaintext of records already received (HasPendingInput).
    int processPending(char* buffer, int capacity, bool& endOfFile) override;
    // Plaintext leaves in whole records.
    bool HoldsBytewise() const override { return false; }
    // Reads the socket until plaintext arrives (the byte count), the peer
    // closes (0 with endOfFile), an idle 100 ms passes after the handshake
    // or a partial record has taken kPartialRecordWaitMs (0), or it fails
    // (-1): a TLS error, a close_notify, the application stopping, the
    // session aborted or a handshake past its time limit. For connections
    // served by a thread of their own; sessions use processBytes.
    int read(char* buffer, int size, bool& endOfFile) override;
    // Enciphers what it is given into held records and sends what the
    // socket takes now (see CTcpChannel).
    int writeAvailable(const char* data, int length) override;
    int queueWrite(const char* data, int length) override;
    // Enciphers all the data and sends it: the length, or -1.
    int write(const char* data, int length) override;
    int HasPendingInput() override;

    // Sends what OpenSSL has produced: the bytes sent, 0 when nothing was
    // pending, -1 on a send failure, or when the application stopped or the
    // session was aborted.
    int flushToSSLConn();

    // Overrides the handshake time limit for every channel (tests); 0 or
    // less restores kHandshakeTimeLimitMs.
    static void SetHandshakeTimeLimitForTesting(int milliseconds);

private:
    using Clock = std::chrono::steady_clock;

    CTcpSSLChannel(IChannelContext* context, CTcpSocket* socket);
    void Open();
    friend void SslInfoCallback(const SSL* ssl, int where, int value);

    // Plaintext out of OpenSSL until the buffer is full or none is left; the
    // records it produced meanwhile are sent, waiting for room only when
    // asked to (a thread that serves this connection alone).
    int ReadFromSsl(char* buffer, int size, bool waitToSend);
    // The plaintext result of a non-blocking step, with end of file on a TLS
    // error or a close_notify that came with no plaintext.
    int FinishStep(int plaintext, bool& endOfFile);
    // Moves OpenSSL's records into the held output; false when memory ran out.
    bool TakeRecords();
    // SSL_write of all the bytes into held records; false on a TLS error.
    bool Encipher(const char* data, int length);
    void SslCheck(int result);
    // Receives what the socket already holds, while the input BIO has room
    // and holds no complete record and the read's time is not spent; true
    // when bytes arrived. A closed or failed socket is remembered.
    bool ReceiveIntoSsl(Clock::time_point readLimit, bool& endOfFile, bool& socketEnded, int& socketResult);
    // True when the input BIO begins with a whole record; false while
    // OpenSSL holds the start of a record (the BIO then begins mid-record).
    bool RecordBuffered() const;
    bool ReadTimeSpent(Clock::time_point readLimit) const;
    bool FeedInput(const char* data, int length);
    int Flush(int maxWaits);
    // Sends held records without waiting: the bytes still held, or -1.
    int SendHeld();
    bool ShouldGiveUp() const;
    bool IsStopping() const;
    bool HandshakeRunning() const;
    bool HandshakeExpired() const;
    int StateNumber() const;
    const char* PeerText() const;
    bool LevelReaches(int level) const;
    void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void CaptureRaw(const char* tag, const char* data, int length, bool fromPeer) const;

    std::unique_ptr<SSL, SslFree> m_ssl;
    // Both BIOs belong to m_ssl once it holds them.
    BIO* m_input = nullptr;
    BIO* m_output = nullptr;
    bool m_error = false;
    bool m_handshakeStarted = false;
    Clock::time_point m_handshakeDeadline{};

    static std::atomic<int> s_handshakeTimeLimitMs;
};
