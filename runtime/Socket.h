#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/IoPort.h"
#include "runtime/InetAddress.h"

class CTcpSocket;

// One IPv4 socket handle, owned while opened; serves the listeners, and is the
// base of the connection socket. Operations on a socket that is not opened
// answer -1 unless said otherwise; failures leave errno for LastSocketError.
class CSocket {
public:
    // The bound of one connect try: a host that never answers costs this long.
    static constexpr int kConnectTimeoutMs = 21000;

    CSocket() = default;
    // Takes ownership of an accepted handle.
    explicit CSocket(int handle);
    ~CSocket() { Close(); }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // An IPv4 socket of the type (1 = stream), closed on exec; -1 when already
    // opened (the handle is kept) or when the socket cannot be created.
    int Create(int type);
    int Bind(const CInetAddress& address);
    int BindSockAddr(const sockaddr_in& address);
    int Listen(int backlog);
    // Create, reuse-address, bind and listen; -1 as soon as one step fails
    // (errno tells that step's failure; a socket created here stays opened).
    int CreateListener(const CInetAddress& address, int backlog);

    // The accepted handle, its peer address in *address when given; -1 on failure.
    int AcceptHandle(sockaddr_in* address);
    // The accepted connection, or null when the accept fails.
    std::unique_ptr<CTcpSocket> Accept();

    // A connect try bounded by kConnectTimeoutMs. On a socket that is not
    // opened it prints "Tobrek: Socket not opened\n" and answers -1.
    int Connect(const CInetAddress& address);
    // Connects within the time (a negative time sets no bound); 0, or -1 with
    // errno ETIMEDOUT when the peer did not answer in time. The socket is
    // blocking again afterwards; one whose try failed is not good for another
    // try (the connect may still be under way).
    int ConnectWithTimeout(const CInetAddress& address, int milliseconds);

    // Starts a connect without waiting: 0 when it connected at once, -1 with
    // errno EINPROGRESS while it goes on (the socket reports writable when it
    // ends), or -1 with the errno of its failure. The socket stays
    // non-blocking; ConnectResult tells the outcome.
    int StartConnect(const CInetAddress& address);
    // The outcome of a connect that ran in the background: 0 when connected
    // (the socket is made blocking again), else the socket error number
    // (WSAE numbering).
    int ConnectResult();

    int GetPeerAddress(CInetAddress* address) const;
    int GetLocalAddress(CInetAddress* address) const;

    // Closes the handle when opened (through its completion port when it has
    // one, so a pending read fails there first); the result of the close, or 0.
    int Close();

    // 1 when the socket became readable (writable) within the time, or when
    // the wait failed; 0 on time-out. The opened flag is not looked at.
    int SelectReadMs(int milliseconds) const;
    int SelectWriteMs(int milliseconds) const;
    // 1 only when the socket became readable within the time; 0 on time-out
    // and on failure.
    int SelectRead(int seconds, int microseconds) const;

    // One receive; would-block, in-progress and interrupted are retried every
    // 10 ms without a limit, so callers on non-blocking sockets wait for
    // readability first. The byte count (0: the peer closed) or -1.
    int RecvFlags(void* buffer, int size, int flags);
    // One send (never raising SIGPIPE; the flags are not used) with the same
    // retry rule; the count of the one successful send, which may be short, or -1.
    int SendFlags(const void* data, int length, int flags);
    // One send that never waits: the count the socket took now (0 when its
    // buffer is full, also for an empty send), or -1 on an error.
    int SendAvailable(const void* data, int length);
    // The answer of ReceiveAvailable when nothing waits to be read.
    static constexpr int kNothingWaiting = -2;
    // One receive that never waits: the count taken (0: the peer ended the
    // stream), kNothingWaiting, or -1 on an error (errno tells it).
    int ReceiveAvailable(void* buffer, int size);
    // True when a receive now would not wait: bytes, the end of the stream or
    // an error wait to be read. Nothing is taken.
    bool HasInputWaiting();
    // Drops, without copying them, all but the newest `keep` bytes that
    // wait to be read: the count dropped (0 when no more than `keep` wait),
    // or -1 on an error (errno tells it; a receive reports it again).
    int DiscardOlderInput(int keep);

    // Accept and the blocking operations then answer at once (accept with
    // errno EAGAIN when no connection waits): for a listener that one
    // thread serves beside its connections. 0 or -1.
    int SetNonBlocking();
    int SetNoDelay();
    int SetSendBufferSize(int size);
    // The bytes a send now would surely take: half of what the send buffer
    // has free by the system's own accounting, which counts each queued
    // segment with its bookkeeping (the system doubles the size it is given
    // to pay for it); 0 when it is full, -1 on an error.
    int SendRoom();
    // Sets the send buffer only when the system's current one is smaller, so a
    // small figure never throttles a link below the kernel's own sizing; 0 or -1.
    int RaiseSendBufferSize(int size);
    int SetRecvBufferSize(int size);
    int SetReuseAddress();

    int GetHandle() const { return m_handle; }
    bool IsOpened() const { return m_opened; }

    // Associates the socket with the completion port under the key and keeps
    // the port, so that reads can be posted and the close passes through it.
    // 0, or a socket error number. `edge` asks for the edge-triggered
    // registration (IoPort::Trigger::Edge).
    int AssociatePort(const std::shared_ptr<IoPort>& port, uintptr_t key, bool edge = false);
    // Posts the overlapped read on the associated port: IoPort::kIoPending, or
    // a socket error number.
    int PostRecv(void* buffer, size_t length, void* overlapped);
    // Posts a read that only waits for readability (IoPort::PostReadable,
    // which tells what drainedStamp means): IoPort::kIoPending, or a socket
    // error number.
    int PostReadable(void* overlapped, uint64_t drainedStamp = 0);
    // Asks the associated port for one packet when the socket is writable:
    // IoPort::kIoPending, or a socket error number.
    int PostWritable(void* overlapped);

private:
    using AddressQuery = int (*)(int, sockaddr*, socklen_t*);

    int SetIntOption(int level, int option, int value);
    int GetAddress(AddressQuery query, CInetAddress* address) const;
    int WaitReadyMs(short events, int milliseconds) const;

    int m_handle = -1;
    bool m_opened = false;
    std::shared_ptr<IoPort> m_port;
};
