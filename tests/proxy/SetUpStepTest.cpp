// The set-up steps that run in the thread that saw their completion (the
// first state in the listener, a plain request and a host connect in the
// event monitor) reach the same replies, states and log lines as steps run
// by pool jobs, however the request's bytes arrive and whatever the connect
// brings.

#include <gtest/gtest.h>

#include <map>

#include "LookUpGate.h"
#include "ProxyEngineFixture.h"
#include "runtime/InetAddress.h"

using namespace proxytest;

namespace {

constexpr char kRefusedText[] = "Connection Refused -- The target machine actively refused the attempt to connect to it";

int CountIn(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The "127.0.0.1:<port>-" that begins the names of the client's sessions.
std::string SessionPrefix(const TestClient& client)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length);
    return "127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "-";
}

// The texts of the log lines of the sessions named with the prefix, in order,
// without their level and time.
std::vector<std::string> SessionLines(const std::string& log, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::stringstream stream(log);
    for (std::string line; std::getline(stream, line);) {
        size_t at = line.find("| " + prefix);
        if (at != std::string::npos)
            lines.push_back(line.substr(at + 2));
    }
    return lines;
}

// Sends the frame cut at the offsets, each piece after a pause long enough
// for the proxy to read it on its own.
bool SendInPieces(TestClient& client, const std::string& frame, const std::vector<size_t>& cuts)
{
    size_t begin = 0;
    for (size_t cut : cuts) {
        if (!client.SendAll(frame.substr(begin, cut - begin)))
            return false;
        begin = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return client.SendAll(frame.substr(begin));
}

std::vector<size_t> EveryOffset(size_t from, size_t to)
{
    std::vector<size_t> cuts;
    for (size_t at = from; at < to; ++at)
        cuts.push_back(at);
    return cuts;
}

// Beside the echo host by address, the same host by a name that is looked up
// for each connect: a request for it is read in the monitor, its connect
// goes on in a pool job.
class RequestStepTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }
    std::string HostOptions() const override
    {
        return "hostservice byname\n    connect localhost:" + std::to_string(m_host.Port()) + "\n";
    }
    std::string ProxyServers() const override { return "echo, byname"; }
};

TEST_F(RequestStepTest, ARequestInAnyPiecesIsAnsweredOnceAndRelays)
{
    struct Case {
        const char* name;
        std::string host;
        std::vector<size_t> cuts;
    };
    const std::string byAddress = HostText();
    const std::string byName = "localhost:" + std::to_string(m_host.Port());
    const size_t frameSize = HspFrame("host;" + byAddress).size();
    const std::vector<Case> cases = {
        {"whole", byAddress, {}},
        {"cut in the length", byAddress, {6}},
        {"header byte by byte", byAddress, EveryOffset(1, 11)},
        {"cut in the checksum", byAddress, {10 + 16}},
        {"cut before the last body bytes", byAddress, {frameSize - 3}},
        {"every byte alone", byAddress, EveryOffset(1, frameSize)},
        {"named host, whole", byName, {}},
        {"named host, cut in the body", byName, {frameSize - 5}},
    };
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(m_proxyPort);
        ASSERT_TRUE(client.IsConnected());
        ASSERT_TRUE(SendInPieces(client, HspFrame("host;" + c.host), c.cuts));
        std::string reply;
        ASSERT_TRUE(ReadHspReply(client, reply));
        EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
        ExpectEcho(client, std::string("after ") + c.name);
        ++served;
        // The log is written by its own thread: the reply's line may follow the echo.
        ASSERT_TRUE(WaitForLog("Host selection ok. Reporting status: Ok (0)", served)) << Log();
        const std::string prefix = SessionPrefix(client);
        std::vector<std::string> lines = SessionLines(Log(), prefix);
        int replies = 0;
        int connects = 0;
        for (const std::string& line : lines) {
            replies += CountIn(line, "Host selection ok. Reporting status: Ok (0)");
            connects += CountIn(line, "Attempting to connect to host service");
        }
        EXPECT_EQ(replies, 1);
        EXPECT_EQ(connects, 1);
    }
    EXPECT_EQ(m_host.Connections(), served);
    EXPECT_EQ(CountIn(Log(), "Host selection failed"), 0);
}

// A client that ends its connection in the middle of its request ends its
// session (no host is ever connected), and the service serves the next one.
TEST_F(RequestStepTest, AClientThatEndsMidRequestEndsItsSessionAlone)
{
    struct Case {
        const char* name;
        bool reset;
        const char* logged;
    };
    const Case cases[] = {
        {"orderly close", false, "Encountered end-of-file on Client main"},
        {"reset", true, "I/O completion error on Client main"},
    };
    const std::string frame = HspFrame("host;" + HostText());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_unique<TestClient>(m_proxyPort);
        ASSERT_TRUE(client->IsConnected());
        ASSERT_TRUE(client->SendAll(frame.substr(0, frame.size() / 2)));
        const std::string prefix = SessionPrefix(*client);
        ASSERT_TRUE(WaitFor([&] {
            SessionUse use{FindSessionOf(Table(), *client)};
            return use.session && use.session->GetCurrentState() == PSS_HS_WAIT_APP_REQUEST;
        }));
        if (c.reset)
            client->Reset();
        else
            client->Close();
        EXPECT_TRUE(WaitFor([&] {
            for (const std::string& line : SessionLines(Log(), prefix))
                if (line.find(c.logged) != std::string::npos)
                    return true;
            return false;
        })) << Log();
        EXPECT_TRUE(WaitFor([&] { return Table().IsEmpty() == 1; }));
    }
    EXPECT_EQ(m_host.Connections(), 0);
    auto next = OpenSession();
    ASSERT_TRUE(next);
    ExpectEcho(*next, "next");
}

// Names the test knows, answered through a gate that can hold look-ups.
class GatedResolver : public INameResolver {
public:
    bool LookUp(const char* name, in_addr* address) override
    {
        gate.Pass();
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_names.find(name);
        return found != m_names.end() && inet_pton(AF_INET, found->second.c_str(), address) == 1;
    }
    void SetName(const std::string& name, const std::string& dotted)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_names[name] = dotted;
    }

    lookup_test::LookUpGate gate;

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_names;
};

// A listed host service named by a host name that no look-up knew at the
// start, so that it is looked up for its connect.
class LateNameTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }
    std::string HostOptions() const override
    {
        return "hostservice late\n    connect late.test:" + std::to_string(m_host.Port()) + "\n";
    }
    std::string ProxyServers() const override { return "echo, late"; }

    void SetUp() override
    {
        SetNameResolverForTesting(&m_resolver);
        ProxyEngineTest::SetUp();
    }
    void TearDown() override
    {
        m_resolver.gate.ReleaseAll();
        ProxyEngineTest::TearDown();
        SetNameResolverForTesting(nullptr);
    }

    GatedResolver m_resolver;
};

// The look-up of a request's host runs in a pool job: while it is held, the
// thread that reads requests serves another client to the end.
TEST_F(LateNameTest, AConnectThatLooksUpItsNameHoldsUpNoOtherClient)
{
    ASSERT_TRUE(WaitForLog("Host service IP address not resolved: late.test")) << Log();
    m_resolver.SetName("late.test", "127.0.0.1");
    m_resolver.gate.HoldArrivals(true);
    TestClient waiting(m_proxyPort);
    ASSERT_TRUE(waiting.IsConnected());
    // The request comes once the session waits for it, so that the thread
    // that sees it arrive is the one that would run its step.
    ASSERT_TRUE(WaitFor([&] {
        SessionUse use{FindSessionOf(Table(), waiting)};
        return use.session && use.session->GetCurrentState() == PSS_CONFIGURE && use.session->GetUseCount() == 1;
    }));
    ASSERT_TRUE(waiting.SendAll(HspFrame("host;late.test:" + std::to_string(m_host.Port()))));
    ASSERT_TRUE(m_resolver.gate.WaitForHeld(1));

    EXPECT_TRUE(lookup_test::EndsWhileLookUpsAreHeld(m_resolver.gate, [&] {
        auto other = OpenSession();
        ASSERT_TRUE(other);
        ExpectEcho(*other, "served while a name is looked up");
    }));

    m_resolver.gate.ReleaseAll();
    std::string reply;
    ASSERT_TRUE(ReadHspReply(waiting, reply));
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "0");
    ExpectEcho(waiting, "after the look-up");
    EXPECT_EQ(m_host.Connections(), 2);
}

// A listed host service whose port refuses connects: the request is read in
// the monitor and the tries fail there and in the timers' jobs.
class RefusedListedHostTest : public ProxyEngineTest {
protected:
    RefusedListedHostTest()
    {
        m_refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Bound and never listening: every connect to it is refused.
        if (bind(m_refusing, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_refusing, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_refusingPort = ntohs(address.sin_port);
    }
    ~RefusedListedHostTest() override { close(m_refusing); }

    std::string LogLevel() const override { return "info"; }
    std::string HostOptions() const override
    {
        return "hostservice refusing\n    connect " + RefusingText() + "\n";
    }
    std::string ProxyServers() const override { return "echo, refusing"; }
    std::string RefusingText() const { return "127.0.0.1:" + std::to_string(m_refusingPort); }

    int m_refusing = -1;
    int m_refusingPort = 0;
};

TEST_F(RefusedListedHostTest, ThreeRefusedTriesAreLoggedInOrderAndAnsweredWithStatus12)
{
    TestClient client(m_proxyPort);
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(client.SendAll(HspFrame("host;" + RefusingText())));
    std::string reply;
    ASSERT_TRUE(ReadHspReply(client, reply));
    EXPECT_EQ(ReplyField(reply, "errorstatus"), "12");
    EXPECT_TRUE(client.SeesEnd());

    const std::string prefix = SessionPrefix(client);
    ASSERT_TRUE(WaitForLog("Reporting status: ")) << Log();
    std::vector<std::string> lines = SessionLines(Log(), prefix);
    const std::string failed = "Host connection establishment for " + RefusingText() + " failed: " + kRefusedText;
    const std::vector<std::string> expected = {
        "Requested host service address '" + RefusingText() + "' mapped to 'refusing'",
        "Attempting to connect to host service 'refusing' at address " + RefusingText(),
        failed + " (10061). Try 1 of 3",
        failed + " (10061). Try 2 of 3",
        failed + " (10061). Try 3 of 3",
        "Host selection failed. Reporting status: ",
    };
    size_t next = 0;
    for (const std::string& line : lines)
        if (next < expected.size() && line.find(expected[next]) != std::string::npos)
            ++next;
    EXPECT_EQ(next, expected.size()) << Log();
    int tries = 0;
    for (const std::string& line : lines)
        tries += CountIn(line, "Host connection establishment for");
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(CountIn(Log(), "Host selection ok"), 0);

    // The service goes on serving the host that answers.
    auto following = OpenSession();
    ASSERT_TRUE(following);
    ExpectEcho(*following, "still served");
}

}  // namespace
