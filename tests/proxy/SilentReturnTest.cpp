// A client that stops reading while its host writes, and comes back with its
// session ID while its old connection is still open. Once the old
// connection is read to its end, the new one must go on at or before the
// first byte the old one lacks: with the default reconnect buffer (5000
// bytes) that holds only when the proxy keeps every byte its old client's
// socket never took (the output waiting in "Client Write" and what the old
// link's channel held) and replays it behind the buffer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

#include "ProxyEngineFixture.h"

using namespace proxytest;

namespace {

constexpr size_t kLine = 16;

// The bytes of a stream of numbered lines ("%014zu\r\n") from `offset` on.
std::string Numbered(size_t offset, size_t length)
{
    std::string text;
    for (size_t line = offset / kLine; text.size() < offset % kLine + length; ++line) {
        char buffer[kLine + 1];
        snprintf(buffer, sizeof buffer, "%014zu\r\n", line);
        text.append(buffer, kLine);
    }
    return text.substr(offset % kLine, length);
}

// Where in the stream `data` starts; false unless it is one stretch of it.
bool StreamOffset(const std::string& data, size_t& offset)
{
    size_t at = data.find("\r\n");
    if (at == std::string::npos || data.size() < at + 2 + kLine)
        return false;
    size_t line = strtoull(data.substr(at + 2, kLine - 2).c_str(), nullptr, 10);
    if (line * kLine < at + 2)
        return false;
    offset = line * kLine - (at + 2);
    return data == Numbered(offset, data.size());
}

// A host that writes the numbered stream to the one connection it takes as
// fast as the connection takes it, until the test ends.
class LineHost {
public:
    LineHost() : m_listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_listener, 4) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LineHost()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    LineHost(const LineHost&) = delete;
    LineHost& operator=(const LineHost&) = delete;

    int Port() const { return m_port; }

private:
    void Serve()
    {
        int fd = -1;
        while (!m_stop && fd < 0) {
            pollfd entry{m_listener, POLLIN, 0};
            if (poll(&entry, 1, 50) == 1)
                fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        size_t offset = 0;
        std::string chunk;
        while (!m_stop && fd >= 0) {
            if (chunk.empty())
                chunk = Numbered(offset, 16384);
            ssize_t sent = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                offset += static_cast<size_t>(sent);
                chunk.erase(0, static_cast<size_t>(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                break;
            } else {
                pollfd entry{fd, POLLOUT, 0};
                poll(&entry, 1, 50);
            }
        }
        if (fd >= 0)
            close(fd);
    }

    int m_listener;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class SilentReturnTest : public ProxyEngineTest {
protected:
    std::string LogLevel() const override { return "info"; }
    std::string HostOptions() const override
    {
        return "hostservice lines\n    connect 127.0.0.1:" + std::to_string(m_lines.Port()) + "\n";
    }
    std::string ProxyServers() const override { return "echo, lines"; }

    std::string LinesFrame(const std::string& extra = "") const
    {
        return HspFrame("host;127.0.0.1:" + std::to_string(m_lines.Port()) + extra);
    }

    // Reads until `enough` holds, the peer closes or nothing comes in time.
    static std::string ReadUntil(TestClient& client, const std::function<bool(const std::string&)>& enough)
    {
        std::string data;
        char buffer[65536];
        while (!enough(data)) {
            ssize_t n = client.RecvSome(buffer, sizeof buffer);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    LineHost m_lines;
};

TEST_F(SilentReturnTest, TheNewConnectionGoesOnWhereTheOldSocketStopped)
{
    // A laptop's socket whose lid closed: the little it holds fills at once.
    auto silent = std::make_unique<TestClient>(m_proxyPort, 4096);
    ASSERT_TRUE(silent->IsConnected());
    std::string reply;
    ASSERT_TRUE(silent->SendAll(LinesFrame()));
    ASSERT_TRUE(ReadHspReply(*silent, reply));
    ASSERT_EQ(ReplyField(reply, "errorstatus"), "0");
    std::string sessionId = ReplyField(reply, "sessionid");
    std::string old;
    ASSERT_TRUE(silent->RecvExactly(old, 64 * kLine));

    // The client stops reading: the sockets between it and the host fill,
    // and the proxy is left holding output of its own.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    TestClient back(m_proxyPort);
    ASSERT_TRUE(back.SendAll(LinesFrame(";sessionid;" + sessionId)));
    ASSERT_TRUE(ReadHspReply(back, reply));
    ASSERT_EQ(ReplyField(reply, "errorstatus"), "0");
    ASSERT_EQ(ReplyField(reply, "sessionid"), sessionId);

    // Everything the old socket got counts as received.
    std::string rest;
    ASSERT_TRUE(WaitFor([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(silent->Fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            rest.append(buffer, static_cast<size_t>(n));
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    })) << "the displaced connection was never closed; " << rest.size() << " bytes came";
    old += rest;
    ASSERT_EQ(old, Numbered(0, old.size())) << "the old connection brought bytes out of the stream";

    size_t start = 0;
    std::string fresh = ReadUntil(back, [&](const std::string& data) {
        return StreamOffset(data, start) && start + data.size() > old.size() + 64 * 1024;
    });
    ASSERT_TRUE(StreamOffset(fresh, start)) << "the new connection brought " << fresh.size()
                                            << " bytes, not one stretch of the stream";
    EXPECT_LE(start, old.size()) << start - old.size() << " bytes lost between the old connection's "
                                 << old.size() << " bytes and the new one's";
    EXPECT_GT(start + fresh.size(), old.size() + 64 * 1024);
}

}  // namespace
