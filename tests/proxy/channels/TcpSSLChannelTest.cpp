#include "proxy/channels/TcpSSLChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TlsTestSupport.h"
#include "runtime/TcpSocket.h"

namespace {

using tls_test::CryptoScope;
using tls_test::FileForm;
using tls_test::PeerThread;
using tls_test::TestIdentity;
using tls_test::TlsClient;

constexpr int kReadBufferSize = 4000;
// The address that the channel's trace lines begin with.
constexpr char kPeerText[] = "127.0.0.1:4242";
// Completions and drains that one collection may take.
constexpr int kMaxSteps = 400;

std::string Pattern(size_t length, unsigned seed)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return data;
}

int Unread(int fd)
{
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// The channel's socket and the test's end of it (a socket pair), with the
// set-up of a server context from a fresh certificate.
class TlsChannelTest : public ::testing::Test {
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
        tls_test::SetSocketTimeouts(m_peer, 10);
        m_channel.reset(CTcpSSLChannel::Create(nullptr, new CTcpSocket(fds[0])));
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
        CTcpSSLChannel::SetHandshakeTimeLimitForTesting(0);
    }

    // One read as the completion port delivers it: what the socket holds
    // (nothing: end of file) placed in the buffer, then processBytes.
    int Complete(std::vector<char>& buffer, bool& endOfFile)
    {
        int fd = m_channel->GetSocket();
        if (!tls_test::WaitReadable(fd, 10000)) {
            ADD_FAILURE() << "the socket stayed silent";
            endOfFile = true;
            return 0;
        }
        ssize_t received = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        return m_channel->processBytes(buffer.data(), received > 0 ? static_cast<int>(received) : 0,
                                       static_cast<int>(buffer.size()), endOfFile);
    }

    // Plaintext as a session reads it: a completion, then processBytes with
    // no new bytes while the channel holds input, until `count` bytes came
    // or the link ended.
    std::string Collect(size_t count, bool* endOfFile = nullptr, int* drains = nullptr)
    {
        std::vector<char> buffer(kReadBufferSize);
        std::string data;
        bool ended = false;
        for (int step = 0; step < kMaxSteps && data.size() < count && !ended; ++step) {
            bool drain = m_channel->HasPendingInput() == 1;
            int got = drain ? m_channel->processPending(buffer.data(), kReadBufferSize, ended)
                            : Complete(buffer, ended);
            if (drain && drains)
                ++*drains;
            if (got > 0)
                data.append(buffer.data(), static_cast<size_t>(got));
        }
        if (endOfFile)
            *endOfFile = ended;
        return data;
    }

    bool Logged(const std::string& prefix) { return !m_scope.Log().LinesStartingWith(prefix).empty(); }

    CryptoScope m_scope;
    TestIdentity m_identity;
    std::unique_ptr<CTcpSSLChannel> m_channel;
    int m_peer = -1;
};

class TlsChannelVersionTest : public TlsChannelTest, public testing::WithParamInterface<int> {};

TEST_P(TlsChannelVersionTest, HandshakeThenPlaintextBothWays)
{
    const int version = GetParam();
    SCOPED_TRACE(version);
    TlsClient client(m_peer, version);
    std::atomic<bool> connected{false};
    std::string reply;
    PeerThread peer([&] {
        connected = client.Connect() && client.Write("hello");
        reply = client.Read(5);
    });
    EXPECT_EQ(Collect(5), "hello");
    EXPECT_EQ(m_channel->write("world", 5), 5);
    peer.Join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(reply, "world");
    EXPECT_EQ(SSL_version(client.Get()), version);
    EXPECT_TRUE(m_scope.Log().TextsAt(LOG_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsChannelVersionTest, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

// A record holds up to 16384 bytes, four times the read buffer: what does
// not fit stays in the channel, which says so, and the drain takes it all.
TEST_F(TlsChannelTest, RecordLargerThanTheReadBufferIsDrainedWithoutLoss)
{
    TlsClient client(m_peer);
    const std::string record = Pattern(16384, 1);
    const std::string burst = Pattern(60000, 2);
    std::string ack;
    std::atomic<bool> sent{false};
    PeerThread peer([&] {
        if (!client.Connect() || !client.Write(record))
            return;
        ack = client.Read(1);
        sent = client.Write(burst);
        ack += client.Read(1);
    });

    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = false;
    int first = 0;
    for (int step = 0; step < 20 && first == 0 && !endOfFile; ++step)
        first = Complete(buffer, endOfFile);
    ASSERT_EQ(first, kReadBufferSize);
    std::string received(buffer.data(), kReadBufferSize);
    // The client waits for the acknowledgement: no socket read would bring the rest.
    EXPECT_FALSE(tls_test::WaitReadable(m_channel->GetSocket(), 0));
    EXPECT_EQ(m_channel->HasPendingInput(), 1);
    EXPECT_EQ(m_channel->WaitReadable(0), 1);
    received += Collect(record.size() - received.size());
    EXPECT_EQ(received, record);
    EXPECT_EQ(m_channel->HasPendingInput(), 0);

    ASSERT_EQ(m_channel->write("k", 1), 1);
    int drains = 0;
    EXPECT_EQ(Collect(burst.size(), nullptr, &drains), burst);
    EXPECT_GT(drains, 0);
    ASSERT_EQ(m_channel->write("k", 1), 1);
    peer.Join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(ack, "kk");
    EXPECT_TRUE(m_scope.Log().TextsAt(LOG_ERROR).empty());
}

// Three small records arrive together: what the buffer does not take waits
// either in OpenSSL (the rest of a record) or in the input BIO (whole
// records), and the channel reports both until all is read.
TEST_F(TlsChannelTest, PendingInputCoversPartRecordsAndWholeRecords)
{
    TlsClient client(m_peer);
    {
        PeerThread peer([&] { client.Connect() && client.Write("x"); });
        ASSERT_EQ(Collect(1), "x");
    }
    ASSERT_TRUE(client.Write("AAAAAAAA") && client.Write("BBBBBBBB") && client.Write("CCCCCCCC"));
    char buffer[100];
    bool endOfFile = false;
    ASSERT_EQ(m_channel->read(buffer, 10, endOfFile), 10);
    EXPECT_EQ(std::string(buffer, 10), "AAAAAAAABB");
    EXPECT_EQ(m_channel->HasPendingInput(), 1);
    ASSERT_EQ(m_channel->processPending(buffer, 6, endOfFile), 6);
    EXPECT_EQ(std::string(buffer, 6), "BBBBBB");
    EXPECT_EQ(m_channel->HasPendingInput(), 1);
    ASSERT_EQ(m_channel->processPending(buffer, sizeof buffer, endOfFile), 8);
    EXPECT_EQ(std::string(buffer, 8), "CCCCCCCC");
    EXPECT_EQ(m_channel->HasPendingInput(), 0);
    EXPECT_FALSE(endOfFile);
}

TEST_F(TlsChannelTest, LargeWriteReachesThePeerWhole)
{
    TlsClient client(m_peer);
    const std::string data = Pattern(300000, 3);
    std::string received;
    PeerThread peer([&] {
        if (client.Connect() && client.Write("go"))
            received = client.Read(data.size());
    });
    ASSERT_EQ(Collect(2), "go");
    EXPECT_EQ(m_channel->write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    peer.Join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST_F(TlsChannelTest, PlainTextPeerEndsTheLinkWithoutPlaintext)
{
    const std::string request = "*HSP000069" + std::string(32, '0') + "hspver=4\nhost=127.0.0.1:23\n";
    ASSERT_EQ(send(m_peer, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = false;
    EXPECT_EQ(Complete(buffer, endOfFile), 0);
    EXPECT_TRUE(endOfFile);
    EXPECT_TRUE(m_scope.Log().Contains(std::string(kPeerText) + ": SSL Check: 1"));
    // Whatever the channel answered is a TLS alert, never the request's bytes.
    char reply[256];
    ssize_t got = recv(m_peer, reply, sizeof reply, MSG_DONTWAIT);
    if (got > 0) {
        EXPECT_EQ(reply[0], 0x15);
    }
    EXPECT_EQ(m_channel->write("x", 1), -1);
}

// The handshake stops after its first message: the channel answers it
// without waiting and then simply has no plaintext (the session's time
// limit ends such a connection), and closing it sends nothing more (no
// close_notify in the middle of a handshake).
TEST_F(TlsChannelTest, NoCloseNotifyAfterAHandshakeStoppedAtTheClientHello)
{
    TlsClient client(m_peer);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(client.Get(), in, out);
    ASSERT_EQ(SSL_connect(client.Get()), -1);
    char* hello = nullptr;
    long length = BIO_get_mem_data(out, &hello);
    ASSERT_GT(length, 0);
    ASSERT_EQ(send(m_peer, hello, static_cast<size_t>(length), 0), length);

    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = false;
    EXPECT_EQ(Complete(buffer, endOfFile), 0);
    EXPECT_FALSE(endOfFile);
    EXPECT_EQ(m_channel->PendingOutput(), 0);
    int answered = Unread(m_peer);
    EXPECT_GT(answered, 0);
    m_channel.reset();
    EXPECT_EQ(Unread(m_peer), answered);
}

// A finished handshake ends with close_notify.
TEST_F(TlsChannelTest, CloseNotifyAfterAFinishedHandshake)
{
    m_scope.Log().Clear();
    TlsClient client(m_peer);
    PeerThread peer([&] { client.Connect() && client.Write("x"); });
    EXPECT_EQ(Collect(1), "x");
    peer.Join();
    m_channel.reset();
    EXPECT_EQ(client.ReadEndError(), SSL_ERROR_ZERO_RETURN);
    EXPECT_TRUE(m_scope.Log().TextsAt(LOG_ERROR).empty());
}

// A record that does not decipher is fatal: the read reports it, every later
// write fails, and the channel's end sends no close_notify after the alert.
TEST_F(TlsChannelTest, BadRecordFailsEveryLaterReadAndWrite)
{
    TlsClient client(m_peer);
    PeerThread peer([&] { client.Connect() && client.Write("ok"); });
    ASSERT_EQ(Collect(2), "ok");
    peer.Join();
    std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
    ASSERT_EQ(send(m_peer, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = false;
    EXPECT_EQ(Complete(buffer, endOfFile), 0);
    EXPECT_TRUE(endOfFile);
    std::string prefix = kPeerText;
    EXPECT_TRUE(m_scope.Log().Contains(prefix + ": Reported SSL error"));
    EXPECT_EQ(m_channel->write("late", 4), -1);
    EXPECT_TRUE(m_scope.Log().Contains(prefix + ": Reported SSL error: 0"));
    EXPECT_EQ(m_channel->HasPendingInput(), 0);
    int answered = Unread(m_peer);
    m_channel.reset();
    EXPECT_EQ(Unread(m_peer), answered);
}

struct PeerCloseCase {
    const char* name;
    bool closeNotify;
};

void PrintTo(const PeerCloseCase& c, std::ostream* out)
{
    *out << c.name;
}

class TlsChannelPeerCloseTest : public TlsChannelTest, public testing::WithParamInterface<PeerCloseCase> {};

TEST_P(TlsChannelPeerCloseTest, PeerThatClosesEndsTheReadInsteadOfWaiting)
{
    const PeerCloseCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TlsClient client(m_peer);
    PeerThread peer([&] {
        if (client.Connect() && client.Write("bye") && c.closeNotify)
            SSL_shutdown(client.Get());
    });
    EXPECT_EQ(Collect(3), "bye");
    peer.Join();
    ASSERT_EQ(shutdown(m_peer, SHUT_WR), 0);
    bool endOfFile = false;
    EXPECT_EQ(Collect(1, &endOfFile), "");
    EXPECT_TRUE(endOfFile);
    // Every later read ends at once as well.
    std::vector<char> buffer(kReadBufferSize);
    EXPECT_EQ(m_channel->read(buffer.data(), kReadBufferSize, endOfFile) <= 0, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsChannelPeerCloseTest, testing::Values(
    PeerCloseCase{"close_notify then close", true}, PeerCloseCase{"close without close_notify", false}));

// A record that arrives a byte at a time ends the read after its time, so
// the worker is free again while the sender goes on; the record's plaintext
// comes whole with a later read.
TEST_F(TlsChannelTest, SlowRecordHoldsTheReadOnlyForItsTime)
{
    TlsClient client(m_peer);
    {
        PeerThread peer([&] { client.Connect() && client.Write("a"); });
        ASSERT_EQ(Collect(1), "a");
    }
    // The client's next record goes into memory, to be sent by hand.
    BIO* records = BIO_new(BIO_s_mem());
    SSL_set0_wbio(client.Get(), records);
    const std::string text = Pattern(40, 5);
    ASSERT_TRUE(client.Write(text));
    char* bytes = nullptr;
    long length = BIO_get_mem_data(records, &bytes);
    ASSERT_GT(length, 60);
    const std::string record(bytes, static_cast<size_t>(length));
    std::atomic<bool> finished{false};
    PeerThread trickle([&] {
        for (char byte : record) {
            if (send(m_peer, &byte, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        finished = true;
    });
    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = false;
    EXPECT_EQ(Complete(buffer, endOfFile), 0);
    EXPECT_FALSE(endOfFile);
    EXPECT_FALSE(finished) << "the read waited for the whole record";
    trickle.Join();
    EXPECT_EQ(Collect(text.size()), text);
    EXPECT_TRUE(m_scope.Log().TextsAt(LOG_ERROR).empty());
}

// Before the handshake finishes the channel takes only what each completion
// brings, and a record that cannot be a handshake ends the link as soon as
// it is whole, however much more the peer sends.
TEST_F(TlsChannelTest, InputBeforeTheHandshakeIsBounded)
{
    std::string flood = std::string("\x16\x03\x01\x40\x00", 5) + std::string(16384, '\0') + std::string(120000, 'z');
    size_t offered = 0;
    for (int i = 0; i < 64 && offered < flood.size(); ++i) {
        ssize_t sent = send(m_peer, flood.data() + offered, flood.size() - offered, MSG_DONTWAIT);
        if (sent <= 0)
            break;
        offered += static_cast<size_t>(sent);
    }
    ASSERT_GT(offered, 3u * CTcpSSLChannel::kMaxBufferedInput);
    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = false;
    for (int step = 0; step < 20 && !endOfFile; ++step)
        EXPECT_EQ(Complete(buffer, endOfFile), 0);
    EXPECT_TRUE(endOfFile);
    int left = Unread(m_channel->GetSocket());
    EXPECT_GE(left, static_cast<int>(offered) - 2 * CTcpSSLChannel::kMaxBufferedInput - kReadBufferSize);
}

// The TLS channel's writes that do not wait, over a socket that takes little
// before its peer reads.
class TlsChannelOutputTest : public TlsChannelTest {
protected:
    void SetUp() override
    {
        TlsChannelTest::SetUp();
        int smallest = 1;
        ASSERT_EQ(setsockopt(m_channel->GetSocket(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    }

    // The handshake with the client, which then reads nothing until told.
    void Handshake(TlsClient& client)
    {
        std::atomic<bool> connected{false};
        {
            PeerThread peer([&] { connected = client.Connect() && client.Write("go"); });
            ASSERT_EQ(Collect(2), "go");
        }
        ASSERT_TRUE(connected);
    }

    // Flushes until the channel holds nothing, while someone else reads;
    // false when it failed or did not drain within the bounds.
    bool FlushUntilDrained()
    {
        for (int round = 0; round < 20000; ++round) {
            int held = m_channel->flushOutput();
            if (held <= 0)
                return held == 0;
            pollfd entry{m_channel->GetSocket(), POLLOUT, 0};
            poll(&entry, 1, 100);
        }
        return false;
    }

    // Runs a step that must not wait for the peer; when it has not returned
    // after a minute the peer's end is shut, which ends any wait, and the
    // answer is false. (Only a failing test ever waits for the watchdog.)
    bool EndsWithoutThePeer(const std::function<void()>& step)
    {
        std::promise<void> ended;
        std::future<void> done = ended.get_future();
        std::thread runner([&] {
            step();
            ended.set_value();
        });
        bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!returned)
            shutdown(m_peer, SHUT_RDWR);
        runner.join();
        return returned;
    }

    // Reads what the peer's end holds now.
    std::string PeerReadsAvailable()
    {
        std::string bytes;
        char buffer[65536];
        for (int i = 0; i < 10000; ++i) {
            ssize_t got = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return bytes;
    }
};

// A megabyte written while the client reads nothing is taken whole and held
// as ciphertext; later writes wait behind it, and once the client reads it
// gets every byte in order.
TEST_F(TlsChannelOutputTest, ALargeWriteToAPeerThatDoesNotReadIsHeldAndArrivesWhole)
{
    TlsClient client(m_peer);
    Handshake(client);
    const std::string data = Pattern(1 << 20, 4);
    const std::string later = "later";
    const std::string tail = Pattern(3000, 5);
    int taken = -1;
    int refused = -1;
    int queued = -1;
    int held = 0;
    ASSERT_TRUE(EndsWithoutThePeer([&] {
        taken = m_channel->writeAvailable(data.data(), static_cast<int>(data.size()));
        held = m_channel->PendingOutput();
        refused = m_channel->writeAvailable(later.data(), static_cast<int>(later.size()));
        queued = m_channel->queueWrite(tail.data(), static_cast<int>(tail.size()));
    })) << "a write waited for the peer";
    ASSERT_EQ(taken, static_cast<int>(data.size()));
    EXPECT_GT(held, 0) << "the socket took a megabyte at once";
    EXPECT_EQ(refused, 0) << "earlier bytes are still held";
    ASSERT_EQ(queued, 0);
    EXPECT_GT(m_channel->PendingOutput(), held);

    std::string received;
    const size_t total = data.size() + tail.size() + later.size();
    {
        PeerThread reader([&] { received = client.Read(total); });
        ASSERT_TRUE(FlushUntilDrained());
        EXPECT_EQ(m_channel->writeAvailable(later.data(), static_cast<int>(later.size())),
                  static_cast<int>(later.size()));
        EXPECT_TRUE(FlushUntilDrained());
    }
    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == data + tail + later) << "bytes lost, doubled or out of order";
    EXPECT_TRUE(m_scope.Log().TextsAt(LOG_ERROR).empty());
}

// The session's own write counts as delivered only once its last record
// has left for the socket (a record in part sent is no plaintext the client
// can read); queued bytes (a reply) never count.
TEST_F(TlsChannelOutputTest, ASessionsWriteIsDeliveredWithItsLastRecord)
{
    TlsClient client(m_peer);
    Handshake(client);
    m_channel->TrackDelivery();
    const std::string data = Pattern(64 * 1024, 6);
    const std::string reply = Pattern(500, 7);
    int taken = -1;
    ASSERT_TRUE(EndsWithoutThePeer([&] {
        taken = m_channel->WriteData(data.data(), static_cast<int>(data.size()));
    })) << "a write waited for the peer";
    ASSERT_EQ(taken, static_cast<int>(data.size()));
    ASSERT_GT(m_channel->PendingOutput(), 0) << "the socket took every record at once";
    EXPECT_EQ(m_channel->TakeDelivered(), 0);
    EXPECT_EQ(m_channel->UndeliveredData(), static_cast<int>(data.size()));
    ASSERT_EQ(m_channel->queueWrite(reply.data(), static_cast<int>(reply.size())), 0);

    std::string received;
    {
        PeerThread reader([&] { received = client.Read(data.size() + reply.size()); });
        ASSERT_TRUE(FlushUntilDrained());
    }
    EXPECT_TRUE(received == data + reply);
    EXPECT_EQ(m_channel->TakeDelivered(), static_cast<int>(data.size()));
    EXPECT_EQ(m_channel->UndeliveredData(), 0);
}

// Ending a channel whose peer reads nothing sends the close_notify only if
// the socket takes it now: the destructor returns at once. (The watchdog
// only keeps a failing test from hanging.)
TEST_F(TlsChannelOutputTest, TheDestructorNeverWaitsForAPeerThatDoesNotRead)
{
    TlsClient client(m_peer);
    Handshake(client);
    const std::string data = Pattern(1 << 20, 6);
    ASSERT_EQ(m_channel->writeAvailable(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    ASSERT_GT(m_channel->PendingOutput(), 0);

    EXPECT_TRUE(EndsWithoutThePeer([&] { m_channel.reset(); })) << "the destructor waited for the peer";

    // What went out before the end is a clean prefix of the stream. (The
    // client answers the cut-off stream with an alert into the closed socket.)
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    std::string received = client.Read(data.size());
    signal(SIGPIPE, previous);
    EXPECT_LT(received.size(), data.size());
    EXPECT_TRUE(received == data.substr(0, received.size()));
}

// The client's first flight arrives while the channel's socket is full: the
// step returns at once with no plaintext and no end, holding the server's
// answer, which reaches the client whole once room frees up, and the
// handshake then completes.
TEST_F(TlsChannelOutputTest, AHandshakeStepNeverWaitsForRoomToAnswer)
{
    TlsClient client(m_peer);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(client.Get(), in, out);
    auto takeOutput = [out] {
        std::string bytes;
        char buffer[4096];
        for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    };
    ASSERT_EQ(SSL_connect(client.Get()), -1);
    const std::string hello = takeOutput();
    ASSERT_FALSE(hello.empty());

    // Bytes that fill the channel's socket ahead of its answer.
    const std::string filler(4096, '#');
    size_t filled = 0;
    for (int i = 0; i < 1000; ++i) {
        ssize_t sent = send(m_channel->GetSocket(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        filled += static_cast<size_t>(sent);
    }
    ASSERT_GT(filled, 0u);
    ASSERT_EQ(send(m_peer, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));

    std::vector<char> buffer(kReadBufferSize);
    bool endOfFile = true;
    int plaintext = -1;
    ASSERT_TRUE(EndsWithoutThePeer([&] { plaintext = Complete(buffer, endOfFile); })) << "the step waited for room";
    EXPECT_EQ(plaintext, 0);
    EXPECT_FALSE(endOfFile);
    EXPECT_GT(m_channel->PendingOutput(), 0) << "the answer went out although the socket was full";

    std::string arrived;
    for (int round = 0; round < 1000 && (arrived.size() <= filled || m_channel->PendingOutput() > 0); ++round) {
        arrived += PeerReadsAvailable();
        ASSERT_GE(m_channel->flushOutput(), 0);
        tls_test::WaitReadable(m_peer, 10);
    }
    arrived += PeerReadsAvailable();
    ASSERT_GT(arrived.size(), filled);
    EXPECT_EQ(arrived.substr(0, filled), std::string(filled, '#'));
    const std::string answer = arrived.substr(filled);
    ASSERT_EQ(BIO_write(in, answer.data(), static_cast<int>(answer.size())), static_cast<int>(answer.size()));
    ASSERT_EQ(SSL_connect(client.Get()), 1) << "the answer reached the client incomplete";

    const std::string finished = takeOutput();
    ASSERT_EQ(send(m_peer, finished.data(), finished.size(), 0), static_cast<ssize_t>(finished.size()));
    ASSERT_EQ(SSL_write(client.Get(), "hi", 2), 2);
    const std::string record = takeOutput();
    ASSERT_EQ(send(m_peer, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    EXPECT_EQ(Collect(2), "hi");
    EXPECT_TRUE(m_scope.Log().TextsAt(LOG_ERROR).empty());
}

}  // namespace
