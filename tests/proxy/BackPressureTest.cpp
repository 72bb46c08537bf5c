// A client that does not read holds its host back instead of filling the
// session: the host read is not armed again while the client's output
// waits. A client whose socket takes nothing for the write time-out is
// detached like a dropped one; the session and its host stay, and a
// returning client gets the kept output, then live output.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "ProxyEngineFixture.h"
#include "config/ServiceSettings.h"
#include "runtime/ConnectionStatistics.h"
#include "proxy/ProxyMessage.h"
#include "proxy/SessionLink.h"
#include "proxy/TcpServices.h"

using namespace proxytest;

namespace {

// Far more than all the sockets between host and client can hold.
constexpr size_t kStreamCap = 64u << 20;

// A host that writes the pattern stream to its one connection as fast as
// the connection takes it, up to a budget the test sets, and notices when
// the proxy closes the connection.
class StreamingHost {
public:
    StreamingHost()
    {
        m_listener = ListenOnLoopback(4, &m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~StreamingHost()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    StreamingHost(const StreamingHost&) = delete;
    StreamingHost& operator=(const StreamingHost&) = delete;

    int Port() const { return m_port; }
    size_t Written() const { return m_written.load(); }
    bool Connected() const { return m_connected.load(); }
    bool Closed() const { return m_closed.load(); }
    // The stream's total length from now on (no more than it has written:
    // it stops).
    void SetBudget(size_t total) { m_budget = std::min(total, kStreamCap); }
    // Writes at most `chunk` bytes every intervalMs from now on, as a
    // program that prints to a terminal does; 0 writes as fast as taken.
    void SetPace(size_t chunk, int intervalMs)
    {
        m_paceChunk = chunk;
        m_paceMs = intervalMs;
    }

    // Waits until the writing stops moving for quietMs; false when it still
    // moved after timeoutMs.
    bool WaitStalled(int quietMs = 1000, int timeoutMs = 30000) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t last = Written();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            size_t now = Written();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quietMs)) {
                return true;
            }
        }
        return false;
    }

private:
    void Run()
    {
        int fd = -1;
        while (!m_stop && fd < 0) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, 50) == 1)
                fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (fd < 0)
            return;
        // A small send buffer keeps what the host's own socket holds small.
        int small = 16384;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        m_connected = true;
        std::vector<char> chunk(65536);
        auto lastWrite = std::chrono::steady_clock::now();
        while (!m_stop && !m_closed) {
            size_t written = m_written.load();
            size_t paceChunk = m_paceChunk.load();
            auto now = std::chrono::steady_clock::now();
            bool due = paceChunk == 0 || now - lastWrite >= std::chrono::milliseconds(m_paceMs.load());
            bool wants = written < m_budget.load() && due;
            pollfd entry{fd, static_cast<short>(POLLIN | (wants ? POLLOUT : 0)), 0};
            if (poll(&entry, 1, paceChunk ? 1 : 20) != 1)
                continue;
            if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
                char byte;
                ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    m_closed = true;
                    break;
                }
            }
            if (!wants || !(entry.revents & POLLOUT))
                continue;
            size_t length = std::min(paceChunk ? paceChunk : chunk.size(), m_budget.load() - written);
            lastWrite = now;
            for (size_t i = 0; i < length; ++i)
                chunk[i] = PatternByte(written + i);
            ssize_t sent = send(fd, chunk.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0)
                m_written += static_cast<size_t>(sent);
        }
        close(fd);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closed{false};
    std::atomic<size_t> m_written{0};
    std::atomic<size_t> m_budget{kStreamCap};
    std::atomic<size_t> m_paceChunk{0};
    std::atomic<int> m_paceMs{0};
    std::thread m_thread;
};

// Reads up to `count` bytes; stops early when nothing comes for quietMs.
// The first position where the bytes leave the pattern stream that starts
// at `offset` is reported in *mismatch (the byte count when none does).
std::string ReadStream(TestClient& client, size_t count, size_t offset, size_t* mismatch, int quietMs = kWaitMs)
{
    std::string data;
    std::vector<char> buffer(65536);
    *mismatch = SIZE_MAX;
    while (data.size() < count) {
        pollfd entry{client.Fd(), POLLIN, 0};
        if (poll(&entry, 1, quietMs) != 1)
            break;
        ssize_t got = recv(client.Fd(), buffer.data(), std::min(buffer.size(), count - data.size()), 0);
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got && *mismatch == SIZE_MAX; ++i)
            if (buffer[static_cast<size_t>(i)] != PatternByte(offset + data.size() + static_cast<size_t>(i)))
                *mismatch = data.size() + static_cast<size_t>(i);
        data.append(buffer.data(), static_cast<size_t>(got));
    }
    if (*mismatch == SIZE_MAX)
        *mismatch = data.size();
    return data;
}

// The echo host's proxy service with a second host service, "stream", in
// front of the streaming host, whose output a detached client finds kept.
class BackPressureTest : public ProxyEngineTest {
protected:
    static constexpr int kKept = 65536;

    std::string LogLevel() const override { return "info"; }
    std::string ProxyServers() const override { return "*"; }
    std::string HostOptions() const override
    {
        return "hostservice stream\n    connect " + StreamText() + "\n    reconnect-buffer " + std::to_string(kKept) +
               "\n";
    }

    std::string StreamText() const { return "127.0.0.1:" + std::to_string(m_stream.Port()); }

    // A client of the streaming host that reads its reply and nothing more.
    std::unique_ptr<TestClient> OpenStream(std::string* sessionId = nullptr)
    {
        auto client = std::make_unique<TestClient>(m_proxyPort);
        std::string reply;
        if (!client->SendAll(HspFrame("host;" + StreamText())) || !ReadHspReply(*client, reply) ||
            ReplyField(reply, "errorstatus") != "0")
            return nullptr;
        if (sessionId)
            *sessionId = ReplyField(reply, "sessionid");
        return client;
    }

    // A client that comes back with the session ID; null when the reply is not a success.
    std::unique_ptr<TestClient> Return(const std::string& sessionId)
    {
        auto back = std::make_unique<TestClient>(m_proxyPort);
        std::string reply;
        if (!back->SendAll(HspFrame("host;" + StreamText() + ";sessionid;" + sessionId)) ||
            !ReadHspReply(*back, reply) || ReplyField(reply, "errorstatus") != "0")
            return nullptr;
        return back;
    }

    // What comes until a second passes without a byte, or up to the limit.
    static std::string ReadUntilQuiet(TestClient& client, size_t limit)
    {
        std::string data;
        std::vector<char> buffer(65536);
        for (int i = 0; i < 1000 && data.size() < limit; ++i) {
            pollfd entry{client.Fd(), POLLIN, 0};
            if (poll(&entry, 1, 1000) != 1)
                break;
            ssize_t got = recv(client.Fd(), buffer.data(), buffer.size(), 0);
            if (got <= 0)
                break;
            data.append(buffer.data(), static_cast<size_t>(got));
        }
        return data;
    }

    // Where the replay leaves the stream's bytes that end at stopAt (its length when nowhere).
    static size_t ReplayMismatch(const std::string& replay, size_t stopAt)
    {
        const size_t start = stopAt - replay.size();
        size_t at = 0;
        while (at < replay.size() && replay[at] == PatternByte(start + at))
            ++at;
        return at;
    }

    uint64_t HostBytesRead() const
    {
        ConnectionStatistics sum;
        m_service->SumStatistics(sum);
        return sum.hostBytesRead;
    }

    static int LocalPort(const TestClient& client)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    StreamingHost m_stream;
};

class StalledClientTest : public BackPressureTest {
protected:
    std::string ProxyOptions() const override { return "    writetimeout 0s\n"; }
};

// Everything between host and client stays bounded while the client reads
// nothing: the session holds at most one read of host output, the plain
// client channel no copy of it, and the host stops when its sockets are
// full. Once the client reads, every byte arrives in order.
TEST_F(StalledClientTest, AClientThatDoesNotReadHoldsTheHostBack)
{
    auto client = OpenStream();
    ASSERT_TRUE(client);
    ASSERT_TRUE(m_stream.WaitStalled()) << "the host kept writing";
    const size_t stalledAt = m_stream.Written();
    EXPECT_GT(stalledAt, 0u);
    // Kernel buffers of four sockets and one read of the session; a session
    // that went on reading would let the host write up to the stream's cap.
    EXPECT_LT(stalledAt, 16u << 20);
    {
        SessionUse held{FindSessionOf(Table(), *client)};
        ASSERT_NE(held.session, nullptr);
        ASSERT_TRUE(WaitFor([&] { return held.session->GetUseCount() == 1; }));
        CSessionLink* link = held.session->GetClientLink();
        ASSERT_NE(link, nullptr);
        EXPECT_LE(link->GetWriteMessage()->GetLength(), std::max(kKept, CSessionLink::kStreamingReadSize))
            << "\"Client Write\" holds more than one read";
        EXPECT_EQ(link->PendingOutput(), 0) << "the plain channel keeps a copy";
    }
    EXPECT_EQ(m_stream.Written(), stalledAt);

    const size_t total = stalledAt + (2u << 20);
    size_t mismatch = 0;
    std::string received = ReadStream(*client, total, 0, &mismatch);
    EXPECT_EQ(received.size(), total) << "the host was not read again";
    EXPECT_EQ(mismatch, received.size()) << "bytes lost, doubled or out of order";
    EXPECT_FALSE(m_stream.Closed());
    EXPECT_EQ(Log().find("took no data"), std::string::npos);
}

// A detached session reads a host that keeps printing in batches, not once
// per write of the host: each read takes what came meanwhile and keeps the
// newest of it. Every byte is still counted and the returning client gets
// the host's latest output, then live output.
TEST_F(BackPressureTest, ADetachedSessionReadsAPrintingHostInBatches)
{
    constexpr size_t kChunk = 1000;
    constexpr int kIntervalMs = 2;
    m_stream.SetPace(kChunk, kIntervalMs);
    std::string sessionId;
    auto client = OpenStream(&sessionId);
    ASSERT_TRUE(client);
    client->Close();
    ASSERT_TRUE(WaitForLog("Got data from host link without client link. Buffering"));
    const auto detached = std::chrono::steady_clock::now();
    const size_t writtenAtDetach = m_stream.Written();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t stopAt = m_stream.Written();
    m_stream.SetBudget(stopAt);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - detached).count();
    ASSERT_GT(stopAt - writtenAtDetach, 100 * kChunk) << "the host was held back";
    ASSERT_TRUE(WaitFor([&] { return HostBytesRead() == stopAt; }))
        << stopAt << " written, " << HostBytesRead() << " counted as read";

    auto back = Return(sessionId);
    ASSERT_TRUE(back);
    std::string replay = ReadUntilQuiet(*back, kKept);
    ASSERT_GT(replay.size(), 0u);
    EXPECT_EQ(ReplayMismatch(replay, stopAt), replay.size())
        << "the kept output is not the host's last " << replay.size() << " bytes";

    // The report of the reads while detached: one per batch, not one per write.
    const std::string report = "Got data from host link without client link ";
    ASSERT_TRUE(WaitForLog(report));
    std::string log = Log();
    int reads = std::atoi(log.c_str() + log.find(report) + report.size());
    const double batches = seconds * 1000 / CProxySession::kDetachedReadIntervalMs;
    EXPECT_LE(reads, static_cast<int>(batches * 2) + 20)
        << "a read per write of the host: " << (stopAt - writtenAtDetach) / kChunk << " writes";
}

// The send buffer of an accepted client socket is fixed before any byte is
// queued, so the kernel never grows it for a client that stops reading:
// what a silent client holds in the kernel stays at the cap (doubled by
// Linux for its bookkeeping) instead of megabytes.
struct SendBufferCase {
    const char* name;
    const char* option;  // the proxy service's option line; empty: the default
    int expected;        // SO_SNDBUF as the kernel reports it; 0: the kernel's own size
};

class ClientSendBufferTest : public BackPressureTest, public ::testing::WithParamInterface<SendBufferCase> {
protected:
    std::string ProxyOptions() const override { return GetParam().option; }

    static int KernelDefaultSendBuffer()
    {
        FILE* file = fopen("/proc/sys/net/ipv4/tcp_wmem", "r");
        int low = 0, initial = 0, high = 0;
        if (file) {
            if (fscanf(file, "%d %d %d", &low, &initial, &high) != 3)
                initial = 0;
            fclose(file);
        }
        return initial;
    }
};

TEST_P(ClientSendBufferTest, TheClientSocketKeepsTheConfiguredSendBuffer)
{
    auto client = OpenStream();
    ASSERT_TRUE(client);
    // The stream fills the client's socket: a size the kernel tunes would grow by now.
    ASSERT_TRUE(m_stream.WaitStalled());
    SessionUse held{FindSessionOf(Table(), *client)};
    ASSERT_NE(held.session, nullptr);
    CSessionLink* link = held.session->GetClientLink();
    ASSERT_NE(link, nullptr);
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(getsockopt(link->GetSocket(), SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    int unsent = 0;
    ASSERT_EQ(ioctl(link->GetSocket(), SIOCOUTQ, &unsent), 0);
    if (GetParam().expected > 0) {
        EXPECT_EQ(size, GetParam().expected);
        // The kernel lets the last write past the cap by up to one segment (64 KiB on loopback).
        EXPECT_LE(unsent, GetParam().expected + 65536) << "the socket holds more than its cap";
    } else {
        EXPECT_GT(size, KernelDefaultSendBuffer()) << "without a cap the kernel grows the buffer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ClientSendBufferTest,
    ::testing::Values(SendBufferCase{"Default", "", 2 * ProxyServiceSettings::kDefaultSendBufferBytes},
                      SendBufferCase{"Configured", "    sendbuffer 16k\n", 2 * 16384},
                      SendBufferCase{"NoCap", "    sendbuffer 0\n", 0}),
    [](const ::testing::TestParamInfo<SendBufferCase>& info) { return std::string(info.param.name); });

class WriteTimeoutTest : public BackPressureTest {
protected:
    std::string ProxyOptions() const override { return "    writetimeout 2s\n"; }
};

TEST_F(WriteTimeoutTest, AClientThatTakesNothingIsDetachedAndTheSessionKeepsItsHost)
{
    std::string sessionId;
    auto client = OpenStream(&sessionId);
    ASSERT_TRUE(client);
    uint32_t number = 0;
    {
        SessionUse held{FindSessionOf(Table(), *client)};
        ASSERT_NE(held.session, nullptr);
        number = held.session->GetNumber();
    }
    const std::string timedOut =
        "Client 127.0.0.1:" + std::to_string(LocalPort(*client)) + " took no data for 2 seconds. Closing client link";
    ASSERT_TRUE(WaitForLog(timedOut)) << Log();
    {
        SessionUse kept{Table().FindByNumber(number)};
        ASSERT_NE(kept.session, nullptr) << "the session ended with its client";
        EXPECT_TRUE(WaitFor([&] { return !kept.session->HasClientLink(); }));
        EXPECT_NE(kept.session->GetHostLink(), nullptr);
    }
    std::string log = Log();
    size_t line = log.rfind('\n', log.find(timedOut));
    EXPECT_EQ(log.substr(line == std::string::npos ? 0 : line + 1, 3), "WA ") << "logged at WARNING";
    EXPECT_FALSE(m_stream.Closed()) << "the host was closed with the client";

    // With no client the host is read again; its output is kept.
    const size_t detachedAt = m_stream.Written();
    EXPECT_TRUE(WaitFor([&] { return m_stream.Written() > detachedAt + kKept; })) << "the host stayed held back";
    m_stream.SetBudget(0);
    EXPECT_TRUE(WaitForLog("Got data from host link without client link. Buffering"));

    // The dropped client's socket closed: what it got is the stream's start.
    size_t mismatch = 0;
    std::string old = ReadStream(*client, kStreamCap, 0, &mismatch);
    EXPECT_EQ(mismatch, old.size());
    EXPECT_TRUE(client->SeesEnd());
    EXPECT_TRUE(IsLive(number));
}

// The returning client gets the most recent host output that the session
// kept, ending exactly where the host stopped, then live output.
TEST_F(WriteTimeoutTest, AReturningClientGetsTheKeptOutputThenLiveOutput)
{
    std::string sessionId;
    auto client = OpenStream(&sessionId);
    ASSERT_TRUE(client);
    ASSERT_TRUE(WaitForLog("took no data for 2 seconds. Closing client link"));
    client->Close();
    const size_t stopAt = m_stream.Written() + 3 * kKept;
    m_stream.SetBudget(stopAt);
    ASSERT_TRUE(WaitFor([&] { return m_stream.Written() == stopAt && HostBytesRead() == stopAt; }))
        << m_stream.Written() << " written, " << HostBytesRead() << " read by the proxy";

    auto back = Return(sessionId);
    ASSERT_TRUE(back);

    // The replay ends where the host stopped; nothing more comes meanwhile.
    std::string replay = ReadUntilQuiet(*back, kStreamCap);
    ASSERT_GT(replay.size(), 0u);
    ASSERT_LE(replay.size(), static_cast<size_t>(kKept));
    EXPECT_EQ(ReplayMismatch(replay, stopAt), replay.size())
        << "the kept output is not the host's last " << replay.size() << " bytes";

    constexpr size_t kLive = 200000;
    m_stream.SetBudget(stopAt + kLive);
    size_t mismatch = 0;
    std::string live = ReadStream(*back, kLive, stopAt, &mismatch);
    EXPECT_EQ(live.size(), kLive);
    EXPECT_EQ(mismatch, live.size()) << "live output does not follow the kept output";
    EXPECT_FALSE(m_stream.Closed());
    EXPECT_TRUE(WaitForLog("Buffered "));
}

}  // namespace
