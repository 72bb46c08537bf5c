// Bulk transfer through the interactive loop, driven as the proxy drives it:
// one pass after every round of keystrokes and host output, the client's
// screen drained between passes. A megabyte goes each way byte for byte
// while the host starts a key re-exchange in the middle of its output and
// the client starts one in the middle of its input; no pass ever waits for
// bytes (a pass that did would only be freed by the guard's stop, which
// fails the test), and no data message exceeds the window it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SshChannelTestHost.h"

namespace {

using ssh_test::Bytes;
using ssh_test::FakeKex;
using ssh_test::FakeKexHost;
using ssh_test::HostMessage;
using ssh_test::kHostChannel;
using ssh_test::kHostMaxPacket;
using ssh_test::kHostWindow;
using ssh_test::LoopHost;
using ssh_test::Payload;
using ssh_test::Reader;

constexpr size_t kTotal = 1 << 20;
constexpr int kMaxRounds = 20000;

Bytes RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

// Raises the session's stop flag when the test has not finished within its
// bound, which frees any wait inside the SSH client.
class HangGuard {
public:
    HangGuard(SSHVars* ctx, std::chrono::seconds bound) : m_thread([this, ctx, bound] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_finished.wait_for(lock, bound, [this] { return m_done; })) {
            m_fired = true;
            ctx->stop_requested = 1;
        }
    })
    {
    }
    ~HangGuard() { Finish(); }

    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_finished.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Fired() const { return m_fired; }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

// The host's side of the session channel: its window for the client's data
// and the client's window for its own.
struct HostChannel {
    uint32_t clientWindow = 0x10000;  // what the client offered on its open
    uint32_t ownWindow = kHostWindow;
    uint32_t consumed = 0;
    Bytes received;
};

void HostHandle(LoopHost& loop, FakeKexHost& kexHost, HostChannel& channel, const HostMessage& message)
{
    if (kexHost.Handle(message))
        return;
    Reader reader(message.data);
    switch (message.type) {
    case SSH2_MSG_CHANNEL_DATA: {
        EXPECT_EQ(reader.U32(), kHostChannel);
        Bytes data = reader.Str();
        EXPECT_LE(data.size(), channel.ownWindow) << "data beyond the host's window";
        EXPECT_LE(data.size(), kHostMaxPacket);
        channel.ownWindow -= static_cast<uint32_t>(data.size());
        channel.consumed += static_cast<uint32_t>(data.size());
        channel.received.insert(channel.received.end(), data.begin(), data.end());
        if (channel.consumed >= kHostWindow / 2) {
            loop.HostSend(SSH2_MSG_CHANNEL_WINDOW_ADJUST, Payload().U32(0).U32(channel.consumed));
            channel.ownWindow += channel.consumed;
            channel.consumed = 0;
        }
        break;
    }
    case SSH2_MSG_CHANNEL_WINDOW_ADJUST:
        EXPECT_EQ(reader.U32(), kHostChannel);
        channel.clientWindow += reader.U32();
        break;
    case SSH2_MSG_CHANNEL_OPEN:
    case SSH2_MSG_CHANNEL_REQUEST:
        break;
    default:
        ADD_FAILURE() << "unexpected message " << message.type;
    }
}

TEST(SshClientLoopBulk, MegabyteEachWayByteForByteAcrossTwoRekeys)
{
    LoopHost loop;
    loop.client.host.level = 4;
    FakeKex kex;
    FakeKexHost kexHost(loop, kex);
    kexHost.InstallOnClient();
    HangGuard guard(loop.client.get(), std::chrono::seconds(120));
    loop.Confirm();

    const Bytes up = RandomBytes(kTotal, 11);
    const Bytes down = RandomBytes(kTotal, 12);
    size_t typed = 0;
    size_t sentDown = 0;
    std::string screen;
    HostChannel channel;
    bool hostRekeyed = false;
    bool clientRekeyed = false;
    int round = 0;
    for (; round < kMaxRounds; ++round) {
        // The proxy writes keystrokes while the client's stdin has room.
        if (typed < kTotal && buffer_len(&loop.client.Stream(SSH_STREAM_STDIN)) < 0x8000) {
            size_t n = std::min<size_t>(5000, kTotal - typed);
            loop.Type(Bytes(up.begin() + static_cast<long>(typed), up.begin() + static_cast<long>(typed + n)));
            typed += n;
        }
        ASSERT_EQ(loop.Pass(), 1) << "round " << round << ": " << loop.ErrorText();
        screen += loop.TakeStdout();

        for (const HostMessage& message : loop.HostReceive())
            HostHandle(loop, kexHost, channel, message);

        // The host re-keys in the middle of its output, the client in the
        // middle of its input, each with new ciphers and MACs.
        if (!hostRekeyed && sentDown >= kTotal / 3) {
            kex.toHost = {"aes128-ctr", "hmac-sha1", false, 21};
            kex.toClient = {"aes128-ctr", "hmac-sha1", false, 22};
            kexHost.Start();
            hostRekeyed = true;
        }
        if (!clientRekeyed && hostRekeyed && kex.completed == 1 && channel.received.size() >= kTotal * 2 / 3) {
            kex.toHost = {"aes256-cbc", "hmac-md5", true, 31};
            kex.toClient = {"aes192-ctr", "hmac-sha1-96", true, 32};
            loop.client->client_loop.rekey_requested = 1;
            clientRekeyed = true;
        }

        for (int packets = 0; packets < 4 && sentDown < kTotal && channel.clientWindow > 0; ++packets) {
            size_t n = std::min<size_t>({kHostMaxPacket, channel.clientWindow, kTotal - sentDown});
            Bytes chunk(down.begin() + static_cast<long>(sentDown), down.begin() + static_cast<long>(sentDown + n));
            loop.HostSend(SSH2_MSG_CHANNEL_DATA, Payload().U32(0).Str(chunk));
            channel.clientWindow -= static_cast<uint32_t>(n);
            sentDown += n;
        }
        if (channel.received.size() == kTotal && screen.size() == kTotal && kex.completed == 2 &&
            !kexHost.Running())
            break;
    }
    ASSERT_LT(round, kMaxRounds);
    EXPECT_EQ(kexHost.NewKeysReceived(), 2);
    EXPECT_TRUE(channel.received == up) << "client to host differs";
    EXPECT_TRUE(screen == ssh_test::TextOf(down)) << "host to client differs";

    loop.HostSend(SSH2_MSG_CHANNEL_REQUEST, Payload().U32(0).Str("exit-status").Byte(0).U32(0));
    loop.HostSend(SSH2_MSG_CHANNEL_EOF, Payload().U32(0));
    loop.HostSend(SSH2_MSG_CHANNEL_CLOSE, Payload().U32(0));
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_EQ(loop.client->client_loop.exit_status, 0);
    std::vector<HostMessage> last = loop.HostReceive();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().type, SSH2_MSG_CHANNEL_CLOSE);
    guard.Finish();
    EXPECT_FALSE(guard.Fired()) << "a pass waited for bytes";
}

}  // namespace
