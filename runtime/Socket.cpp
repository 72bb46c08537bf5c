/*
 * Wraps one IPv4 socket descriptor: opening, listening, connecting within a time, transfers that
 * wait or never wait, buffer options and posts to a completion port. The descriptor and the opened
 * flag are set by the constructor and Create and cleared by Close; the waits test the descriptor,
 * the transfers the flag. Timed waits go through PollOne and the retrying transfers through
 * RetryWhileBusy. Plain calls answer -1 and leave errno, while ConnectResult and the port calls
 * return a socket error number. AssociatePort has to succeed before anything can be posted, and
 * from then on Close goes through that port.
 */
#include "runtime/Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/SocketErrors.h"
#include "runtime/TcpSocket.h"

namespace {

constexpr char kNotOpenedMessage[] = "Tobrek: Socket not opened\n";
constexpr int kRetryDelayMs = 10;

// The answer of an operation on a socket that is not opened.
int NotOpened()
{
    // No system call has run that could set errno, so it is set here for the caller to read.
    errno = ENOTSOCK;
    return -1;
}

bool IsRetryable(int code)
{
    return code == kWsaWouldBlock || code == kWsaInProgress || code == kWsaInterrupted;
}

// Runs one transfer of size bytes until it does not report would-block,
// in-progress or interrupted, waiting up to 10 ms for the socket to become
// ready between tries; the byte count or -1.
template <typename Transfer>
int RetryWhileBusy(int fd, short events, int size, Transfer transfer)
{
    // A negative size cast to size_t would become a huge length, so it is refused before the
    // transfer runs.
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        ssize_t count = transfer();
        if (count >= 0)
            return static_cast<int>(count);
        if (!IsRetryable(LastSocketError()))
            return -1;
        // Readiness ends the wait at once; the limit keeps the old retry pace
        // should the descriptor never report it.
        pollfd entry = {fd, events, 0};
        // The result is not looked at: whether ready, timed out or interrupted, the next step is
        // another try of the transfer.
        poll(&entry, 1, kRetryDelayMs);
    }
}

// Polls one descriptor for up to timeoutUs microseconds (negative: no limit),
// going on after a signal with the time that is left; the poll result.
int PollOne(int fd, short events, int64_t timeoutUs, short* revents)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once on the steady clock, so neither repeated signals nor a change of
    // the wall clock stretches the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutUs < 0 ? 0 : timeoutUs);
    pollfd entry = {fd, events, 0};
    for (;;) {
        timespec limit = {};
        // A null limit makes ppoll wait without end; it stays null only for a negative timeoutUs.
        timespec* limitPointer = nullptr;
        if (timeoutUs >= 0) {
            int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // The deadline may have passed before a retry; ppoll refuses a negative time, while
            // zero still gives one last look.
            if (left < 0)
                left = 0;
            // With 1500000 us left this gives 1 s and 500000000 ns, as tv_nsec has to stay below
            // one second.
            limit.tv_sec = static_cast<time_t>(left / 1000000);
            limit.tv_nsec = static_cast<long>(left % 1000000) * 1000;
            limitPointer = &limit;
        }
        entry.revents = 0;
        int result = ppoll(&entry, 1, limitPointer, nullptr);
        if (result < 0 && errno == EINTR)
            continue;
        *revents = entry.revents;
        return result;
    }
}

// Waits for a non-blocking connect to finish; 0 or the errno of its failure.
int FinishConnect(int fd, int milliseconds)
{
    short revents = 0;
    // Widened before the multiplication, because 3000000 ms is already 3000000000 us, more than an
    // int holds.
    int64_t timeoutUs = milliseconds < 0 ? -1 : int64_t{milliseconds} * 1000;
    int ready = PollOne(fd, POLLOUT, timeoutUs, &revents);
    if (ready < 0)
        return errno;
    if (ready == 0)
        return ETIMEDOUT;
    // Writable only says that the connect has ended, well or badly; SO_ERROR tells which, with 0
    // for a connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

}  // namespace

// A negative handle leaves the object not opened, so Close does nothing with it.
CSocket::CSocket(int handle) : m_handle(handle), m_opened(handle >= 0) {}

int CSocket::Create(int type)
{
    if (m_opened) {
        errno = EISCONN;
        return -1;
    }
    // The close-on-exec flag is set in the same call, so a program started by another thread in
    // between cannot inherit the descriptor.
    int handle = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return -1;
    m_handle = handle;
    m_opened = true;
    return 0;
}

int CSocket::Bind(const CInetAddress& address)
{
    sockaddr_in socketAddress;
    address.GetSockAddr(&socketAddress);
    return BindSockAddr(socketAddress);
}

int CSocket::BindSockAddr(const sockaddr_in& address)
{
    if (!m_opened)
        return NotOpened();
    return bind(m_handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int CSocket::Listen(int backlog)
{
    if (!m_opened)
        return NotOpened();
    return listen(m_handle, backlog) == 0 ? 0 : -1;
}

int CSocket::CreateListener(const CInetAddress& address, int backlog)
{
    // The order matters: address reuse helps the bind only when set before it, and nothing runs
    // after the first failing step.
    if (Create(SOCK_STREAM) != 0 || SetReuseAddress() != 0 || Bind(address) != 0 || Listen(backlog) != 0)
        return -1;
    return 0;
}

int CSocket::AcceptHandle(sockaddr_in* address)
{
    if (!m_opened)
        return NotOpened();
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    int handle;
    do {
        // accept4 overwrites the length with the size of the peer's address, so each try starts
        // from the full size.
        length = sizeof peer;
        handle = accept4(m_handle, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR);
    // The caller's address is written only for an accepted connection; after a failure it keeps
    // its old contents.
    if (handle >= 0 && address)
        *address = peer;
    return handle;
}

std::unique_ptr<CTcpSocket> CSocket::Accept()
{
    int handle = AcceptHandle(nullptr);
    if (handle < 0)
        return nullptr;
    // The handle has no owner until this object exists, so when the allocation gives null it has
    // to be closed here or it would leak.
    std::unique_ptr<CTcpSocket> accepted(new (std::nothrow) CTcpSocket(handle));
    if (!accepted)
        close(handle);
    return accepted;
}

int CSocket::Connect(const CInetAddress& address)
{
    return ConnectWithTimeout(address, kConnectTimeoutMs);
}

int CSocket::ConnectWithTimeout(const CInetAddress& address, int milliseconds)
{
    if (!m_opened) {
        fputs(kNotOpenedMessage, stdout);
        fflush(stdout);
        return NotOpened();
    }
    // Taken before StartConnect turns on O_NONBLOCK, so the restore below brings back the caller's
    // mode after success and failure alike.
    int flags = fcntl(m_handle, F_GETFL);
    if (flags < 0)
        return -1;
    int error = 0;
    if (StartConnect(address) != 0) {
        // Copied at once, because the fcntl that restores the flags may overwrite errno; it is put
        // back just before the failing return.
        error = errno;
        if (error == EINPROGRESS)
            error = FinishConnect(m_handle, milliseconds);
    }
    fcntl(m_handle, F_SETFL, flags);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int CSocket::StartConnect(const CInetAddress& address)
{
    if (!m_opened)
        return NotOpened();
    int flags = fcntl(m_handle, F_GETFL);
    if (flags < 0 || fcntl(m_handle, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    sockaddr_in peer;
    address.GetSockAddr(&peer);
    // A connect can finish at once; ConnectResult then confirms it and also clears O_NONBLOCK.
    if (connect(m_handle, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return ConnectResult() == 0 ? 0 : -1;
    // An interrupted connect goes on in the background like one in progress.
    if (errno == EINTR)
        errno = EINPROGRESS;
    return -1;
}

// Call this after the socket has reported writable: while the connect is under way SO_ERROR also
// reads 0, which would pass for a connection. Reading SO_ERROR clears it, so a second call no
// longer sees the same failure.
int CSocket::ConnectResult()
{
    if (!m_opened)
        return kWsaNotSocket;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        int flags = fcntl(m_handle, F_GETFL);
        if (flags >= 0)
            fcntl(m_handle, F_SETFL, flags & ~O_NONBLOCK);
        return 0;
    }
    errno = error;
    return SocketErrorFromErrno(error);
}

int CSocket::GetPeerAddress(CInetAddress* address) const
{
    return GetAddress(&getpeername, address);
}

int CSocket::GetLocalAddress(CInetAddress* address) const
{
    return GetAddress(&getsockname, address);
}

// The query is getpeername or getsockname, which share one signature; *address is written only
// when it succeeds.
int CSocket::GetAddress(AddressQuery query, CInetAddress* address) const
{
    if (!m_opened)
        return NotOpened();
    sockaddr_in socketAddress = {};
    socklen_t length = sizeof socketAddress;
    if (query(m_handle, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0)
        return -1;
    address->SetFromSockAddr(socketAddress);
    return 0;
}

int CSocket::Close()
{
    if (!m_opened)
        return 0;
    int result = m_port ? m_port->CloseSocket(m_handle) : close(m_handle);
    // Releasing the port may run its destructor, so the errno of the close is saved across it.
    int error = errno;
    m_port.reset();
    // The state is cleared even when the close reports an error, so a handle number that the
    // system may reuse is not closed a second time.
    m_handle = -1;
    m_opened = false;
    errno = error;
    return result;
}

int CSocket::SelectReadMs(int milliseconds) const
{
    return WaitReadyMs(POLLIN, milliseconds);
}

int CSocket::SelectWriteMs(int milliseconds) const
{
    return WaitReadyMs(POLLOUT, milliseconds);
}

int CSocket::WaitReadyMs(short events, int milliseconds) const
{
    // A wait on no socket fails, and a failed wait counts as ready.
    if (m_handle < 0)
        return 1;
    short revents = 0;
    // A negative time means a single look without waiting here, whereas PollOne would take it as
    // no limit.
    int64_t timeoutUs = milliseconds < 0 ? 0 : int64_t{milliseconds} * 1000;
    return PollOne(m_handle, events, timeoutUs, &revents) != 0 ? 1 : 0;
}

int CSocket::SelectRead(int seconds, int microseconds) const
{
    if (m_handle < 0)
        return 0;
    short revents = 0;
    // 2 seconds and 500000 microseconds give 2500000; in 64 bits, values past 2147 seconds do not
    // overflow.
    int64_t timeoutUs = int64_t{seconds} * 1000000 + microseconds;
    int result = PollOne(m_handle, POLLIN, timeoutUs < 0 ? 0 : timeoutUs, &revents);
    // poll counts an invalid descriptor as an event, so POLLNVAL is ruled out; a hang-up or an
    // error still gives 1.
    return result > 0 && !(revents & POLLNVAL) ? 1 : 0;
}

int CSocket::RecvFlags(void* buffer, int size, int flags)
{
    if (!m_opened)
        return NotOpened();
    // RetryWhileBusy refuses a negative size before it calls the lambda, so the cast to size_t
    // cannot wrap.
    return RetryWhileBusy(m_handle, POLLIN, size,
                          [&] { return recv(m_handle, buffer, static_cast<size_t>(size), flags); });
}

int CSocket::SendFlags(const void* data, int length, int /*flags*/)
{
    if (!m_opened)
        return NotOpened();
    return RetryWhileBusy(m_handle, POLLOUT, length,
                          [&] { return send(m_handle, data, static_cast<size_t>(length), MSG_NOSIGNAL); });
}

int CSocket::SendAvailable(const void* data, int length)
{
    if (!m_opened)
        return NotOpened();
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0)
        return 0;
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so the socket may stay in blocking mode for its
        // other users.
        ssize_t count = send(m_handle, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

int CSocket::ReceiveAvailable(void* buffer, int size)
{
    if (!m_opened)
        return NotOpened();
    // A receive of 0 bytes would return 0, which callers read as the end of the stream, so an
    // empty buffer is an error.
    if (!buffer || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        ssize_t count = recv(m_handle, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingWaiting : -1;
    }
}

int CSocket::DiscardOlderInput(int keep)
{
    if (!m_opened)
        return NotOpened();
    int waiting = 0;
    if (ioctl(m_handle, FIONREAD, &waiting) != 0)
        return -1;
    // With 5000 bytes waiting and keep at 1000, the oldest 4000 are dropped; with 800 waiting
    // nothing is touched.
    if (waiting <= keep)
        return 0;
    for (;;) {
        // A stream socket given MSG_TRUNC drops the bytes instead of copying them.
        ssize_t count = recv(m_handle, nullptr, static_cast<size_t>(waiting - keep), MSG_DONTWAIT | MSG_TRUNC);
        if (count >= 0)
            return static_cast<int>(count);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool CSocket::HasInputWaiting()
{
    if (!m_opened)
        return false;
    for (;;) {
        char byte;
        ssize_t count = recv(m_handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A count of 0 is the end of the stream and still counts as waiting, so the caller goes on
        // to receive and learns of it.
        if (count >= 0)
            return true;
        if (errno == EINTR)
            continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

int CSocket::SetNonBlocking()
{
    if (!m_opened)
        return NotOpened();
    // F_SETFL replaces the whole set of flags, so the current ones are read first and kept.
    int flags = fcntl(m_handle, F_GETFL);
    if (flags < 0 || fcntl(m_handle, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    return 0;
}

int CSocket::SetNoDelay()
{
    return SetIntOption(IPPROTO_TCP, TCP_NODELAY, 1);
}

int CSocket::SetSendBufferSize(int size)
{
    return SetIntOption(SOL_SOCKET, SO_SNDBUF, size);
}

int CSocket::SendRoom()
{
    if (!m_opened)
        return NotOpened();
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    // A kernel that knows fewer entries reports a shorter length; without the queued-bytes entry
    // no room can be worked out.
    if (getsockopt(m_handle, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0 ||
        length < sizeof(uint32_t) * (SK_MEMINFO_WMEM_QUEUED + 1))
        return -1;
    // The queue can exceed the limit, so the unsigned figures are subtracted in signed 64 bits:
    // 87040 less 7040 leaves 80000 and a room of 40000, while 4000 less 6000 gives 0.
    int64_t unused = int64_t{memory[SK_MEMINFO_SNDBUF]} - int64_t{memory[SK_MEMINFO_WMEM_QUEUED]};
    return unused > 0 ? static_cast<int>(std::min<int64_t>(unused / 2, INT32_MAX)) : 0;
}

int CSocket::RaiseSendBufferSize(int size)
{
    if (!m_opened)
        return NotOpened();
    // For a size of 65536, a reported 131072 or more is left alone, while a reported 87040 leads
    // to a new setting.
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(m_handle, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0)
        return -1;
    // The kernel reports twice the figure it was given.
    return current >= 2 * size ? 0 : SetSendBufferSize(size);
}

int CSocket::SetRecvBufferSize(int size)
{
    return SetIntOption(SOL_SOCKET, SO_RCVBUF, size);
}

int CSocket::SetReuseAddress()
{
    return SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1);
}

int CSocket::SetIntOption(int level, int option, int value)
{
    if (!m_opened)
        return NotOpened();
    return setsockopt(m_handle, level, option, &value, sizeof value) == 0 ? 0 : -1;
}

int CSocket::AssociatePort(const std::shared_ptr<IoPort>& port, uintptr_t key, bool edge)
{
    if (!m_opened)
        return kWsaNotSocket;
    // One socket belongs to one port, as with the system's completion ports.
    if (!port || (m_port && m_port != port))
        return kWsaInvalidArgument;
    int result = port->Associate(m_handle, key, edge ? IoPort::Trigger::Edge : IoPort::Trigger::OneShot);
    // The port is kept only after success; the shared pointer then holds it until Close, which
    // needs it to close the handle.
    if (result == 0)
        m_port = port;
    return result;
}

int CSocket::PostWritable(void* overlapped)
{
    if (!m_opened)
        return kWsaNotSocket;
    // Close drops the port, so a socket that is created again has to be associated again before
    // anything is posted.
    if (!m_port)
        return kWsaInvalidArgument;
    return m_port->PostWritable(m_handle, overlapped);
}

int CSocket::PostReadable(void* overlapped, uint64_t drainedStamp)
{
    if (!m_opened)
        return kWsaNotSocket;
    if (!m_port)
        return kWsaInvalidArgument;
    return m_port->PostReadable(m_handle, overlapped, drainedStamp);
}

int CSocket::PostRecv(void* buffer, size_t length, void* overlapped)
{
    if (!m_opened)
        return kWsaNotSocket;
    if (!m_port)
        return kWsaInvalidArgument;
    return m_port->PostRecv(m_handle, buffer, length, overlapped);
}
