// A session connects its host without holding a pool worker: each try is a
// connect that the completion port reports on, the pause between tries is a
// timer, and three refused tries end in errorstatus 12.

#include <gtest/gtest.h>

#include "ProxyEngineFixture.h"
#include "runtime/ConnectionStatistics.h"
#include "runtime/Socket.h"

using namespace proxytest;

namespace {

constexpr char kRefusedText[] = "Connection Refused -- The target machine actively refused the attempt to connect to it";

// A loopback port of the test's own: bound and not listening (connects to it
// are refused) until Listen.
class TestHostPort {
public:
    TestHostPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~TestHostPort()
    {
        for (int fd : m_queued)
            close(fd);
        close(m_fd);
    }
    TestHostPort(const TestHostPort&) = delete;
    TestHostPort& operator=(const TestHostPort&) = delete;

    int Port() const { return m_port; }
    std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool Listen(int backlog) { return listen(m_fd, backlog) == 0; }
    // A connection of the test's own that waits in the listen queue.
    bool Queue()
    {
        m_queuedClients.push_back(std::make_unique<TestClient>(m_port));
        return m_queuedClients.back()->IsConnected();
    }
    // The next connection in the queue, or -1 when none came in time.
    int Accept()
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, kWaitMs) != 1)
            return -1;
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            m_queued.push_back(fd);
        return fd;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_queued;
    std::vector<std::unique_ptr<TestClient>> m_queuedClients;
};

// The proxy service lets clients name any host, so the test's ports stand
// beside the echo host.
class HostConnectTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }
    std::string ProxyServers() const override { return "*"; }

    std::unique_ptr<TestClient> Request(const TestHostPort& host)
    {
        auto client = std::make_unique<TestClient>(m_proxyPort);
        EXPECT_TRUE(client->IsConnected());
        EXPECT_TRUE(client->SendAll(HspFrame("host;" + host.Text())));
        return client;
    }

    ConnectionStatistics Statistics() const
    {
        ConnectionStatistics sum;
        m_service->SumStatistics(sum);
        return sum;
    }


    // The log line that holds the text, or ""; a line begins with its level
    // in two letters.
    std::string LogLine(const std::string& text) const
    {
        std::string log = Log();
        size_t at = log.find(text);
        if (at == std::string::npos)
            return "";
        size_t begin = log.rfind('\n', at);
        size_t end = log.find('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
};

TEST_F(HostConnectTest, ARefusingHostIsTriedThreeTimesAndAnsweredWithErrorStatus12)
{
    TestHostPort refusing;
    ASSERT_GT(refusing.Port(), 0);
    auto client = Request(refusing);
    ASSERT_TRUE(WaitFor([&] { return Statistics().hostConnectRetries >= 1; }));

    // Another client of the service is served once the first try has
    // failed, with the later tries still to come.
    auto other = OpenSession();
    ASSERT_TRUE(other);
    ExpectEcho(*other, "served meanwhile");

    std::string reply;
    ASSERT_TRUE(ReadHspReply(*client, reply));
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "12");
    EXPECT_TRUE(client->SeesEnd());

    const std::string failed = "Host connection establishment for " + refusing.Text() + " failed: " + kRefusedText +
                               " (10061). Try ";
    // The log is written by its own thread: the last try's line may follow the reply.
    ASSERT_TRUE(WaitForLog(failed, 3)) << Log();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::string line = LogLine(failed + std::to_string(attempt) + " of 3");
        EXPECT_NE(line, "") << "try " << attempt << "\n" << Log();
        EXPECT_EQ(line.substr(0, 3), "ER ") << "logged at ERROR: " << line;
    }
    EXPECT_EQ(CountInLog(failed), 3);
    EXPECT_EQ(CountInLog("Host connection establishment for " + refusing.Text() + " needed"), 0);
    ConnectionStatistics statistics = Statistics();
    EXPECT_EQ(statistics.hostConnectRetries, 3u);
    EXPECT_EQ(statistics.hostConnectsFailed, 1u);
    ExpectEcho(*other, "still served");
}

// The host starts listening after it refused the first try: the second try
// connects, and the session says how many tries it needed.
TEST_F(HostConnectTest, AHostThatAcceptsOnTheSecondTryIsReportedAsNeedingTwoTries)
{
    TestHostPort late;
    ASSERT_GT(late.Port(), 0);
    auto client = Request(late);
    // The pause before the next try is 750 ms; the host listens long before.
    ASSERT_TRUE(WaitFor([&] { return Statistics().hostConnectRetries >= 1; }));
    ASSERT_TRUE(late.Listen(8));

    std::string reply;
    ASSERT_TRUE(ReadHspReply(*client, reply));
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    int host = late.Accept();
    ASSERT_GE(host, 0);
    ASSERT_TRUE(client->SendAll("to the host"));
    char received[16] = {};
    pollfd entry{host, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, kWaitMs), 1);
    EXPECT_EQ(recv(host, received, sizeof received, 0), 11);
    EXPECT_STREQ(received, "to the host");

    ASSERT_TRUE(WaitForLog("Host connection establishment for " + late.Text() + " needed 2 tries"));
    std::string line = LogLine("Host connection establishment for " + late.Text() + " needed 2 tries");
    EXPECT_EQ(line.substr(0, 3), "WA ") << "logged at WARNING: " << line;
    EXPECT_EQ(CountInLog("Host connection establishment for " + late.Text() + " failed: " + kRefusedText +
                         " (10061). Try 1 of 3"),
              1);
    EXPECT_EQ(CountInLog("Try 2 of 3"), 0);
    EXPECT_EQ(Statistics().hostConnectRetries, 1u);
    EXPECT_EQ(Statistics().hostConnectsFailed, 0u);
}

// A host that never answers (its listen queue is full, so its SYNs are
// dropped) is given up once the connect's time bound has passed, whatever
// try is under way: the client has its errorstatus 12 after the bound, not
// after three unanswered tries and their pauses. The bound is shortened
// here; three tries of the real one per try would take over a minute.
class BlackHoledHostTest : public HostConnectTest {
protected:
    void SetUp() override
    {
        CProxySession::SetHostConnectTimeLimitForTesting(kBoundMs);
        HostConnectTest::SetUp();
    }
    void TearDown() override
    {
        HostConnectTest::TearDown();
        CProxySession::SetHostConnectTimeLimitForTesting(0);
    }

    static constexpr int kBoundMs = 1500;
};

TEST_F(BlackHoledHostTest, TheWholeConnectEndsAtItsTimeBound)
{
    TestHostPort silent;
    ASSERT_GT(silent.Port(), 0);
    ASSERT_TRUE(silent.Listen(0));
    ASSERT_TRUE(silent.Queue()) << "a queue of backlog 0 holds one connection";

    auto client = Request(silent);
    // kWaitMs is shorter than one unbounded try.
    static_assert(kWaitMs < CSocket::kConnectTimeoutMs);
    std::string reply;
    ASSERT_TRUE(ReadHspReply(*client, reply)) << "no reply within " << kWaitMs << " ms\n" << Log();
    EXPECT_EQ(ReplyField(reply, "status"), "0");
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "12");
    EXPECT_TRUE(client->SeesEnd());

    // The one try under way when the bound came is reported as timed out;
    // no other try follows it.
    const std::string failed = "Host connection establishment for " + silent.Text() + " failed: ";
    // The log is written by its own thread: the line may follow the reply.
    ASSERT_TRUE(WaitForLog(failed)) << Log();
    std::string line = LogLine(failed);
    EXPECT_NE(line.find("(10060). Try 1 of 3"), std::string::npos) << Log();
    EXPECT_EQ(CountInLog(failed), 1) << Log();
    ConnectionStatistics statistics = Statistics();
    EXPECT_EQ(statistics.hostConnectRetries, 1u);
    EXPECT_EQ(statistics.hostConnectsFailed, 1u);
    auto other = OpenSession();
    ASSERT_TRUE(other);
    ExpectEcho(*other, "the service goes on");
}

// More connects than the pool has workers wait for a host that does not
// answer (its listen queue is full, so their SYNs are dropped): none of them
// holds a worker, so a new client is still served, and each of them
// completes once the host's queue has room.
TEST_F(HostConnectTest, ConnectsThatAreStillUnderWayHoldNoWorker)
{
    constexpr int kWaiting = 40;  // the pool has 25 workers
    TestHostPort silent;
    ASSERT_GT(silent.Port(), 0);
    ASSERT_TRUE(silent.Listen(0));
    ASSERT_TRUE(silent.Queue()) << "a queue of backlog 0 holds one connection";

    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(Request(silent));
    const std::string attempt = "Attempting to connect to host service '#" + silent.Text() + "'";
    ASSERT_TRUE(WaitForLog(attempt, kWaiting)) << CountInLog(attempt) << " connects started";

    auto other = OpenSession();
    ASSERT_TRUE(other) << "no worker was left for a new client";
    ExpectEcho(*other, "served while the connects wait");
    for (auto& client : waiting) {
        pollfd entry{client->Fd(), POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 0) << "a client was answered while its host was silent";
    }

    ASSERT_TRUE(silent.Listen(kWaiting + 8));
    for (auto& client : waiting) {
        std::string reply;
        ASSERT_TRUE(ReadHspReply(*client, reply));
        EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    }
    EXPECT_EQ(Statistics().hostConnectsFailed, 0u);
}

}  // namespace
