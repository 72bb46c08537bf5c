#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/channels/TcpChannel.h"
#include "runtime/InetAddress.h"

class CProxyMessage;
class CProxySession;
class CTcpSocket;
class IoPort;

// One side (client or host) of a proxy session: a connected socket wrapped in
// a channel, the session's two messages of that side, the completion flags
// that the event monitor sets, and the link ID under which the completion port
// reports the link's reads. The link arms its own reads and writes its own
// output, never waiting. Owned and deleted by its session.
class CSessionLink {
public:
    static constexpr int kNameSize = 64;
    enum Role { ROLE_CLIENT = 0, ROLE_HOST = 1 };
    // The storage a read message takes when bytes come, unless raised.
    static constexpr int kReadSize = 4000;
    // The largest read buffer a streaming link grows to.
    static constexpr int kStreamingReadSize = 64 * 1024;
    // What receiving after a readiness completion came to.
    enum class ReceiveResult {
        // Bytes, or the end of the stream, are in the read message.
        Received,
        // Nothing was there after all: the read is to be armed again.
        Nothing,
        // The receive failed; the error number tells why.
        Failed,
    };

    // Makes the link and its channel (SSH, else TLS, else clear) over the
    // socket; null when the channel cannot be made (the socket is then closed).
    static std::unique_ptr<CSessionLink> Create(CProxySession* session, std::unique_ptr<CTcpSocket> socket,
                                                CProxyMessage* readMessage, CProxyMessage* writeMessage,
                                                const char* label, bool isHost, bool ssh, bool tls);
    ~CSessionLink();
    CSessionLink(const CSessionLink&) = delete;
    CSessionLink& operator=(const CSessionLink&) = delete;

    int WaitReadable(int ms);
    int WaitWritable(int ms);
    int GetSocket() const;
    int Write(const char* data, int length);

    // Writes what the channel takes now of the message's bytes from
    // `offset` on, never waiting: the count taken (fewer than the message
    // holds when the socket is full), or -1 on an error (logged). The
    // message is not changed. These are the session's own bytes: a client
    // link counts which of them its channel has handed to the socket.
    int WriteAvailable(const CProxyMessage& message, int offset = 0);
    // The bytes of WriteAvailable that a client link's channel handed to
    // the socket since the last call (a host link's channel counts none).
    int TakeDelivered();
    // Hands all of the bytes to the channel, which sends what the socket
    // takes now and holds the rest ahead of later writes; 1, or 0 on an
    // error (logged).
    int QueueWrite(const char* data, int length);
    // Sends what the channel holds, never waiting, and asks for a completion
    // when anything is left: the count still held, or -1 on an error (logged).
    int FlushHeld();
    // Asks for a completion when the socket can take more bytes; 1, or 0 on
    // failure (logged).
    int ArmWrite();
    int PendingOutput() const;
    bool IsWriteBlocked();
    bool SendsPartially() const;
    int IsReady();
    // The channel's end of file was this side's doing, not the peer's.
    bool EndedLocally() const;
    int StartEncryption(const unsigned char* digest, int digestLength, const unsigned char* clientNonce,
                        int clientNonceLength, const unsigned char* serverNonce, int serverNonceLength);
    void AllowEmptyProcess();

    // Lets the channel turn the completed read's bytes into plaintext in place.
    void ProcessRead();
    // When the channel holds input that no socket read will announce, puts
    // its next plaintext into the emptied read message and answers true.
    bool TakePendingInput();
    // Fetches the channel's output that no read carries (an SSH host link's
    // prompts and screens) into the given message, never the read message,
    // which may have a read posted on it. True when the channel holds more.
    bool PollChannel(CProxyMessage* message);
    // Counts n completed bytes into the read message (the event monitor calls it).
    void AddReadBytes(int n);
    // The event stamp of the read completion the event monitor is applying
    // (IoPortPacket::eventStamp), kept for the readiness read after it.
    void NoteReadStamp(uint64_t stamp) { m_readStamp.store(stamp, std::memory_order_relaxed); }

    // The completion flags; the event monitor sets them, the session's dispatch reads them.
    void ClearCompletion();
    void SetCompleted();
    void SetFailed();
    bool HasCompletion() const { return m_completionArrived.load(std::memory_order_acquire); }
    // True when a completion arrived since the last call; the arrival is
    // taken, so one completion is handled once (HasFailed still tells how it ended).
    bool TakeCompletion() { return m_completionArrived.exchange(false, std::memory_order_acq_rel); }
    bool HasFailed() const { return m_completionFailed.load(std::memory_order_acquire); }
    // The socket reported room for more bytes (or its connect finished).
    void SetWriteReady() { m_writeReady.store(true, std::memory_order_release); }
    bool TakeWriteReady() { return m_writeReady.exchange(false, std::memory_order_acq_rel); }
    bool HasWriteReady() const { return m_writeReady.load(std::memory_order_acquire); }

    // Associates the socket with the completion port under the link ID,
    // edge-triggered: the link re-posts its read after every completion, and
    // the port then needs no system call for it. 0 or a socket error.
    int AssociatePort(const std::shared_ptr<IoPort>& port);
    // Empties the read message and arms the link's next read; 1, or 0 on
    // failure (logged). A link whose last read filled its message and whose
    // socket has more waiting is streaming: its read is posted over the
    // message's storage, grown towards kStreamingReadSize. Any other link
    // waits for readability only and its read message gives its storage
    // back meanwhile: an idle link holds no buffer, and ReceiveAnnounced
    // takes one when bytes are there.
    int StartRead();
    // True while the armed read is a streaming one.
    bool IsStreaming() const { return m_streaming; }
    // After a completion of the read: when it only announced readability,
    // receives what the socket holds into the read message, taking its
    // storage first; the failure's error number in *error. A completion of
    // a posted read has its bytes already: Received.
    ReceiveResult ReceiveAnnounced(int* error);
    // While keep >= 0, a receive first drops all but the newest `keep` bytes
    // that wait in the socket, and reads never stream (no buffer is posted):
    // for host output that only the newest part of can be kept. -1 turns it off.
    void SetKeepNewest(int keep) { m_keepNewest = keep; }
    // The bytes dropped that way since the last call.
    int TakeDroppedInput()
    {
        int dropped = m_droppedInput;
        m_droppedInput = 0;
        return dropped;
    }
    // Makes the next ReceiveAnnounced receive although no read was armed:
    // for a session that polls a link whose read it left unarmed.
    void ReceiveWithoutRead()
    {
        ClearCompletion();
        m_awaitsReceive = true;
    }
    // The storage a read message takes when bytes come (at least kReadSize;
    // a host link's reads take the reconnect buffer's size when larger).
    void RaiseReadSize(int size);
    int GetReadSize() const { return m_readSize; }
    // Bounds the bytes of the reads armed or received from now on (-1: no
    // bound beyond the read size): a host link reads no more than its
    // client's socket can take, so that output a client does not read
    // stays in the host's socket, not in the session.
    void SetReadLimit(int limit) { m_readLimit = limit; }
    // True while the armed read waits for readability only, its bytes to be
    // received by ReceiveAnnounced.
    bool AwaitsReceive() const { return m_awaitsReceive; }
    // What the socket takes now for sure (CSocket::SendRoom), -1 on an error.
    int SendRoom() const;
    // Asks the completion port for one packet when the socket can take more
    // bytes, keyed by the link and carrying the write message:
    // IoPort::kIoPending, or a socket error number.
    int PostWritable();

    // A host link whose connect is still under way has not counted as a
    // started connection, so its end is not counted either.
    void SetConnecting(bool connecting) { m_connecting = connecting; }
    bool IsConnecting() const { return m_connecting; }
    // The outcome of the connect once the socket reported writable: 0 when
    // connected, else the socket error number.
    int FinishConnect();

    // Used when a client link moves into an older session; the mover
    // unregisters the link first and registers it again afterwards.
    void SetSession(CProxySession* session);
    void SetMessages(CProxyMessage* readMessage, CProxyMessage* writeMessage);
    void SetLocalAddress(const CInetAddress& address);
    void SetPeerAddress(const CInetAddress& address);

    CTcpSocket* GetTcpSocket() const { return m_socket; }
    uint32_t GetId() const { return m_id; }
    CProxySession* GetSession() const { return m_session; }
    const char* GetName() const { return m_name; }
    int GetRole() const { return m_role; }
    CProxyMessage* GetReadMessage() const { return m_readMessage; }
    CProxyMessage* GetWriteMessage() const { return m_writeMessage; }
    const char* GetLocalAddressText() const { return m_localAddress.GetText(); }
    const char* GetPeerAddressText() const { return m_peerAddress.GetText(); }
    const CInetAddress& GetPeerAddress() const { return m_peerAddress; }

private:
    CSessionLink(CProxySession* session, CTcpSocket* socket, CProxyMessage* readMessage,
                 CProxyMessage* writeMessage, const char* label, bool isHost);

    // The bytes a read may take: the read size, within the limit.
    int LimitedReadSize() const { return m_readLimit >= 0 && m_readLimit < m_readSize ? m_readLimit : m_readSize; }
    // Posts the overlapped read over the read message's free space, or the
    // wait for readability: IoPort::kIoPending, or a socket error number.
    int PostRead();
    int PostReadable(uint64_t drainedStamp);
    void LogWrite(int length);
    void LogSendFailure(int result);

    std::unique_ptr<CTcpChannel> m_channel;
    // The channel's socket (owned by the channel), for the completion port.
    CTcpSocket* m_socket;
    CProxySession* m_session;
    CProxyMessage* m_readMessage;
    CProxyMessage* m_writeMessage;
    std::atomic<bool> m_completionArrived{false};
    std::atomic<bool> m_completionFailed{false};
    std::atomic<bool> m_writeReady{false};
    bool m_connecting = false;
    // The armed read posts into the read message (a streaming link), or
    // waits for readability only and is received by ReceiveAnnounced.
    bool m_streaming = false;
    bool m_awaitsReceive = false;
    // The read message's storage when bytes come, and the size a stream
    // grows from (kReadSize, or a host link's reconnect buffer size).
    int m_readSize = kReadSize;
    int m_baseReadSize = kReadSize;
    int m_keepNewest = -1;
    int m_readLimit = -1;
    // The length of the posted read when the limit cut it, else 0.
    int m_postedLimit = 0;
    int m_droppedInput = 0;
    // The stamp of the last read completion, and, when a receive of the
    // link's own found the socket empty after it, that stamp for the next
    // readiness read (0: none), which then needs no look at the socket.
    std::atomic<uint64_t> m_readStamp{0};
    uint64_t m_drainedStamp = 0;
    int m_role;
    char m_name[kNameSize];
    CInetAddress m_localAddress;
    CInetAddress m_peerAddress;
    uint32_t m_id = 0;
};
