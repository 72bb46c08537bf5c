#pragma once
#include <memory>

#include "proxy/channels/DeliveryLedger.h"
#include "proxy/channels/OutputBacklog.h"
#include "runtime/InetAddress.h"

class CTcpSocket;
class IChannelContext;

// The byte-stream interface between a connection's socket and the code that
// reads and writes it (the session links and the web server's connections).
// It hides what lies between the socket and the plaintext: nothing or the
// client-link cipher (CTcpClearChannel), TLS or (for a proxy session's host
// link, proxy/TcpSSHChannel.h) an SSH client session. The
// channel owns its socket from the moment it is made and deletes it with
// itself. A channel is used by one thread at a time.
class CTcpChannel {
public:
    virtual ~CTcpChannel();
    CTcpChannel(const CTcpChannel&) = delete;
    CTcpChannel& operator=(const CTcpChannel&) = delete;

    // 1 when plaintext can be read within ms milliseconds.
    virtual int WaitReadable(int ms) = 0;
    // 1 when the socket is writable within ms milliseconds.
    virtual int WaitWritable(int ms);
    // The socket handle, for the completion port's reads.
    virtual int GetSocket() const;
    // Turns the bytes that a completion-port read placed in the buffer into
    // plaintext in place. A result of 0 or more is the new plaintext length;
    // a negative result means the bytes stay as received. Sets endOfFile.
    virtual int processBytes(char* buffer, int length, int capacity, bool& endOfFile) = 0;
    // Blocking read of plaintext: the byte count (0 with endOfFile set when
    // the peer closed), negative on error.
    virtual int read(char* buffer, int size, bool& endOfFile) = 0;
    virtual void SetPeerAddress(const CInetAddress& address);
    // Sends plaintext; the caller's bytes are never changed. The result is
    // the number of bytes taken, 0 or negative on failure.
    virtual int write(const char* data, int length) = 0;
    // True when the bytes pass as they are (no cipher, no records): a relay
    // step over such a channel is cheap enough to run in the thread that
    // waits for completions.
    virtual bool SendsPartially() const { return false; }

    // Writing without waiting. The channel takes plaintext, sends what the
    // socket takes now and holds the rest of what it took (its ciphertext,
    // or for a plain stream the unsent tail of a queued write) until
    // flushOutput sends it; held bytes always go out before later ones.
    //
    // Takes what can go without the channel holding more than this one
    // write: the count taken (0 while earlier bytes are still held or the
    // socket is full), or -1 when the connection failed.
    virtual int writeAvailable(const char* data, int length) = 0;
    // Takes all of the bytes whatever the socket takes now; 0, or -1 when
    // the connection failed.
    virtual int queueWrite(const char* data, int length) = 0;
    // Sends held bytes without waiting: the count still held, or -1.
    int flushOutput();
    // Bytes taken but not yet sent.
    int PendingOutput() const { return m_backlog.Size(); }

    // Keeping count of the writer's own bytes. Once tracked, the channel
    // notes which plaintext of WriteData it still holds, so that the writer
    // keeps those bytes until they are handed to the socket: held
    // ciphertext cannot be given back as plaintext, and a writer that has
    // to carry its bytes over to another connection needs them.
    void TrackDelivery() { m_trackDelivery = true; }
    // writeAvailable for the writer's own bytes (a reply or another
    // protocol message goes by writeAvailable or queueWrite and is never
    // counted).
    int WriteData(const char* data, int length);
    // The plaintext of WriteData handed to the socket since the last call,
    // whoever sent it; 0 when delivery is not tracked.
    int TakeDelivered();
    // The plaintext of WriteData the channel still holds.
    int UndeliveredData() const { return m_ledger.Undelivered(); }
    // True when each plaintext byte is held as one byte (no records), so a
    // part of a write can reach the socket on its own.
    virtual bool HoldsBytewise() const { return true; }
    // True while the channel holds more of the plaintext it took than it
    // lets a writer add to, beyond the bytes PendingOutput counts (an SSH
    // host whose window is shut): the writer waits until a read from the
    // peer (which may open room) and asks again.
    virtual bool IsWriteBlocked() { return false; }
    // Like processBytes for plaintext the channel already holds
    // (HasPendingInput), with no new bytes; never reports end of file for
    // the mere lack of input.
    virtual int processPending(char*, int, bool& endOfFile)
    {
        endOfFile = false;
        return 0;
    }
    // 1 when the channel carries plaintext both ways.
    virtual int IsReady() { return 1; }
    // Starts the client-link cipher; 1 on success.
    virtual int StartEncryption(const unsigned char* digest, int digestLength, const unsigned char* clientNonce,
                                int clientNonceLength, const unsigned char* serverNonce, int serverNonceLength);
    // Stops the client-link cipher; 1 on success.
    virtual int StopEncryption() { return 0; }
    // 1 while the client-link cipher is on.
    virtual int IsEncrypted() { return 0; }
    // Prepares the next zero-length processBytes as a poll (SSH channel only).
    virtual void AllowEmptyProcess() {}
    // 1 when the channel holds input that no socket read will announce:
    // plaintext that did not fit the last buffer, or whole records received
    // but not yet deciphered (TLS). The reader then calls processBytes with
    // no new bytes until this is 0, before it reads the socket again.
    virtual int HasPendingInput() { return 0; }
    // True when the end of file it reported was this side's doing, not the
    // peer's (the SSH client gave up on its host).
    virtual bool EndedLocally() const { return false; }
    // The context that the channel reports to and whose stop and abort end
    // its waits; called when a link moves to another session.
    void SetContext(IChannelContext* context) { m_context = context; }

    IChannelContext* GetContext() const { return m_context; }
    const CInetAddress& GetPeerAddress() const { return m_peerAddress; }

protected:
    CTcpChannel(IChannelContext* context, CTcpSocket* socket);
    CTcpSocket* Socket() const { return m_socket.get(); }
    COutputBacklog& Backlog() { return m_backlog; }

private:
    std::unique_ptr<CTcpSocket> m_socket;
    COutputBacklog m_backlog;
    CDeliveryLedger m_ledger;
    bool m_trackDelivery = false;
    IChannelContext* m_context;
    CInetAddress m_peerAddress;
};

// What lies between a link's socket and its plaintext.
enum class ChannelKind {
    Clear,
    Tls,
};

// Makes a stream channel of the kind over the socket. On success the channel
// owns the socket; null leaves the socket with the caller.
CTcpChannel* CreateTcpChannel(ChannelKind kind, IChannelContext* context, CTcpSocket* socket);
