// The SSH channel of a host link, over a socket pair whose other end plays
// the host, inside a running application: a poll never reads the socket,
// host bytes answered with the client's identification, the host's close as
// end of file, and the set-up bound.
#include <gtest/gtest.h>

#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProxyEngineFixture.h"
#include "proxy/SshChannelContext.h"
#include "proxy/TcpSSHChannel.h"
#include "runtime/InetAddress.h"
#include "runtime/TcpSocket.h"

namespace {

using proxytest::ProxyEngineTest;
using proxytest::WaitFor;

constexpr int kBufferSize = 4000;
constexpr char kIdentification[] = "SSH-2.0-TestHost\r\n";
constexpr char kLocalLine[] = "SSH-2.0-Quillarch_4.5\n";

int Unread(int fd)
{
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

bool PeerSeesEnd(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    char byte;
    return poll(&entry, 1, 200) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A context that makes no SSH host.
class NoSshHostContext final : public ISshChannelContext {
public:
    void LogV(int, const char*, va_list) override {}
    int CurrentLogLevel() const override { return 0; }
    bool IsStopRequested() const override { return false; }
    bool IsAborted() const override { return false; }
    int IsCaptureAddress(const CInetAddress&) const override { return 0; }
    void CaptureData(const char*, const char*, int, const char*, const char*) override {}
    std::unique_ptr<IChannelSshHost> CreateSshHost() override { return nullptr; }
    void ScheduleKick(int64_t) override { ++kicks; }

    int kicks = 0;
};

// No context, or one without an SSH host, gets no SSH channel, and the
// socket stays with the caller.
TEST(SshChannelCreateTest, NoChannelWithoutAnSshHostAndTheSocketStaysWithTheCaller)
{
    NoSshHostContext context;
    ISshChannelContext* contexts[] = {nullptr, &context};
    for (ISshChannelContext* owner : contexts) {
        SCOPED_TRACE(owner ? "context without SSH host" : "no context");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto socket = std::make_unique<CTcpSocket>(fds[0]);
        EXPECT_EQ(CTcpSSHChannel::Create(owner, socket.get()), nullptr);
        EXPECT_FALSE(PeerSeesEnd(fds[1]));
        socket.reset();
        EXPECT_TRUE(PeerSeesEnd(fds[1]));
        close(fds[1]);
    }
    EXPECT_EQ(context.kicks, 0);
}

class SshChannelTest : public ProxyEngineTest {
protected:
    void SetUp() override
    {
        ProxyEngineTest::SetUp();
        if (HasFatalFailure())
            return;
        // A session of the proxy service that is in no table: steps queued
        // for it find nothing to run.
        m_session = std::make_unique<CProxySession>(m_service, m_application, nullptr);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_channelFd = fds[0];
        m_hostFd = fds[1];
        m_channel.reset(CTcpSSHChannel::Create(m_session->GetChannelContext(), new CTcpSocket(fds[0])));
        ASSERT_NE(m_channel, nullptr);
        CInetAddress peer;
        ASSERT_EQ(peer.Parse("127.0.0.1:2222", 1), 1);
        m_channel->SetPeerAddress(peer);
    }

    void TearDown() override
    {
        m_channel.reset();
        m_session.reset();
        if (m_hostFd >= 0)
            close(m_hostFd);
        CTcpSSHChannel::SetSetupTimeLimitForTesting(0);
        ProxyEngineTest::TearDown();
    }

    // A poll as the session runs it: no bytes, marked as a poll.
    std::string Poll(bool* endOfFile)
    {
        m_channel->AllowEmptyProcess();
        return Process("", endOfFile);
    }

    std::string Process(const std::string& bytes, bool* endOfFile)
    {
        char buffer[kBufferSize];
        bytes.copy(buffer, bytes.size());
        bool end = false;
        int n = m_channel->processBytes(buffer, static_cast<int>(bytes.size()), sizeof buffer, end);
        *endOfFile = end;
        return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
    }

    // What the channel sent to the host so far, at least count bytes.
    std::string HostReceives(size_t count)
    {
        std::string seen;
        WaitFor([&] {
            char piece[4096];
            ssize_t n = recv(m_hostFd, piece, sizeof piece, MSG_DONTWAIT);
            if (n > 0)
                seen.append(piece, static_cast<size_t>(n));
            return seen.size() >= count;
        });
        return seen;
    }

    std::unique_ptr<CProxySession> m_session;
    std::unique_ptr<CTcpSSHChannel> m_channel;
    int m_channelFd = -1;
    int m_hostFd = -1;
};

TEST_F(SshChannelTest, APollNeverReadsTheHostSocket)
{
    ASSERT_EQ(send(m_hostFd, kIdentification, sizeof kIdentification - 1, 0),
              static_cast<ssize_t>(sizeof kIdentification - 1));
    bool endOfFile = true;
    EXPECT_EQ(Poll(&endOfFile), "");
    EXPECT_FALSE(endOfFile);
    EXPECT_EQ(Unread(m_channelFd), static_cast<int>(sizeof kIdentification - 1));
    EXPECT_EQ(Unread(m_hostFd), 0);
    EXPECT_EQ(m_channel->IsReady(), 0);
}

TEST_F(SshChannelTest, HostBytesFromAReadAreAnsweredWithoutWaiting)
{
    bool endOfFile = true;
    EXPECT_EQ(Process(kIdentification, &endOfFile), "");
    EXPECT_FALSE(endOfFile);
    // The identification line at once, then the connection thread's first
    // packet, which its step request brings out by a poll.
    std::string sent = HostReceives(sizeof kLocalLine - 1);
    EXPECT_EQ(sent.substr(0, sizeof kLocalLine - 1), kLocalLine);
    ASSERT_TRUE(WaitFor([&] {
        Poll(&endOfFile);
        sent += HostReceives(0);
        return sent.size() > sizeof kLocalLine + 5;
    }));
    EXPECT_EQ(static_cast<uint8_t>(sent[sizeof kLocalLine - 1 + 5]), 20);  // SSH2_MSG_KEXINIT
}

// A host that closes during the set-up: the client learns why, then the
// close is end of file from then on, and the end is the host's.
TEST_F(SshChannelTest, TheHostsCloseIsEndOfFileFromThenOn)
{
    bool endOfFile = true;
    std::string screen = Process("", &endOfFile);
    EXPECT_NE(screen.find("SSH Error:\r\nConnection closed by remote host during the SSH set-up."),
              std::string::npos)
        << screen;
    EXPECT_FALSE(endOfFile);
    EXPECT_EQ(Process("", &endOfFile), "");
    EXPECT_TRUE(endOfFile);
    EXPECT_EQ(Poll(&endOfFile), "");
    EXPECT_TRUE(endOfFile);
    EXPECT_EQ(m_channel->HasPendingInput(), 0);
    EXPECT_EQ(m_channel->writeAvailable("x", 1), -1);
    EXPECT_FALSE(m_channel->EndedLocally());
}

// The SSH client ends the session itself (an identification without a line
// end): the client sees why, and the end stays this side's when the host
// closes afterwards.
TEST_F(SshChannelTest, AnEndOfTheSshClientStaysLocalWhenTheHostClosesAfterwards)
{
    bool endOfFile = true;
    std::string screen = Process("SSH-2.0-" + std::string(300, 'x'), &endOfFile);
    EXPECT_NE(screen.find("SSH Error:\r\nRemote protocol version identification has no line end within 255 bytes."),
              std::string::npos)
        << screen;
    EXPECT_FALSE(endOfFile);
    EXPECT_TRUE(m_channel->EndedLocally());
    for (int i = 0; i < 3 && !endOfFile; ++i)
        Process("", &endOfFile);
    EXPECT_TRUE(endOfFile);
    EXPECT_TRUE(m_channel->EndedLocally());
}

TEST_F(SshChannelTest, ASetUpPastItsBoundEndsWithTheErrorScreen)
{
    // The bound applies to channels made afterwards.
    m_channel.reset();
    CTcpSSHChannel::SetSetupTimeLimitForTesting(100);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(m_hostFd);
    m_channelFd = fds[0];
    m_hostFd = fds[1];
    m_channel.reset(CTcpSSHChannel::Create(m_session->GetChannelContext(), new CTcpSocket(fds[0])));
    ASSERT_NE(m_channel, nullptr);
    std::string screen;
    bool endOfFile = true;
    ASSERT_TRUE(WaitFor([&] {
        screen += Poll(&endOfFile);
        return screen.find("Press any key") != std::string::npos;
    }));
    EXPECT_NE(screen.find("SSH Error:\r\nThe host did not complete the SSH set-up in time."), std::string::npos)
        << screen;
    EXPECT_FALSE(endOfFile);
    EXPECT_EQ(m_channel->HasPendingInput(), 0);
    EXPECT_TRUE(WaitForLog("The host did not complete the SSH set-up in time."));
}

}  // namespace
