// The channels reach their owner only through IChannelContext: its abort,
// stop flag and capture selection decide what a channel does.
#include "proxy/channels/ChannelContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "TlsTestSupport.h"
#include "proxy/channels/TcpChannel.h"
#include "proxy/channels/TcpSSLChannel.h"
#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "runtime/TcpSocket.h"

namespace {

using tls_test::CryptoScope;
using tls_test::FileForm;
using tls_test::PeerThread;
using tls_test::TestIdentity;
using tls_test::TlsClient;

constexpr char kPeerText[] = "127.0.0.1:4242";
constexpr int kMaxSteps = 400;
// Far beyond the few 100 ms waits a flag takes to end a write.
constexpr int kWriteBoundSeconds = 20;

// A context that records what the channel asks of it; its flags are set by the test.
class FakeContext final : public IChannelContext {
public:
    struct Capture {
        std::string tag;
        std::string from;
        std::string to;
        size_t length;
    };

    void LogV(int level, const char* format, va_list arguments) override { m_log.LogV(level, format, arguments); }
    int CurrentLogLevel() const override { return level.load(); }
    bool IsStopRequested() const override { return stop.load(); }
    bool IsAborted() const override { return aborted.load(); }
    int IsCaptureAddress(const CInetAddress& peer) const override
    {
        return selected.load() && std::string(peer.GetText()) == kPeerText ? 1 : 0;
    }
    void CaptureData(const char* tag, const char*, int length, const char* from, const char* to) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_captures.push_back({tag, from ? from : "", to ? to : "", static_cast<size_t>(length)});
    }

    std::vector<Capture> Captures()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_captures;
    }

    std::atomic<int> level{LOG_VERBOSE};
    std::atomic<bool> stop{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> selected{false};

private:
    test_support::RecordingLog m_log{LOG_VERBOSE2};
    std::mutex m_mutex;
    std::vector<Capture> m_captures;
};

// A TLS channel over a socket pair whose other end is OpenSSL's client.
class TlsContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scope.Entered());
        std::string cert = m_scope.Path("servercert.pem");
        std::string key = m_scope.Path("serverkey.pem");
        ASSERT_TRUE(m_identity.WriteCertificate(cert, FileForm::Pem));
        ASSERT_TRUE(m_identity.WriteKey(key, FileForm::Pem));
        ASSERT_EQ(InitSsl(&m_scope.Log(), cert.c_str(), key.c_str()), 1);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_peer = fds[1];
        m_channel.reset(CTcpSSLChannel::Create(&m_context, new CTcpSocket(fds[0])));
        ASSERT_NE(m_channel, nullptr);
        CInetAddress peer;
        ASSERT_EQ(peer.Parse(kPeerText, 1), 1);
        m_channel->SetPeerAddress(peer);
    }

    void TearDown() override
    {
        m_channel.reset();
        if (m_peer >= 0)
            close(m_peer);
    }

    // Runs the handshake and one byte of plaintext from the client through
    // the channel as the completion port would deliver it.
    void Handshake(TlsClient& client)
    {
        std::atomic<bool> connected{false};
        PeerThread peer([&] { connected = client.Connect() && client.Write("x"); });
        std::vector<char> buffer(4000);
        int got = 0;
        bool endOfFile = false;
        for (int step = 0; step < kMaxSteps && got == 0 && !endOfFile; ++step) {
            if (m_channel->HasPendingInput()) {
                got = m_channel->processPending(buffer.data(), static_cast<int>(buffer.size()), endOfFile);
                continue;
            }
            int fd = m_channel->GetSocket();
            ASSERT_TRUE(tls_test::WaitReadable(fd, 10000));
            ssize_t received = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            got = m_channel->processBytes(buffer.data(), received > 0 ? static_cast<int>(received) : 0,
                                          static_cast<int>(buffer.size()), endOfFile);
        }
        peer.Join();
        ASSERT_TRUE(connected.load());
        ASSERT_EQ(got, 1);
    }

    CryptoScope m_scope;
    TestIdentity m_identity;
    FakeContext m_context;
    std::unique_ptr<CTcpSSLChannel> m_channel;
    int m_peer = -1;
};

// A peer that takes nothing would hold a blocking write for ever: the
// context's abort or stop ends it as a failure.
TEST_F(TlsContextTest, AbortOrStopEndsAWriteThatThePeerDoesNotTake)
{
    TlsClient client(m_peer);
    Handshake(client);
    int small = 4096;
    ASSERT_EQ(setsockopt(m_channel->GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string data(4 << 20, 'q');
    struct Case {
        const char* name;
        std::atomic<bool>* flag;
    };
    const Case cases[] = {{"abort", &m_context.aborted}, {"stop", &m_context.stop}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.flag->store(true);
        std::future<int> written =
            std::async(std::launch::async, [&] { return m_channel->write(data.data(), static_cast<int>(data.size())); });
        if (written.wait_for(std::chrono::seconds(kWriteBoundSeconds)) != std::future_status::ready) {
            ADD_FAILURE() << "the write went on waiting";
            m_context.aborted = true;
            m_context.stop = true;
        }
        EXPECT_EQ(written.get(), -1);
        m_context.aborted = false;
        m_context.stop = false;
    }
}

struct CaptureCase {
    bool selected;
    int level;
    bool captured;
};

void PrintTo(const CaptureCase& c, std::ostream* out)
{
    *out << "selected " << c.selected << ", level " << c.level;
}

// The peer's selection and the log level are set before the channel is made.
class TlsContextCaptureTest : public TlsContextTest, public testing::WithParamInterface<CaptureCase> {
protected:
    void SetUp() override
    {
        m_context.selected = GetParam().selected;
        m_context.level = GetParam().level;
        m_before = m_context.Captures().size();
        TlsContextTest::SetUp();
    }

    size_t m_before = 0;
};

// Raw TLS bytes reach the context's capture only for a selected peer and
// only while the log level is at least VERBOSE; inbound bytes name the
// peer as their source.
TEST_P(TlsContextCaptureTest, RawBytesAreCapturedOnlyForASelectedPeerAtVerbose)
{
    const CaptureCase& c = GetParam();
    TlsClient client(m_peer);
    Handshake(client);
    std::vector<FakeContext::Capture> captures = m_context.Captures();
    captures.erase(captures.begin(), captures.begin() + static_cast<long>(m_before));
    if (!c.captured) {
        EXPECT_TRUE(captures.empty());
        return;
    }
    bool inbound = false;
    bool outbound = false;
    for (const FakeContext::Capture& capture : captures) {
        if (capture.tag == "Dirty SSL in") {
            inbound = true;
            EXPECT_EQ(capture.from, kPeerText);
            EXPECT_EQ(capture.to, "");
        } else if (capture.tag == "Dirty SSL out") {
            outbound = true;
            EXPECT_EQ(capture.from, "");
            EXPECT_EQ(capture.to, kPeerText);
        }
        EXPECT_GT(capture.length, 0u);
    }
    EXPECT_TRUE(inbound);
    EXPECT_TRUE(outbound);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsContextCaptureTest,
                         testing::Values(CaptureCase{true, LOG_VERBOSE, true}, CaptureCase{false, LOG_VERBOSE, false},
                                         CaptureCase{true, LOG_DEBUG, false}));

}  // namespace
