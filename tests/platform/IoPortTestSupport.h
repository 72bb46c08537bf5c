#pragma once
// What the IoPort tests share: loopback TCP pairs, a port fixture that
// closes what a test opened, and waiter threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/IoPort.h"

constexpr uintptr_t kRequeueFlush = 0x1111111;
constexpr int kPatience = 5000;

// Names a parameterized test's cases after their `name`.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

// Both ends of one loopback TCP connection.
struct TcpPair {
    int near = -1;  // the end the port reads
    int far = -1;   // the peer
};

inline bool MakeTcpPair(TcpPair* pair)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 4) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    int client = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int accepted = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (accepted < 0) {
        if (client >= 0)
            close(client);
        return false;
    }
    pair->near = accepted;
    pair->far = client;
    return true;
}

inline bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline void ResetByPeer(int fd)
{
    linger option = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close(fd);
}

// Hands every packet of the port but the stop packet (key 0) to handle, for
// at most a minute; true when the stop packet came.
inline bool ServeUntilStop(IoPort& port, const std::function<void(const IoPortPacket&)>& handle)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        IoPortPacket packet;
        if (!port.Wait(200, &packet))
            continue;
        if (packet.ok && packet.key == 0)
            return true;
        handle(packet);
    }
    return false;
}

// A port plus the sockets a test opened; the ends the port reads are closed
// through the port, the peers directly.
class IoPortTest : public testing::Test {
protected:
    void TearDown() override
    {
        for (int fd : m_near)
            if (fd >= 0)
                m_port.CloseSocket(fd);
        for (int fd : m_far)
            if (fd >= 0)
                close(fd);
    }

    TcpPair NewPair()
    {
        TcpPair pair;
        EXPECT_TRUE(MakeTcpPair(&pair));
        m_near.push_back(pair.near);
        m_far.push_back(pair.far);
        return pair;
    }
    void ForgetNear(int fd)
    {
        for (int& near : m_near)
            if (near == fd)
                near = -1;
    }
    void ForgetFar(int fd)
    {
        for (int& far : m_far)
            if (far == fd)
                far = -1;
    }

    // Every packet that arrives within the quiet time after the last one.
    std::vector<IoPortPacket> Drain(int quietMs = 100)
    {
        std::vector<IoPortPacket> packets;
        IoPortPacket packet;
        for (int i = 0; i < 1000 && m_port.Wait(quietMs, &packet); ++i)
            packets.push_back(packet);
        return packets;
    }

    IoPort m_port;
    std::vector<int> m_near;
    std::vector<int> m_far;
};



constexpr int kSmallBuffer = 4096;
// Sends and reads that one fill or drain may take.
constexpr int kMaxChunks = 100000;

// Sends until the socket takes no more; the bytes it took.
inline size_t FillUntilFull(int fd)
{
    static const std::string chunk(16384, 'f');
    size_t total = 0;
    for (int i = 0; i < kMaxChunks; ++i) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// Reads what the socket holds now; the byte count.
inline size_t DrainAvailable(int fd)
{
    char buffer[65536];
    size_t total = 0;
    for (int i = 0; i < kMaxChunks; ++i) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// A socket whose peer reads nothing: small buffers on both ends, filled
// until the sender's socket takes no more.
class IoPortWritableTest : public IoPortTest {
protected:
    TcpPair NewFullPair()
    {
        TcpPair pair = NewPair();
        int small = kSmallBuffer;
        EXPECT_EQ(setsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        EXPECT_EQ(setsockopt(pair.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        EXPECT_GT(FillUntilFull(pair.near), 0u);
        // What was in flight lands in the peer's buffer; fill up behind it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FillUntilFull(pair.near);
        return pair;
    }

    // Reads on the peer's side until a packet comes; the packet, or a failed
    // one with kWaitTimeout after the patience.
    IoPortPacket DrainPeerUntilPacket(int far)
    {
        IoPortPacket packet;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
        while (std::chrono::steady_clock::now() < deadline) {
            DrainAvailable(far);
            if (m_port.Wait(20, &packet))
                return packet;
        }
        packet = IoPortPacket{};
        packet.error = IoPort::kWaitTimeout;
        return packet;
    }

    void ExpectWritablePacket(const IoPortPacket& packet, uintptr_t key, void* overlapped)
    {
        EXPECT_TRUE(packet.ok);
        EXPECT_EQ(packet.bytes, 0u);
        EXPECT_EQ(packet.error, 0);
        EXPECT_EQ(packet.key, key);
        EXPECT_EQ(packet.overlapped, overlapped);
    }
};

// A nonblocking connect towards the listener's address; the errno of the
// connect (EINPROGRESS while it goes on), the socket in *fd.
inline int StartConnect(const sockaddr_in& address, int* fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*fd < 0)
        return errno;
    return connect(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// A loopback socket bound to a free port; listening with the backlog, or
// (backlog < 0) not listening, so that connects to it are refused.
inline int BoundSocket(int backlog, sockaddr_in* address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

inline int SocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}



// Threads that wait on one port until each has taken a stop packet (key 0),
// or at most a minute; handle runs for every other packet.
class WaiterGroup {
public:
    WaiterGroup(IoPort& port, int count, std::function<void(const IoPortPacket&)> handle) : m_port(port)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, handle] { ServeUntilStop(m_port, handle); });
    }
    ~WaiterGroup() { Stop(); }
    void Stop()
    {
        for (size_t i = 0; i < m_threads.size(); ++i)
            m_port.Post(0, 0, nullptr);
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }

private:
    IoPort& m_port;
    std::vector<std::thread> m_threads;
};

// Polls the condition every millisecond for at most kPatience.
inline bool Eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

