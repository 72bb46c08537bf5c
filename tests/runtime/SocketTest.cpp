/*
 * Checks CSocket, CTcpSocket, the Winsock-style error texts and the I/O port link against real TCP
 * connections on the loopback interface. The SocketTest fixture opens a listener on a port the
 * kernel picks, and its Connect helper gives a client and the accepted end, so one thread can
 * drive both sides. Small kernel buffers, resets and full backlogs are provoked on purpose to
 * reach partial sends, failures and time limits. Errors are read through LastSocketError, so some
 * tests clear errno before the call they judge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/IoPort.h"
#include "platform/SocketErrors.h"
#include "runtime/Socket.h"
#include "runtime/TcpSocket.h"
#include "runtime/WsaErrorText.h"

namespace {

CInetAddress Loopback(int port)
{
    CInetAddress address;
    EXPECT_EQ(address.Parse(("127.0.0.1:" + std::to_string(port)).c_str(), 1), 1);
    return address;
}

bool IsNonBlocking(int fd)
{
    // A failing fcntl returns -1, which has every bit set, so a closed descriptor would count as
    // non-blocking here. Ask only about open ones.
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// A listener on a free loopback port and helpers to reach it.
class SocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_listener.CreateListener(Loopback(0), 16), 0);
        CInetAddress bound;
        // The listener was bound to port 0, so the real port is known only after asking the socket
        // for it. Clients must connect to this address, not to the one passed in.
        ASSERT_EQ(m_listener.GetLocalAddress(&bound), 0);
        m_address = bound;
    }

    // A connected client and the accepted end.
    void Connect(CTcpSocket* client, std::unique_ptr<CTcpSocket>* accepted)
    {
        // The ASSERT macros need a function returning void, which is why both ends are handed over
        // through pointers.
        ASSERT_EQ(client->Create(SOCK_STREAM), 0);
        // The kernel completes the handshake for a listening socket before anyone accepts it, so
        // connecting first and accepting afterwards works on a single thread.
        ASSERT_EQ(client->Connect(m_address), 0);
        ASSERT_EQ(m_listener.SelectRead(5, 0), 1);
        *accepted = m_listener.Accept();
        ASSERT_TRUE(*accepted);
    }

    CSocket m_listener;
    CInetAddress m_address;
};

// A port number with nobody listening on it.
int ClosedPort()
{
    CSocket probe;
    EXPECT_EQ(probe.Create(SOCK_STREAM), 0);
    // The probe is bound but never listens, so the kernel has chosen a port that no listener
    // holds.
    EXPECT_EQ(probe.Bind(Loopback(0)), 0);
    CInetAddress bound;
    EXPECT_EQ(probe.GetLocalAddress(&bound), 0);
    return bound.GetPort();
}

// Receives until count bytes came, the peer closed or failed, or 20 seconds
// passed; what came.
std::vector<char> ReceiveUpTo(CTcpSocket& socket, size_t count)
{
    // The result can be longer than count, because the last receive takes whatever fits in the
    // buffer. Callers compare the size exactly, so surplus bytes show up as a failure.
    std::vector<char> received;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
        // A wait that ends without data is not the end of the stream; the loop tries again until
        // the deadline, which it can overrun by about one wait of a second.
        if (socket.WaitReadable(1000) != 1)
            continue;
        int n = socket.Recv(buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.insert(received.end(), buffer, buffer + n);
    }
    return received;
}

}  // namespace

TEST(WsaErrorTextTest, KnownCodesHaveTheirTextOthersNone)
{
    struct Case {
        int code;
        const char* text;
    };
    // The texts must match to the letter, spelling included. Codes that fall in gaps between known
    // numbers or outside the range give an empty string, not a null pointer.
    const Case cases[] = {
        {10004, "Interrupted Function Call -- A blocking operation was cancelled"},
        {10009, "Bad file descriptor"},
        {10035, "Resource Temporarily Unavailable -- The specified socket operation cannot be completed "
                "immediately, but the operation should be retried later"},
        {10061, "Connection Refused -- The target machine actively refused the attempt to connect to it"},
        {11002, "Non-Authoritative Host Not Found -- A temporary error while resolving a hostname occured, and "
                "should be retried later"},
        {11004, "Valid Name, No Data Record of Requested Type -- The requested name is valid and was found, but "
                "does not have the associated data requested"},
        {0, ""},
        {-1, ""},
        {10005, ""},
        {10059, ""},
        {10100, ""},
        {11005, ""},
        {997, ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(WsaErrorText(c.code), c.text) << c.code;
}

TEST(WsaErrorTextTest, EveryMappedSocketErrorHasAText)
{
    // Each errno value is first mapped to a Winsock number and then looked up, so a mapping to a
    // number that the text table lacks fails here.
    for (int error : {EINTR, EBADF, EACCES, EFAULT, EINVAL, EMFILE, EAGAIN, EINPROGRESS, EALREADY, ENOTSOCK,
                      ESHUTDOWN, EADDRINUSE, ECONNRESET, ECONNABORTED, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN,
                      EHOSTUNREACH, EPIPE, ENOMEM})
        EXPECT_STRNE(WsaErrorText(SocketErrorFromErrno(error)), "") << "errno " << error;
}

TEST(SocketLifetimeTest, UnopenedSocketRefusesEveryOperation)
{
    CSocket socket;
    EXPECT_FALSE(socket.IsOpened());
    EXPECT_EQ(socket.GetHandle(), -1);
    char buffer[4] = {};
    sockaddr_in raw = {};
    // A well-formed address, so that the missing handle is the only reason left for a call to
    // fail.
    CInetAddress address = Loopback(1);
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // The lambdas capture by reference and run later in the loop, all on the same unopened socket
    // and buffers.
    const Case cases[] = {
        {"Bind", [&] { return socket.Bind(address); }},
        {"BindSockAddr", [&] { return socket.BindSockAddr(raw); }},
        {"Listen", [&] { return socket.Listen(5); }},
        {"AcceptHandle", [&] { return socket.AcceptHandle(&raw); }},
        {"GetPeerAddress", [&] { return socket.GetPeerAddress(&address); }},
        {"GetLocalAddress", [&] { return socket.GetLocalAddress(&address); }},
        {"RecvFlags", [&] { return socket.RecvFlags(buffer, sizeof buffer, 0); }},
        {"SendFlags", [&] { return socket.SendFlags(buffer, sizeof buffer, 0); }},
        {"SetNoDelay", [&] { return socket.SetNoDelay(); }},
        {"SetSendBufferSize", [&] { return socket.SetSendBufferSize(8192); }},
        {"SetRecvBufferSize", [&] { return socket.SetRecvBufferSize(8192); }},
        {"SetReuseAddress", [&] { return socket.SetReuseAddress(); }},
        {"SendRoom", [&] { return socket.SendRoom(); }},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by the previous case cannot satisfy the check of this one.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(LastSocketError(), kWsaNotSocket) << c.name;
    }
    EXPECT_EQ(socket.Accept(), nullptr);
    // Closing a socket that holds nothing counts as success, unlike the operations above.
    EXPECT_EQ(socket.Close(), 0);
}

TEST(SocketLifetimeTest, ConnectOnUnopenedSocketSaysSo)
{
    CSocket socket;
    testing::internal::CaptureStdout();
    int result = socket.Connect(Loopback(1));
    // Fetching the text also ends the capture. It must happen before other checks, or their own
    // failure output would be swallowed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tobrek: Socket not opened\n");
    EXPECT_EQ(result, -1);
}

TEST(SocketLifetimeTest, CreateOnOpenedSocketFailsAndKeepsHandle)
{
    CSocket socket;
    ASSERT_EQ(socket.Create(SOCK_STREAM), 0);
    const int handle = socket.GetHandle();
    ASSERT_GE(handle, 0);
    // The close-on-exec flag keeps the descriptor from leaking into programs that this process
    // starts.
    EXPECT_EQ(fcntl(handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // A second Create must refuse rather than overwrite the handle, since the first descriptor
    // would then be lost while still open.
    EXPECT_EQ(socket.Create(SOCK_STREAM), -1);
    EXPECT_EQ(socket.GetHandle(), handle);
    EXPECT_TRUE(socket.IsOpened());
    // Asking for the descriptor flags fails with -1 once a descriptor is closed, so this tests the
    // kernel's view and not just the member.
    EXPECT_GE(fcntl(handle, F_GETFD), 0) << "the handle stays open";
    EXPECT_EQ(socket.Close(), 0);
    EXPECT_EQ(socket.GetHandle(), -1);
    EXPECT_EQ(socket.Close(), 0);
}

// A wait on no socket fails; the millisecond waits take that as ready, the
// listeners' wait as nothing.
TEST(SocketLifetimeTest, FailedWaitIsReadyForMillisecondWaitsOnly)
{
    CTcpSocket socket;
    // With no handle there is nothing to wait for, so the answer 1 does not promise data. A caller
    // that goes on to receive or send meets the error there.
    EXPECT_EQ(socket.SelectReadMs(20), 1);
    EXPECT_EQ(socket.SelectWriteMs(20), 1);
    EXPECT_EQ(socket.WaitReadable(20), 1);
    EXPECT_EQ(socket.WaitWritable(20), 1);
    EXPECT_EQ(socket.SelectRead(0, 20000), 0);
}

TEST_F(SocketTest, ListenerOnAddressInUseFailsWithTheBindError)
{
    CSocket second;
    errno = 0;
    // The fixture's listener already holds this address, so creation succeeds and the bind is the
    // step that fails. The caller is left with an open socket.
    EXPECT_EQ(second.CreateListener(m_address, 16), -1);
    EXPECT_EQ(LastSocketError(), kWsaAddressInUse);
    EXPECT_TRUE(second.IsOpened()) << "the socket was created before the bind failed";
}

// The listener set-up fails as a whole when its first step fails, even where
// the later steps would succeed on the socket already held.
TEST(SocketListenerTest, ListenerOnOpenedSocketFails)
{
    CSocket socket;
    ASSERT_EQ(socket.Create(SOCK_STREAM), 0);
    const int handle = socket.GetHandle();
    // Port 0 could be bound without trouble, so only the refused Create can make this fail.
    EXPECT_EQ(socket.CreateListener(Loopback(0), 16), -1);
    EXPECT_EQ(socket.GetHandle(), handle);
}

TEST_F(SocketTest, AcceptedConnectionKnowsBothAddresses)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    EXPECT_FALSE(IsNonBlocking(client.GetHandle())) << "the connect leaves the socket blocking";
    // An accepted descriptor does not inherit this flag from the listener on Linux; it has to be
    // set for each connection.
    EXPECT_EQ(fcntl(accepted->GetHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    CInetAddress clientLocal, acceptedPeer, acceptedLocal, clientPeer;
    ASSERT_EQ(client.GetLocalAddress(&clientLocal), 0);
    ASSERT_EQ(accepted->GetPeerAddress(&acceptedPeer), 0);
    ASSERT_EQ(accepted->GetLocalAddress(&acceptedLocal), 0);
    ASSERT_EQ(client.GetPeerAddress(&clientPeer), 0);
    // The two ends describe the same connection crosswise: what is local for the client is the
    // peer for the accepted socket. The texts include the port, so a swapped or stale address is
    // noticed.
    EXPECT_STREQ(acceptedPeer.GetText(), clientLocal.GetText());
    EXPECT_STREQ(clientPeer.GetText(), m_address.GetText());
    // Accepted connections share the listener's own address and port.
    EXPECT_STREQ(acceptedLocal.GetText(), m_address.GetText());
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(std::string(m_address.GetText()).rfind("127.0.0.1:", 0), 0u);

    EXPECT_EQ(accepted->SetNoDelay(), 0);
    EXPECT_EQ(accepted->SetSendBufferSize(8192), 0);
    EXPECT_EQ(accepted->SetRecvBufferSize(8192), 0);
    EXPECT_EQ(accepted->GetSocket(), accepted.get());
}

TEST_F(SocketTest, AcceptHandleReportsThePeer)
{
    CTcpSocket client;
    ASSERT_EQ(client.Create(SOCK_STREAM), 0);
    ASSERT_EQ(client.Connect(m_address), 0);
    sockaddr_in peer = {};
    // No wait is needed first, because the connect has returned and the connection is already
    // queued. The call gives a bare descriptor, which is then wrapped in a CTcpSocket.
    int handle = m_listener.AcceptHandle(&peer);
    ASSERT_GE(handle, 0);
    CTcpSocket accepted(handle);
    CInetAddress clientLocal, reported;
    ASSERT_EQ(client.GetLocalAddress(&clientLocal), 0);
    reported.SetFromSockAddr(peer);
    EXPECT_STREQ(reported.GetText(), clientLocal.GetText());
}

TEST_F(SocketTest, ListenerWaitSeesAPendingConnection)
{
    // With no client yet the wait must run out, which shows that the later 1 comes from the
    // connection.
    EXPECT_EQ(m_listener.SelectRead(0, 20000), 0);
    CTcpSocket client;
    ASSERT_EQ(client.Create(SOCK_STREAM), 0);
    ASSERT_EQ(client.Connect(m_address), 0);
    EXPECT_EQ(m_listener.SelectRead(5, 0), 1);
}

TEST_F(SocketTest, WaitsFollowTheData)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    EXPECT_EQ(accepted->WaitReadable(20), 0);
    EXPECT_EQ(accepted->SelectRead(0, 20000), 0);
    EXPECT_EQ(client.WaitWritable(1000), 1);
    ASSERT_EQ(client.Send("ping", 4), 4);
    // Waiting consumes nothing, so the second wait still sees the same four bytes and the receive
    // gets them all.
    EXPECT_EQ(accepted->WaitReadable(5000), 1);
    EXPECT_EQ(accepted->SelectRead(5, 0), 1);
    char buffer[8];
    EXPECT_EQ(accepted->Recv(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST_F(SocketTest, ReceiveGivesDataThenZeroWhenThePeerCloses)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    ASSERT_EQ(client.Send("abc", 3), 3);
    ASSERT_EQ(client.Close(), 0);
    char buffer[16];
    std::string received;
    int n = 0;
    // TCP keeps no message borders, so the three bytes may come in pieces. The loop collects them
    // until the end of the stream gives 0, with a limit on the rounds.
    for (int i = 0; i < 10 && (n = accepted->Recv(buffer, sizeof buffer)) > 0; ++i)
        received.append(buffer, n);
    EXPECT_EQ(received, "abc");
    EXPECT_EQ(n, 0);
    // The end of the stream is lasting: asking again gives 0 again.
    EXPECT_EQ(accepted->Recv(buffer, sizeof buffer), 0);
}

TEST_F(SocketTest, SendToResetPeerFailsWithoutSignal)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    // Linger switched on with a time of zero makes the close send a reset instead of an orderly
    // end.
    linger option = {1, 0};
    ASSERT_EQ(setsockopt(accepted->GetHandle(), SOL_SOCKET, SO_LINGER, &option, sizeof option), 0);
    accepted->Close();
    // The arriving reset makes the client readable. Waiting for it keeps the first sends from
    // slipping through before the connection is known to be dead.
    ASSERT_EQ(client.WaitReadable(5000), 1);
    std::vector<char> data(4096, 'x');
    int result = 0;
    // Reaching the check below at all is part of the test: writing to a broken connection raises
    // SIGPIPE by default, which would end the process.
    for (int i = 0; i < 10 && result >= 0; ++i)
        result = client.Send(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(result, -1);
    int code = LastSocketError();
    // Which code appears depends on how the kernel reports the broken connection, so two are
    // accepted.
    EXPECT_TRUE(code == kWsaConnectionReset || code == 10058) << code;
}

// A send that the stack takes only partly returns the partial count, and
// exactly that many bytes reach the peer.
TEST_F(SocketTest, PartialSendReturnsTheCountTaken)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    ASSERT_EQ(client.SetSendBufferSize(4096), 0);
    ASSERT_EQ(accepted->SetRecvBufferSize(4096), 0);
    int flags = fcntl(client.GetHandle(), F_GETFL);
    // Nobody reads during the send and both ends are on this thread, so a blocking socket could
    // wait for ever. Non-blocking mode makes it return what fitted.
    ASSERT_EQ(fcntl(client.GetHandle(), F_SETFL, flags | O_NONBLOCK), 0);

    // Four megabytes, far more than the shrunken buffers on both sides can hold.
    std::vector<char> data(4 << 20);
    // i * 7 alone would repeat every 256 bytes and hide a lost block of that size. Adding i / 251
    // shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in its low eight
    // bits.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    int sent = client.Send(data.data(), static_cast<int>(data.size()));
    // Both limits matter: outside them the send was refused or taken whole, and the test would say
    // nothing about partial counts.
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, static_cast<int>(data.size()));

    std::vector<char> received = ReceiveUpTo(*accepted, static_cast<size_t>(sent));
    ASSERT_EQ(static_cast<int>(received.size()), sent);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));
    EXPECT_EQ(accepted->WaitReadable(50), 0) << "no byte beyond the reported count";
}

// A send that must not wait takes what fits on a blocking socket, answers 0
// once the socket is full and nothing for an empty send, and fails on a
// reset peer; the bytes reach the peer in order.
TEST_F(SocketTest, SendAvailableNeverWaits)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    ASSERT_EQ(client.SetSendBufferSize(4096), 0);
    ASSERT_EQ(accepted->SetRecvBufferSize(4096), 0);
    // The socket must be blocking here, so that not waiting is shown to come from SendAvailable
    // and not from the socket's mode.
    ASSERT_FALSE(IsNonBlocking(client.GetHandle()));
    // An empty send and a full socket both answer 0, so a caller must look at the length it passed
    // to tell them apart.
    EXPECT_EQ(client.SendAvailable("x", 0), 0);

    std::vector<char> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + i / 509);
    size_t taken = 0;
    // Holds the count of the last call. It starts at -1 so that the loop is entered, and 0 ends
    // it.
    int full = -1;
    for (int i = 0; i < 1000 && full != 0; ++i) {
        full = client.SendAvailable(data.data() + taken, static_cast<int>(data.size() - taken));
        ASSERT_GE(full, 0);
        taken += static_cast<size_t>(full);
    }
    ASSERT_EQ(full, 0) << "a full socket answers 0 instead of waiting";
    // Without bytes left over, the final 0 could have come from an empty send instead of a full
    // socket.
    ASSERT_LT(taken, data.size());

    std::vector<char> received = ReceiveUpTo(*accepted, taken);
    ASSERT_EQ(received.size(), taken);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin()));

    linger option = {1, 0};
    ASSERT_EQ(setsockopt(accepted->GetHandle(), SOL_SOCKET, SO_LINGER, &option, sizeof option), 0);
    accepted->Close();
    // The earlier bytes have been drained and the client is sent nothing, so readiness here means
    // that the reset has arrived.
    ASSERT_EQ(client.WaitReadable(5000), 1);
    int result = 0;
    for (int i = 0; i < 10 && result >= 0; ++i)
        result = client.SendAvailable(data.data(), 4096);
    EXPECT_EQ(result, -1);
}

// On a non-blocking socket a receive with nothing to read waits in 10 ms
// steps until data comes.
TEST_F(SocketTest, ReceiveRetriesWhileNothingIsThere)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    int flags = fcntl(accepted->GetHandle(), F_GETFL);
    ASSERT_EQ(fcntl(accepted->GetHandle(), F_SETFL, flags | O_NONBLOCK), 0);
    // The delay spans several 10 ms steps, so the receive below starts with nothing to read and
    // has to retry.
    std::thread sender([&client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        client.Send("late", 4);
    });
    char buffer[8];
    int n = accepted->Recv(buffer, sizeof buffer);
    // Joined before the assertion: a failing ASSERT leaves the function, and destroying a thread
    // that is still joinable terminates the program.
    sender.join();
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST(SocketConnectTest, ClosedPortIsRefusedAtOnce)
{
    const int port = ClosedPort();
    CTcpSocket client;
    ASSERT_EQ(client.Create(SOCK_STREAM), 0);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(client.Connect(Loopback(port)), -1);
    EXPECT_EQ(LastSocketError(), kWsaConnectionRefused);
    // The time limit for connecting serves as the upper bound, so an implementation that sat out
    // the limit despite the refusal would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(CSocket::kConnectTimeoutMs / 1000))
        << "a refusal does not wait for the bound";
    // The failure path must put the blocking mode back too, not only a successful connect.
    EXPECT_FALSE(IsNonBlocking(client.GetHandle()));
}

// A listener whose backlog is full drops further handshakes, so a connect to
// it never finishes by itself: the bound ends it.
TEST(SocketConnectTest, ConnectToSilentPeerEndsAtTheBound)
{
    CSocket listener;
    ASSERT_EQ(listener.CreateListener(Loopback(0), 0), 0);
    CInetAddress address;
    ASSERT_EQ(listener.GetLocalAddress(&address), 0);

    // Kept until the end of the test, because closing these sockets could free places in the
    // listener's queue.
    std::vector<std::unique_ptr<CTcpSocket>> fillers;
    int stuck = 0;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<CTcpSocket>());
        ASSERT_EQ(fillers.back()->Create(SOCK_STREAM), 0);
        int fd = fillers.back()->GetHandle();
        // The raw connect call is used on non-blocking sockets so that a stuck handshake does not
        // hold up the loop. Its result is ignored; the poll below tells how each try went.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_in raw;
        address.GetSockAddr(&raw);
        connect(fd, reinterpret_cast<sockaddr*>(&raw), sizeof raw);
    }
    // Gives the handshakes that can complete the time to do so, so that those still unfinished
    // count as stuck.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& filler : fillers) {
        pollfd entry = {filler->GetHandle(), POLLOUT, 0};
        // A poll that does not wait and gives 0 means that the socket is not writable yet, so its
        // connection is still being made. One such socket is enough to show that the queue is
        // full.
        if (poll(&entry, 1, 0) == 0)
            ++stuck;
    }
    if (stuck == 0)
        GTEST_SKIP() << "this kernel completes handshakes beyond a full backlog; no silent peer to test against";

    CTcpSocket client;
    ASSERT_EQ(client.Create(SOCK_STREAM), 0);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(client.ConnectWithTimeout(address, 300), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(LastSocketError(), kWsaTimedOut);
    // Ten milliseconds below the bound leave room for timer rounding, while an early return is
    // still caught.
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "the bound ends the try";
    EXPECT_FALSE(IsNonBlocking(client.GetHandle())) << "the socket is blocking again";
}

// The close of a socket with a read posted on its port fails that read first.
TEST_F(SocketTest, CloseFailsThePendingPortRead)
{
    auto port = std::make_shared<IoPort>();
    auto otherPort = std::make_shared<IoPort>();
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    char buffer[8];
    EXPECT_EQ(accepted->PostRecv(buffer, sizeof buffer, buffer), kWsaInvalidArgument) << "no port yet";
    ASSERT_EQ(accepted->AssociatePort(port, 5), 0);
    // Associating twice with the same port succeeds but changes nothing: the packet below carries
    // key 5, not 6.
    EXPECT_EQ(accepted->AssociatePort(port, 6), 0) << "the same port again keeps the first key";
    EXPECT_EQ(accepted->AssociatePort(otherPort, 7), kWsaInvalidArgument);
    // The buffer is passed twice, as the place for the data and as the marker that comes back in
    // packet.overlapped.
    ASSERT_EQ(accepted->PostRecv(buffer, sizeof buffer, buffer), IoPort::kIoPending);
    ASSERT_EQ(accepted->Close(), 0);
    // Posted after the close as a marker. Since it arrives second, the failed read was already
    // queued when Close returned, and it was reported exactly once before the marker.
    port->Post(0x1111111, 99, nullptr);

    IoPortPacket packet;
    ASSERT_TRUE(port->Wait(5000, &packet));
    EXPECT_FALSE(packet.ok);
    EXPECT_EQ(packet.key, 5u);
    EXPECT_EQ(packet.overlapped, buffer);
    EXPECT_EQ(packet.error, IoPort::kConnectionClosed);
    ASSERT_TRUE(port->Wait(5000, &packet));
    EXPECT_EQ(packet.key, 99u);
    // After the close the error is the missing socket, no longer the missing port as at the start.
    EXPECT_EQ(accepted->PostRecv(buffer, sizeof buffer, buffer), kWsaNotSocket);
}

// A socket may outlive the owner's reference to its port.
TEST_F(SocketTest, PortLivesAsLongAsItsSockets)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    // Declared outside the inner block because the posted read still refers to it after the block
    // ends.
    char buffer[8];
    {
        // The test's only reference ends with this block while a read is pending. The socket must
        // hold its own, or Close would have no port left to fail that read on.
        auto port = std::make_shared<IoPort>();
        ASSERT_EQ(accepted->AssociatePort(port, 5), 0);
        ASSERT_EQ(accepted->PostRecv(buffer, sizeof buffer, buffer), IoPort::kIoPending);
    }
    EXPECT_EQ(accepted->Close(), 0);
}

// Dropping the older input keeps exactly the newest bytes, in order, and
// drops nothing when no more than those wait; the end of the stream is
// still reported by the next receive.
TEST_F(SocketTest, DiscardOlderInputKeepsTheNewestBytes)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    Connect(&client, &accepted);
    std::vector<char> data(10000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(client.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    int waiting = 0;
    for (int i = 0; i < 500 && waiting < static_cast<int>(data.size()); ++i) {
        // Loopback delivery is not instant, and a discard sees only the bytes that have arrived.
        // The loop gives all 10000 up to five seconds to be there.
        ioctl(accepted->GetHandle(), FIONREAD, &waiting);
        if (waiting < static_cast<int>(data.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting, static_cast<int>(data.size()));

    EXPECT_EQ(accepted->DiscardOlderInput(20000), 0) << "fewer bytes wait than are kept";
    // 10000 bytes wait and 3000 are kept, so 7000 go. The repeated call finds exactly 3000 and
    // drops nothing.
    EXPECT_EQ(accepted->DiscardOlderInput(3000), 7000);
    EXPECT_EQ(accepted->DiscardOlderInput(3000), 0);
    // Larger than the 3000 bytes expected, so that any surplus would show in the count.
    std::vector<char> kept(4000);
    EXPECT_EQ(accepted->ReceiveAvailable(kept.data(), static_cast<int>(kept.size())), 3000);
    EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 3000, data.end() - 3000));

    client.Close();
    ASSERT_EQ(accepted->WaitReadable(5000), 1);
    EXPECT_EQ(accepted->DiscardOlderInput(0), 0) << "the end of the stream is no byte";
    EXPECT_EQ(accepted->ReceiveAvailable(kept.data(), static_cast<int>(kept.size())), 0);
}

// The room a socket reports is always taken whole by a send that does not
// wait, also while the peer reads nothing and the buffer fills with small
// segments; it reaches 0 before the socket refuses bytes for good, and grows
// again once the peer reads.
TEST_F(SocketTest, SendRoomIsAlwaysTakenWhole)
{
    CTcpSocket client;
    std::unique_ptr<CTcpSocket> accepted;
    ASSERT_EQ(client.Create(SOCK_STREAM), 0);
    // Set before connecting, since the receive window is agreed during the handshake. This is why
    // the test does not use the Connect helper.
    ASSERT_EQ(client.SetRecvBufferSize(4096), 0);
    ASSERT_EQ(client.Connect(m_address), 0);
    ASSERT_EQ(m_listener.SelectRead(5, 0), 1);
    accepted = m_listener.Accept();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->SetSendBufferSize(65536), 0);
    std::vector<char> bytes(1 << 20, 'x');
    int room = accepted->SendRoom();
    ASSERT_GT(room, 0);
    size_t sent = 0;
    for (int i = 0; i < 100000 && room > 0; ++i) {
        // Sends in pieces no larger than a segment, the costliest way to fill it.
        int piece = std::min(room, 1000);
        // The promise under test: a piece within the reported room must be taken whole. A short
        // count would mean that SendRoom had said too much.
        ASSERT_EQ(accepted->SendAvailable(bytes.data(), piece), piece) << "after " << sent << " bytes";
        sent += static_cast<size_t>(piece);
        room = accepted->SendRoom();
        ASSERT_GE(room, 0);
    }
    EXPECT_EQ(room, 0) << "the room never ran out";
    EXPECT_GT(sent, 0u);
    std::vector<char> received = ReceiveUpTo(client, sent);
    EXPECT_EQ(received.size(), sent);
    bool roomAgain = false;
    // Room returns only after the peer's acknowledgements have been processed, so it is polled for
    // up to about ten seconds.
    for (int i = 0; i < 2000 && !roomAgain; ++i) {
        roomAgain = accepted->SendRoom() > 0;
        if (!roomAgain)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(roomAgain);
}

