#pragma once
// A running application in a temporary home, with an echo host of its own on
// a free loopback port, and the small socket client that the proxy engine's
// tests talk HSP with.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/Application.h"
#include "platform/LocalTime.h"
#include "app/ProcessGlobals.h"
#include "proxy/HspChecksum.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "proxy/ProxySessionTable.h"
#include "runtime/ApplicationLog.h"
#include "runtime/InternalPipe.h"
#include "runtime/SchedulerClock.h"

namespace proxytest {

constexpr int kWaitMs = 20000;

// Waits until the condition holds, at most timeoutMs; the final answer.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline int FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A connected loopback socket with bounded blocking operations.
class TestClient {
public:
    // receiveBuffer: the socket's SO_RCVBUF before it connects (0: the kernel's own).
    explicit TestClient(int port, int receiveBuffer = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        int one = 1;
        if (m_fd >= 0)
            setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TestClient() { Close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool IsConnected() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }

    bool SendAll(const void* data, size_t length)
    {
        const char* bytes = static_cast<const char*>(data);
        while (length > 0) {
            if (!WaitFor(POLLOUT))
                return false;
            ssize_t sent = send(m_fd, bytes, length, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes += sent;
            length -= static_cast<size_t>(sent);
        }
        return true;
    }
    bool SendAll(const std::string& text) { return SendAll(text.data(), text.size()); }

    // Up to length bytes once some are there; 0 at the end of the stream, -1
    // on an error or when nothing came in time.
    ssize_t RecvSome(void* buffer, size_t length)
    {
        if (!WaitFor(POLLIN))
            return -1;
        return recv(m_fd, buffer, length, 0);
    }

    bool RecvExactly(std::string& out, size_t length)
    {
        out.assign(length, '\0');
        size_t got = 0;
        while (got < length) {
            ssize_t n = RecvSome(&out[got], length - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // True when the peer ends the stream (or resets it) within the wait.
    bool SeesEnd()
    {
        char byte;
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = RecvSome(&byte, 1);
            if (n <= 0)
                return n == 0 || errno == ECONNRESET;
        }
        return false;
    }

    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        linger hard{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    bool WaitFor(short events)
    {
        pollfd entry{m_fd, events, 0};
        return m_fd >= 0 && poll(&entry, 1, kWaitMs) == 1;
    }

    int m_fd = -1;
};

// "*HSP", the body length, the checksum and the body.
inline std::string HspFrame(const std::string& body)
{
    char checksum[kHspChecksumTextSize];
    ComputeHspChecksum(checksum, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    char header[16];
    snprintf(header, sizeof header, "*HSP%06d", static_cast<int>(body.size() + 32));
    return header + std::string(checksum, 32) + body;
}

// The value of a key in a reply's body, or "".
inline std::string ReplyField(const std::string& reply, const std::string& key)
{
    std::vector<std::string> fields;
    std::stringstream body(reply.size() > 42 ? reply.substr(42) : "");
    for (std::string field; std::getline(body, field, ';');)
        fields.push_back(field);
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        if (fields[i] == key)
            return fields[i + 1];
    return "";
}

inline bool ReadHspReply(TestClient& client, std::string& reply)
{
    std::string head;
    if (!client.RecvExactly(head, 10))
        return false;
    std::string rest;
    if (!client.RecvExactly(rest, static_cast<size_t>(atoi(head.substr(4).c_str()))))
        return false;
    reply = head + rest;
    return true;
}

// A listening socket on a free loopback port; its port in *port.
inline int ListenOnLoopback(int backlog, int* port)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, backlog);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// An echo host on a free loopback port: every connection in a thread of its
// own, counted, and closable from the test.
class LoopbackEchoHost {
public:
    LoopbackEchoHost()
    {
        m_listener = ListenOnLoopback(16, &m_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~LoopbackEchoHost()
    {
        m_stop = true;
        m_acceptor.join();
        CloseConnections();
        for (auto& worker : m_workers)
            worker.join();
        close(m_listener);
    }

    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }
    // Ends every connection from the host's side.
    void CloseConnections()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (int fd : m_open)
            shutdown(fd, SHUT_RDWR);
    }

private:
    void AcceptLoop()
    {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1)
                continue;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++m_connections;
            std::lock_guard<std::mutex> guard(m_mutex);
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { Echo(fd); });
        }
    }
    void Echo(int fd)
    {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) != 1)
                continue;
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            for (ssize_t sent = 0; sent < n;) {
                ssize_t m = send(fd, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0)
                    break;
                sent += m;
            }
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        std::erase(m_open, fd);
        close(fd);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

// The session that serves the client, found by the client's own address,
// with a use held by the caller.
inline CProxySession* FindSessionOf(CProxySessionTable& table, TestClient& client)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
    CInetAddress address;
    address.SetFromSockAddr(local);
    CProxySession* found = nullptr;
    table.FindAllByClientAddress(address, 0, &found, 1);
    return found;
}

// Sends the text and expects it back from the echo host.
inline void ExpectEcho(TestClient& client, const std::string& data)
{
    ASSERT_TRUE(client.SendAll(data));
    std::string back;
    ASSERT_TRUE(client.RecvExactly(back, data.size()));
    EXPECT_EQ(back, data);
}

// A stream that never repeats within the tests' sizes, so that a lost,
// doubled or reordered piece cannot go unnoticed.
inline char PatternByte(size_t i)
{
    return static_cast<char>((i * 2654435761u) >> 13);
}

// A wall clock that only the test moves; the application's sessions, sweeps
// and scheduler all read it.
class ManualClock : public ISchedulerClock {
public:
    explicit ManualClock(int64_t start) : m_now(start) {}
    int64_t Now() override { return m_now.load(); }
    void Advance(int64_t seconds) { m_now += seconds; }
    // Real time does not move this clock, so the scheduler only naps.
    void WaitForEvent(CInternalPipe& event, int) override { event.Wait(100); }

private:
    std::atomic<int64_t> m_now;
};

// The application with one proxy service "main" in front of the echo host,
// started in a fresh home; deleted (and so stopped in order) at the end.
class ProxyEngineTest : public ::testing::Test {
protected:
    // The configuration's extra lines and its log level; overridden by fixtures.
    virtual std::string LogLevel() const { return "verbose"; }
    virtual std::string HostOptions() const { return ""; }
    virtual std::string ProxyOptions() const { return ""; }
    // The proxy service's "server" list: the echo host, or "*" for an unrestricted service.
    virtual std::string ProxyServers() const { return "echo"; }
    virtual ISchedulerClock* Clock() { return nullptr; }

    void SetUp() override
    {
        char pattern[] = "/tmp/quillarch-proxytest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_home = pattern;
        m_proxyPort = FreeLoopbackPort();
        std::ofstream(m_home + "/Quillarch.cfg")
            << "loglevel " << LogLevel() << "\n"
            << "hostservice echo\n    connect 127.0.0.1:" << m_host.Port() << "\n" << HostOptions()
            << "proxyservice main\n    listen 127.0.0.1:" << m_proxyPort << "\n    server " << ProxyServers() << "\n"
            << ProxyOptions();
        CApplication::SetSchedulerClockForTesting(Clock());
        m_application = new CApplication;
        currentApplication.store(m_application);
        SetCurrentApplicationLog(m_application);
        ASSERT_EQ(m_application->Initialize(m_home.c_str(), nullptr, false), 1) << Log();
        ASSERT_EQ(m_application->Start("Application"), 1);
        ASSERT_TRUE(WaitForLog("TCP service started for 127.0.0.1:" + std::to_string(m_proxyPort))) << Log();
        m_service = m_application->FindProxyService(0);
        ASSERT_NE(m_service, nullptr);
    }

    void TearDown() override
    {
        delete m_application;
        SetCurrentApplicationLog(nullptr);
        currentApplication.store(nullptr);
        CApplication::SetSchedulerClockForTesting(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    std::string Log() const
    {
        std::ifstream file(m_home + "/Quillarch.log", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // How often the text occurs in the log.
    int CountInLog(const std::string& text) const
    {
        std::string log = Log();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    bool WaitForLog(const std::string& text, int count = 1)
    {
        return WaitFor([&] {
            std::string log = Log();
            int seen = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++seen;
            return seen >= count;
        });
    }

    std::string HostText() const { return "127.0.0.1:" + std::to_string(m_host.Port()); }

    // A client whose request for the echo host (with the extra fields) was
    // answered with errorstatus 0.
    std::unique_ptr<TestClient> OpenSession(const std::string& extraFields = "")
    {
        auto client = std::make_unique<TestClient>(m_proxyPort);
        std::string reply;
        if (!client->IsConnected() || !client->SendAll(HspFrame("host;" + HostText() + extraFields)) ||
            !ReadHspReply(*client, reply) || ReplyField(reply, "errorstatus") != "0")
            return nullptr;
        return client;
    }

    CProxySessionTable& Table() { return *m_service->GetSessionTable(); }

    // The session with the number, with a use held by the caller's guard.
    struct SessionUse {
        CProxySession* session = nullptr;
        ~SessionUse()
        {
            if (session)
                session->ReleaseUse();
        }
    };
    bool IsLive(uint32_t number)
    {
        SessionUse use{Table().FindByNumber(number)};
        return use.session != nullptr;
    }

    LoopbackEchoHost m_host;
    std::string m_home;
    int m_proxyPort = 0;
    CApplication* m_application = nullptr;
    CProxyService* m_service = nullptr;
};

// Any engine fixture with sweeps against a clock that only the test moves:
// a client may idle 60 seconds, a host session without its client 120.
template <typename Base>
class ManualSweepFixture : public Base {
protected:
    ManualSweepFixture() : m_clock(WallClockSeconds()) {}
    ISchedulerClock* Clock() override { return &m_clock; }
    std::string ProxyOptions() const override { return "    timeout 60s\n"; }
    std::string HostOptions() const override { return "    timeout 120s\n"; }

    ManualClock m_clock;
};

}  // namespace proxytest
