#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "IoPortTestSupport.h"
#include "platform/IoPort.h"
#include "platform/SocketErrors.h"

TEST_F(IoPortTest, OpensItsDescriptors)
{
    EXPECT_TRUE(m_port.IsOpen());
}

TEST_F(IoPortTest, WaitTimesOutWithNoPacket)
{
    for (int timeoutMs : {0, 30}) {
        IoPortPacket packet;
        packet.overlapped = &packet;
        EXPECT_FALSE(m_port.Wait(timeoutMs, &packet)) << timeoutMs;
        EXPECT_EQ(packet.error, IoPort::kWaitTimeout) << timeoutMs;
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, nullptr);
    }
}

// A single read reports what the peer did, whether it happened before the
// read was posted or while it was pending.
TEST_F(IoPortTest, ReadCompletionReportsThePeersAction)
{
    struct Case {
        const char* name;
        void (*act)(int far);
        bool closesPeer;
        bool ok;
        std::string data;
        int error;
    };
    const Case cases[] = {
        {"data", [](int far) { WriteAll(far, "abc"); }, false, true, "abc", 0},
        {"end of file", [](int far) { shutdown(far, SHUT_WR); }, false, true, "", 0},
        {"reset", [](int far) { ResetByPeer(far); }, true, false, "", IoPort::kConnectionClosed},
    };
    for (const Case& c : cases) {
        for (bool actFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (actFirst ? ", before the read" : ", while the read is pending"));
            TcpPair pair = NewPair();
            ASSERT_EQ(m_port.Associate(pair.near, 7), 0);
            char buffer[16];
            memset(buffer, '#', sizeof buffer);
            if (actFirst)
                c.act(pair.far);
            ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
            if (!actFirst)
                c.act(pair.far);
            if (c.closesPeer)
                ForgetFar(pair.far);
            IoPortPacket packet;
            ASSERT_TRUE(m_port.Wait(kPatience, &packet));
            EXPECT_EQ(packet.ok, c.ok);
            EXPECT_EQ(packet.key, 7u);
            EXPECT_EQ(packet.overlapped, buffer);
            EXPECT_EQ(packet.error, c.error);
            EXPECT_EQ(std::string(buffer, packet.bytes), c.data);
            EXPECT_EQ(buffer[packet.bytes], '#');
            EXPECT_FALSE(m_port.Wait(20, &packet)) << "one read gives one packet";
        }
    }
}

// A read that only waits announces what the peer did with an empty
// successful packet and leaves every byte (and the end or the reset) to the
// socket's owner, who receives afterwards; a posted read then takes the
// bytes as usual.
TEST_F(IoPortTest, AReadinessWaitAnnouncesThePeersActionAndReceivesNothing)
{
    struct Case {
        const char* name;
        void (*act)(int far);
        bool closesPeer;
        ssize_t received;
        std::string data;
        int recvErrno;
    };
    const Case cases[] = {
        {"data", [](int far) { WriteAll(far, "abc"); }, false, 3, "abc", 0},
        {"end of file", [](int far) { shutdown(far, SHUT_WR); }, false, 0, "", 0},
        {"reset", [](int far) { ResetByPeer(far); }, true, -1, "", ECONNRESET},
    };
    for (const Case& c : cases) {
        for (bool actFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (actFirst ? ", before the wait" : ", while the wait is pending"));
            TcpPair pair = NewPair();
            ASSERT_EQ(m_port.Associate(pair.near, 5), 0);
            int marker = 0;
            if (actFirst)
                c.act(pair.far);
            ASSERT_EQ(m_port.PostReadable(pair.near, &marker), IoPort::kIoPending);
            if (!actFirst)
                c.act(pair.far);
            if (c.closesPeer)
                ForgetFar(pair.far);
            IoPortPacket packet;
            ASSERT_TRUE(m_port.Wait(kPatience, &packet));
            EXPECT_TRUE(packet.ok);
            EXPECT_EQ(packet.bytes, 0u);
            EXPECT_EQ(packet.key, 5u);
            EXPECT_EQ(packet.overlapped, &marker);
            EXPECT_FALSE(m_port.Wait(20, &packet)) << "one wait gives one packet";

            char buffer[16];
            errno = 0;
            ssize_t received = recv(pair.near, buffer, sizeof buffer, MSG_DONTWAIT);
            EXPECT_EQ(received, c.received) << "the port took bytes of the owner's";
            if (received > 0) {
                EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), c.data);
            } else if (received < 0) {
                EXPECT_EQ(errno, c.recvErrno);
            }
        }
    }
}

TEST_F(IoPortTest, AReadinessWaitIsTheSocketsOnePendingRead)
{
    TcpPair pair = NewPair();
    TcpPair unassociated = NewPair();
    ASSERT_EQ(m_port.Associate(pair.near, 9), 0);
    int waiting = 0;
    ASSERT_EQ(m_port.PostReadable(pair.near, &waiting), IoPort::kIoPending);
    char buffer[8];
    EXPECT_EQ(m_port.PostReadable(pair.near, buffer), kWsaAlreadyInProgress);
    EXPECT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), kWsaAlreadyInProgress);
    EXPECT_EQ(m_port.PostReadable(unassociated.near, buffer), kWsaInvalidArgument);
    EXPECT_EQ(m_port.PostReadable(-1, buffer), kWsaNotSocket);

    // Once announced, the socket takes a posted read, which receives the bytes.
    ASSERT_TRUE(WriteAll(pair.far, "ab"));
    IoPortPacket packet;
    ASSERT_TRUE(m_port.Wait(kPatience, &packet));
    EXPECT_EQ(packet.overlapped, &waiting);
    memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
    ASSERT_TRUE(m_port.Wait(kPatience, &packet));
    EXPECT_EQ(packet.overlapped, buffer);
    EXPECT_EQ(std::string(buffer, packet.bytes), "ab");

    // Closing the socket fails a pending wait ahead of a later marker, as it
    // fails a pending read.
    ASSERT_EQ(m_port.PostReadable(pair.near, &waiting), IoPort::kIoPending);
    ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
    ForgetNear(pair.near);
    ASSERT_TRUE(m_port.Post(kRequeueFlush, 99, nullptr));
    std::vector<IoPortPacket> packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_FALSE(packets[0].ok);
    EXPECT_EQ(packets[0].error, IoPort::kConnectionClosed);
    EXPECT_EQ(packets[0].overlapped, &waiting);
    EXPECT_EQ(packets[1].bytes, kRequeueFlush);
}

TEST_F(IoPortTest, RefusedReadsLeaveNoPacket)
{
    TcpPair associated = NewPair();
    TcpPair unassociated = NewPair();
    ASSERT_EQ(m_port.Associate(associated.near, 1), 0);
    char first[8];
    ASSERT_EQ(m_port.PostRecv(associated.near, first, sizeof first, first), IoPort::kIoPending);

    char buffer[8];
    struct Case {
        const char* name;
        int socket;
        size_t length;
        int error;
    };
    const Case cases[] = {
        {"socket not associated", unassociated.near, sizeof buffer, kWsaInvalidArgument},
        {"no socket", -1, sizeof buffer, kWsaNotSocket},
        {"descriptor beyond every slot", 1 << 20, sizeof buffer, kWsaInvalidArgument},
        {"empty buffer", associated.near, 0, kWsaInvalidArgument},
        {"second read on one socket", associated.near, sizeof buffer, kWsaAlreadyInProgress},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_port.PostRecv(c.socket, buffer, c.length, buffer), c.error) << c.name;

    IoPortPacket packet;
    EXPECT_FALSE(m_port.Wait(20, &packet));
    ASSERT_TRUE(WriteAll(associated.far, "x"));
    ASSERT_TRUE(m_port.Wait(kPatience, &packet));
    EXPECT_EQ(packet.overlapped, first) << "the first read stays the one pending";
    EXPECT_EQ(packet.bytes, 1u);
}

TEST_F(IoPortTest, SecondAssociationKeepsTheFirstKey)
{
    TcpPair pair = NewPair();
    ASSERT_EQ(m_port.Associate(pair.near, 11), 0);
    EXPECT_EQ(m_port.Associate(pair.near, 12), 0);
    char buffer[8];
    ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
    ASSERT_TRUE(WriteAll(pair.far, "k"));
    IoPortPacket packet;
    ASSERT_TRUE(m_port.Wait(kPatience, &packet));
    EXPECT_EQ(packet.key, 11u);
}

TEST_F(IoPortTest, CloseWithPendingReadFailsAheadOfLaterMarker)
{
    TcpPair pair = NewPair();
    ASSERT_EQ(m_port.Associate(pair.near, 3), 0);
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
    // Data is ready for the read, but nobody waits on the port before the close.
    ASSERT_TRUE(WriteAll(pair.far, "too late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
    ForgetNear(pair.near);
    ASSERT_TRUE(m_port.Post(kRequeueFlush, 99, nullptr));

    std::vector<IoPortPacket> packets = Drain();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_FALSE(packets[0].ok);
    EXPECT_EQ(packets[0].error, IoPort::kConnectionClosed);
    EXPECT_EQ(packets[0].key, 3u);
    EXPECT_EQ(packets[0].overlapped, buffer);
    EXPECT_TRUE(packets[1].ok);
    EXPECT_EQ(packets[1].bytes, kRequeueFlush);
    EXPECT_EQ(packets[1].key, 99u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
}

TEST_F(IoPortTest, CloseWithoutPendingReadQueuesNothing)
{
    TcpPair pair = NewPair();
    ASSERT_EQ(m_port.Associate(pair.near, 3), 0);
    ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
    ForgetNear(pair.near);
    EXPECT_TRUE(Drain(20).empty());
}

// A socket that gets the descriptor number of a closed one, with the old
// socket's data still in flight, sees only its own completions.
TEST_F(IoPortTest, ReusedDescriptorNumberGetsNoOldCompletion)
{
    struct Case {
        const char* name;
        bool closeThroughPort;
    };
    for (const Case c : {Case{"closed through the port", true}, Case{"closed behind the port's back", false}}) {
        SCOPED_TRACE(c.name);
        TcpPair old = NewPair();
        const int number = old.near;
        ASSERT_EQ(m_port.Associate(number, 1), 0);
        char oldBuffer[16];
        memset(oldBuffer, '#', sizeof oldBuffer);
        ASSERT_EQ(m_port.PostRecv(number, oldBuffer, sizeof oldBuffer, oldBuffer), IoPort::kIoPending);
        ASSERT_TRUE(WriteAll(old.far, "old data"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        TcpPair fresh = NewPair();
        if (c.closeThroughPort)
            ASSERT_EQ(m_port.CloseSocket(number), 0);
        else
            ASSERT_EQ(close(number), 0);
        ASSERT_EQ(dup2(fresh.near, number), number);
        close(fresh.near);
        ForgetNear(fresh.near);
        ASSERT_EQ(m_port.Associate(number, 2), 0);
        char newBuffer[16];
        ASSERT_EQ(m_port.PostRecv(number, newBuffer, sizeof newBuffer, newBuffer), IoPort::kIoPending);
        ASSERT_TRUE(WriteAll(fresh.far, "new"));

        std::vector<IoPortPacket> packets = Drain();
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].key, 1u);
        EXPECT_FALSE(packets[0].ok);
        EXPECT_EQ(packets[0].error, IoPort::kConnectionClosed);
        EXPECT_EQ(packets[1].key, 2u);
        EXPECT_TRUE(packets[1].ok);
        EXPECT_EQ(packets[1].overlapped, newBuffer);
        EXPECT_EQ(std::string(newBuffer, packets[1].bytes), "new");
        EXPECT_EQ(std::string(oldBuffer, sizeof oldBuffer), std::string(sizeof oldBuffer, '#'));
        ASSERT_EQ(m_port.CloseSocket(number), 0);
        ForgetNear(number);
    }
}

// A waiter thread drains the port while another thread keeps closing sockets
// with reads pending and giving their descriptor number to a new socket under a
// new key. Each posted read yields exactly one packet, under its own key, and
// no buffer is written after its socket's close returned.
TEST_F(IoPortTest, CloseRacingTheWaiterNeverWritesIntoAClosedRead)
{
    constexpr int kRounds = 300;
    constexpr size_t kBufferSize = 32;
    std::vector<std::vector<char>> buffers(kRounds + 1, std::vector<char>(kBufferSize, '#'));
    TcpPair current;
    ASSERT_TRUE(MakeTcpPair(&current));
    std::mutex mutex;
    std::vector<IoPortPacket> packets;
    std::atomic<bool> stopped{false};
    std::thread waiter([&] {
        stopped = ServeUntilStop(m_port, [&](const IoPortPacket& packet) {
            std::lock_guard<std::mutex> guard(mutex);
            packets.push_back(packet);
        });
    });

    const int number = current.near;
    std::string failure;
    for (int round = 1; round <= kRounds && failure.empty(); ++round) {
        char* buffer = buffers[round].data();
        if (m_port.Associate(number, static_cast<uintptr_t>(round)) != 0)
            failure = "association failed";
        else if (m_port.PostRecv(number, buffer, kBufferSize, buffer) != IoPort::kIoPending)
            failure = "read not posted";
        else if (!WriteAll(current.far, "round " + std::to_string(round)))
            failure = "peer write failed";
        if (round % 3 == 0)
            std::this_thread::yield();
        TcpPair next;
        if (!MakeTcpPair(&next)) {
            failure = "no new connection";
            break;
        }
        m_port.CloseSocket(number);
        // From here on the port must never touch this buffer again.
        memset(buffer, '#', kBufferSize);
        close(current.far);
        if (dup2(next.near, number) != number)
            failure = "dup2 failed";
        close(next.near);
        current.far = next.far;
    }
    m_near.push_back(number);
    m_far.push_back(current.far);
    m_port.Post(0, 0, nullptr);
    waiter.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(stopped);

    std::map<uintptr_t, int> perKey;
    for (const IoPortPacket& packet : packets) {
        ++perKey[packet.key];
        ASSERT_GE(packet.key, 1u);
        ASSERT_LE(packet.key, static_cast<uintptr_t>(kRounds));
        EXPECT_EQ(packet.overlapped, buffers[packet.key].data());
        if (packet.ok)
            EXPECT_GT(packet.bytes, 0u);
        else
            EXPECT_EQ(packet.error, IoPort::kConnectionClosed);
    }
    for (int round = 1; round <= kRounds; ++round) {
        EXPECT_EQ(perKey[static_cast<uintptr_t>(round)], 1) << "round " << round;
        EXPECT_EQ(std::string(buffers[round].begin(), buffers[round].end()), std::string(kBufferSize, '#'))
            << "round " << round;
    }
}

TEST_F(IoPortTest, StopPacketEndsTheWaiterAfterEarlierPackets)
{
    std::vector<uintptr_t> keys;
    std::atomic<bool> ended{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        for (int i = 0; i < 10; ++i) {
            IoPortPacket packet;
            if (!m_port.Wait(15000, &packet))
                continue;
            if (packet.ok && packet.key == 0 && packet.bytes == 0)
                break;
            keys.push_back(packet.key);
        }
        ended = true;
    });
    // Give the waiter time to fall asleep in the port, so that posting must wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (uintptr_t key : {21, 22, 23})
        m_port.Post(kRequeueFlush, key, nullptr);
    m_port.Post(0, 0, nullptr);
    m_port.Post(kRequeueFlush, 24, nullptr);
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "a post must wake a waiter asleep in the port, not its time-out";
    EXPECT_EQ(keys, (std::vector<uintptr_t>{21, 22, 23}));
    IoPortPacket packet;
    ASSERT_TRUE(m_port.Wait(0, &packet));
    EXPECT_EQ(packet.key, 24u) << "packets behind the stop packet stay queued";
}


// A socket with room reports writable at once; a full one only once its
// peer has read and room freed up, with one packet of 0 bytes carrying the
// overlapped pointer of the request.
TEST_F(IoPortWritableTest, WritableComesOnlyWhenThereIsRoom)
{
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full socket" : "socket with room");
        TcpPair pair = full ? NewFullPair() : NewPair();
        ASSERT_EQ(m_port.Associate(pair.near, 5), 0);
        int marker = 0;
        ASSERT_EQ(m_port.PostWritable(pair.near, &marker), IoPort::kIoPending);
        IoPortPacket packet;
        if (full) {
            EXPECT_FALSE(m_port.Wait(200, &packet)) << "no room, no packet";
            EXPECT_EQ(packet.error, IoPort::kWaitTimeout);
            packet = DrainPeerUntilPacket(pair.far);
        } else {
            ASSERT_TRUE(m_port.Wait(kPatience, &packet));
        }
        ExpectWritablePacket(packet, 5, &marker);
        EXPECT_TRUE(Drain(50).empty()) << "one request, one packet";
        // The request is used up: room alone brings nothing more.
        EXPECT_FALSE(m_port.Wait(50, &packet));
    }
}

TEST_F(IoPortWritableTest, RefusedRequestsLeaveNoPacket)
{
    TcpPair unassociated = NewPair();
    int marker = 0;
    struct Case {
        const char* name;
        int socket;
        int error;
    };
    const Case cases[] = {
        {"socket not associated", unassociated.near, kWsaInvalidArgument},
        {"no socket", -1, kWsaNotSocket},
        {"descriptor beyond every slot", 1 << 20, kWsaInvalidArgument},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_port.PostWritable(c.socket, &marker), c.error) << c.name;
    EXPECT_TRUE(Drain(50).empty());
}

// A read and a write wait on one socket end independently: whichever the
// peer satisfies first completes alone, the other one later.
TEST_F(IoPortWritableTest, ReadAndWriteWaitsCompleteIndependentlyInEitherOrder)
{
    for (bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "the peer sends, then reads" : "the peer reads, then sends");
        TcpPair pair = NewFullPair();
        ASSERT_EQ(m_port.Associate(pair.near, 8), 0);
        char buffer[16];
        int writeMarker = 0;
        ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
        ASSERT_EQ(m_port.PostWritable(pair.near, &writeMarker), IoPort::kIoPending);
        IoPortPacket packet;
        EXPECT_FALSE(m_port.Wait(100, &packet));

        auto expectRead = [&] {
            ASSERT_TRUE(WriteAll(pair.far, "ping"));
            ASSERT_TRUE(m_port.Wait(kPatience, &packet));
            EXPECT_TRUE(packet.ok);
            EXPECT_EQ(packet.overlapped, buffer);
            EXPECT_EQ(std::string(buffer, packet.bytes), "ping");
        };
        auto expectWrite = [&] {
            packet = DrainPeerUntilPacket(pair.far);
            ExpectWritablePacket(packet, 8, &writeMarker);
        };
        if (readFirst) {
            expectRead();
            EXPECT_FALSE(m_port.Wait(100, &packet)) << "the write wait goes on while the socket is full";
            expectWrite();
        } else {
            expectWrite();
            EXPECT_FALSE(m_port.Wait(100, &packet)) << "the read goes on while nothing came";
            expectRead();
        }
        EXPECT_TRUE(Drain(50).empty());
    }
}

TEST_F(IoPortWritableTest, ASecondRequestWhileOneWaitsGivesOnePacket)
{
    TcpPair pair = NewFullPair();
    ASSERT_EQ(m_port.Associate(pair.near, 9), 0);
    int marker = 0;
    ASSERT_EQ(m_port.PostWritable(pair.near, &marker), IoPort::kIoPending);
    EXPECT_EQ(m_port.PostWritable(pair.near, &marker), IoPort::kIoPending);
    IoPortPacket packet = DrainPeerUntilPacket(pair.far);
    ExpectWritablePacket(packet, 9, &marker);
    DrainAvailable(pair.far);
    EXPECT_TRUE(Drain(100).empty());
}

// Nobody is left to write to a closed socket: its write wait ends without a
// packet, while a pending read still fails with error 64 ahead of later packets.
TEST_F(IoPortWritableTest, ClosingDropsTheWriteWaitAndStillFailsThePendingRead)
{
    for (bool withRead : {false, true}) {
        SCOPED_TRACE(withRead ? "read and write pending" : "write pending");
        TcpPair pair = NewFullPair();
        ASSERT_EQ(m_port.Associate(pair.near, 4), 0);
        char buffer[16];
        int writeMarker = 0;
        if (withRead) {
            ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
        }
        ASSERT_EQ(m_port.PostWritable(pair.near, &writeMarker), IoPort::kIoPending);
        // Room frees up while nobody waits on the port, then the socket closes.
        DrainAvailable(pair.far);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        DrainAvailable(pair.far);
        ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
        ForgetNear(pair.near);
        ASSERT_TRUE(m_port.Post(kRequeueFlush, 99, nullptr));

        std::vector<IoPortPacket> packets = Drain();
        ASSERT_EQ(packets.size(), withRead ? 2u : 1u);
        if (withRead) {
            EXPECT_FALSE(packets[0].ok);
            EXPECT_EQ(packets[0].error, IoPort::kConnectionClosed);
            EXPECT_EQ(packets[0].overlapped, buffer);
        }
        EXPECT_EQ(packets.back().key, 99u);
        for (const IoPortPacket& packet : packets)
            EXPECT_NE(packet.overlapped, &writeMarker);
    }
}

// The end of a connect in progress, accepted or refused, is reported as
// writable; the socket's error then tells the outcome. A connect that waits
// for a listener whose queue is full reports nothing until it gets in.
TEST_F(IoPortWritableTest, AConnectInProgressReportsWritableWhenItEnds)
{
    struct Case {
        const char* name;
        int backlog;  // -1: bound, not listening
        bool queueFull;
        int outcome;
    };
    const Case cases[] = {
        {"accepted", 8, false, 0},
        {"refused", -1, false, ECONNREFUSED},
        {"accepted after the listener's queue had room", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_in address;
        int listener = BoundSocket(c.backlog, &address);
        ASSERT_GE(listener, 0);
        int queued = -1;
        if (c.queueFull) {
            // One connection fills a queue of backlog 0; later SYNs are dropped.
            queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        int fd = -1;
        int started = StartConnect(address, &fd);
        if (fd >= 0)
            m_near.push_back(fd);
        ASSERT_EQ(started, EINPROGRESS) << "a loopback connect that does not wait";
        ASSERT_EQ(m_port.Associate(fd, 21), 0);
        int marker = 0;
        ASSERT_EQ(m_port.PostWritable(fd, &marker), IoPort::kIoPending);
        IoPortPacket packet;
        if (c.queueFull) {
            EXPECT_FALSE(m_port.Wait(300, &packet)) << "the connect is still under way";
            // The listener's queue grows: the next SYN the connect sends gets in.
            ASSERT_EQ(listen(listener, 8), 0);
        }
        ASSERT_TRUE(m_port.Wait(15000, &packet));
        ExpectWritablePacket(packet, 21, &marker);
        EXPECT_EQ(SocketError(fd), c.outcome);
        EXPECT_TRUE(Drain(50).empty());
        close(listener);
        if (queued >= 0)
            close(queued);
    }
}

// The socket that gets the number of a closed one, whose file lives on
// elsewhere with a write wait armed, never sees that wait's event: the old
// socket's readiness carries the old generation and is dropped.
TEST_F(IoPortWritableTest, AnOldSocketsWritableEventIsNotDeliveredForANewOneOfTheSameNumber)
{
    TcpPair old = NewFullPair();
    const int number = old.near;
    ASSERT_EQ(m_port.Associate(number, 1), 0);
    int oldMarker = 0;
    ASSERT_EQ(m_port.PostWritable(number, &oldMarker), IoPort::kIoPending);
    // The old socket stays open under another number, so its registration
    // in the port's epoll set lives on.
    int kept = dup(number);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(close(number), 0);

    TcpPair fresh = NewFullPair();
    ASSERT_EQ(dup2(fresh.near, number), number);
    close(fresh.near);
    ForgetNear(fresh.near);
    ASSERT_EQ(m_port.Associate(number, 2), 0);
    int newMarker = 0;
    ASSERT_EQ(m_port.PostWritable(number, &newMarker), IoPort::kIoPending);

    // Room frees up on the old socket only.
    IoPortPacket packet;
    bool oldWritable = false;
    for (int i = 0; i < 250 && !oldWritable; ++i) {
        DrainAvailable(old.far);
        EXPECT_FALSE(m_port.Wait(20, &packet)) << "packet for key " << packet.key;
        pollfd entry{kept, POLLOUT, 0};
        oldWritable = poll(&entry, 1, 0) == 1;
    }
    ASSERT_TRUE(oldWritable);
    EXPECT_FALSE(m_port.Wait(100, &packet)) << "packet for key " << packet.key;
    packet = DrainPeerUntilPacket(fresh.far);
    ExpectWritablePacket(packet, 2, &newMarker);
    EXPECT_TRUE(Drain(50).empty());
    close(kept);
}


// One run of many sockets streaming at once into small reads, with markers
// posted in between, drained by a number of waiter threads.
struct StreamingCase {
    const char* name;
    int waiters;
    int sockets;
    int chunks;
    int markers;
    // Bytes per read, at most sizeof Stream::buffer.
    int readSize;
    // Bytes per write of the far ends.
    size_t writeSize;
};

void PrintTo(const StreamingCase& run, std::ostream* out)
{
    *out << run.name;
}

class IoPortStreamingTest : public IoPortTest, public testing::WithParamInterface<StreamingCase> {};

// Each read is re-posted by whichever waiter got the last one, and markers
// come from another thread: every byte arrives once and in order per socket,
// every marker once (in the order posted when one waiter takes them all),
// and the packets are handed out under consecutive sequences.
TEST_P(IoPortStreamingTest, EveryReceiveAndMarkerComeOnceAndEachSocketsReadsInOrder)
{
    const StreamingCase& run = GetParam();
    struct Stream {
        TcpPair pair;
        std::string sent;
        std::string received;
        char buffer[8];
        bool ended = false;
    };
    ASSERT_LE(run.readSize, static_cast<int>(sizeof Stream::buffer));
    std::vector<Stream> streams(run.sockets);
    for (int s = 0; s < run.sockets; ++s) {
        streams[s].pair = NewPair();
        for (int c = 0; c < run.chunks; ++c)
            streams[s].sent += std::to_string(s) + ":" + std::to_string(c) + ";";
        ASSERT_EQ(m_port.Associate(streams[s].pair.near, static_cast<uintptr_t>(s + 1)), 0);
    }
    std::mutex mutex;
    std::vector<int> markers;
    std::vector<uint64_t> sequences;
    std::atomic<int> ended{0};
    std::string failure;
    auto fail = [&](const std::string& text) {
        if (failure.empty())
            failure = text;
    };
    WaiterGroup waiters(m_port, run.waiters, [&](const IoPortPacket& packet) {
        std::lock_guard<std::mutex> guard(mutex);
        sequences.push_back(packet.sequence);
        if (!packet.ok)
            return fail("failed packet, error " + std::to_string(packet.error));
        if (packet.key >= 1000) {
            if (packet.bytes != kRequeueFlush)
                fail("marker with a wrong byte count");
            markers.push_back(static_cast<int>(packet.key - 1000));
            return;
        }
        if (packet.key < 1 || packet.key > static_cast<uintptr_t>(run.sockets))
            return fail("unknown key " + std::to_string(packet.key));
        Stream& stream = streams[packet.key - 1];
        if (packet.overlapped != &stream)
            return fail("overlapped of another socket");
        if (stream.ended)
            return fail("a packet after end of file");
        if (packet.bytes == 0) {
            stream.ended = true;
            ++ended;
            return;
        }
        stream.received.append(stream.buffer, packet.bytes);
        int posted = m_port.PostRecv(stream.pair.near, stream.buffer, run.readSize, &stream);
        if (posted != IoPort::kIoPending)
            fail("read not posted: " + std::to_string(posted));
    });
    for (Stream& stream : streams)
        ASSERT_EQ(m_port.PostRecv(stream.pair.near, stream.buffer, run.readSize, &stream), IoPort::kIoPending);
    std::vector<std::thread> writers;
    for (int s = 0; s < run.sockets; ++s)
        writers.emplace_back([&streams, &run, s] {
            const std::string& text = streams[s].sent;
            for (size_t at = 0; at < text.size(); at += run.writeSize)
                WriteAll(streams[s].pair.far, text.substr(at, run.writeSize));
            shutdown(streams[s].pair.far, SHUT_WR);
        });
    for (int m = 0; m < run.markers; ++m)
        m_port.Post(kRequeueFlush, static_cast<uintptr_t>(1000 + m), nullptr);

    bool done = Eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return !failure.empty() || (ended == run.sockets && static_cast<int>(markers.size()) == run.markers);
    });
    // Writers blocked on a full connection give up once the reading ends are shut.
    if (ended < run.sockets)
        for (Stream& stream : streams)
            shutdown(stream.pair.near, SHUT_RDWR);
    for (std::thread& writer : writers)
        writer.join();
    waiters.Stop();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(done) << ended << " of " << run.sockets << " streams ended, " << markers.size() << " markers";

    for (int s = 0; s < run.sockets; ++s)
        EXPECT_EQ(streams[s].received, streams[s].sent) << "socket " << s;
    ASSERT_EQ(static_cast<int>(markers.size()), run.markers);
    if (run.waiters == 1) {
        for (int m = 0; m < run.markers; ++m)
            EXPECT_EQ(markers[m], m) << "markers come out in the order they were posted";
    }
    std::sort(markers.begin(), markers.end());
    for (int m = 0; m < run.markers; ++m)
        EXPECT_EQ(markers[m], m) << "every marker once";
    std::sort(sequences.begin(), sequences.end());
    for (size_t i = 0; i < sequences.size(); ++i)
        ASSERT_EQ(sequences[i], i + 1) << "each packet handed out once, under the next sequence";
    EXPECT_TRUE(Drain(20).empty());
}

INSTANTIATE_TEST_SUITE_P(Waiters, IoPortStreamingTest,
                         testing::Values(StreamingCase{"OneWaiter", 1, 12, 300, 200, 5, 37},
                                         StreamingCase{"FourWaiters", 4, 16, 400, 300, 7, 53}),
                         CaseName());

// However many waiters sleep in the port, as many posts wake as many of
// them: none sleeps on while a packet waits. (Their own time-out would hand
// them the packet a minute later.)
TEST_F(IoPortTest, EachPostWakesOneOfSeveralSleepingWaiters)
{
    constexpr int kWaiters = 4;
    constexpr int kLongWaitMs = 60000;
    std::atomic<int> asleep{0};
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            IoPortPacket packet;
            ++asleep;
            if (m_port.Wait(kLongWaitMs, &packet))
                ++got;
        });
    ASSERT_TRUE(Eventually([&] { return asleep == kWaiters; }));
    // Time to fall asleep in epoll, so that each post must wake a sleeper.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kWaiters; ++i)
        m_port.Post(kRequeueFlush, static_cast<uintptr_t>(100 + i), nullptr);
    EXPECT_TRUE(Eventually([&] { return got == kWaiters; })) << "a waiter slept through its packet";
    for (int i = got; i < kWaiters; ++i)
        m_port.Post(kRequeueFlush, 200, nullptr);
    for (std::thread& thread : threads)
        thread.join();
}

// Threads wait on the port while sockets with data waiting get a read posted
// and are closed at once, racing the receive of that data. Each read yields
// exactly one packet, and no byte lands in a buffer after its socket's close
// returned.
TEST_F(IoPortTest, CloseDuringAConcurrentReceiveNeverWritesTheBufferAfterwards)
{
    constexpr int kWaiters = 3;
    constexpr int kRounds = 300;
    constexpr size_t kBufferSize = 65536;
    const std::string payload(kBufferSize, 'd');
    std::vector<std::vector<char>> buffers(kRounds + 1, std::vector<char>(kBufferSize, '#'));
    std::mutex mutex;
    std::map<uintptr_t, int> perKey;
    std::string failure;
    WaiterGroup waiters(m_port, kWaiters, [&](const IoPortPacket& packet) {
        std::lock_guard<std::mutex> guard(mutex);
        ++perKey[packet.key];
        if (packet.key < 1 || packet.key > static_cast<uintptr_t>(kRounds))
            failure = "unknown key " + std::to_string(packet.key);
        else if (packet.overlapped != buffers[packet.key].data())
            failure = "overlapped of another read";
        else if (packet.ok ? packet.bytes == 0 : packet.error != IoPort::kConnectionClosed)
            failure = "unexpected outcome, error " + std::to_string(packet.error);
    });
    for (int round = 1; round <= kRounds && failure.empty(); ++round) {
        TcpPair pair;
        ASSERT_TRUE(MakeTcpPair(&pair));
        send(pair.far, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        char* buffer = buffers[round].data();
        ASSERT_EQ(m_port.Associate(pair.near, static_cast<uintptr_t>(round)), 0);
        ASSERT_EQ(m_port.PostRecv(pair.near, buffer, kBufferSize, buffer), IoPort::kIoPending);
        // A varying head start for the waiters' receive.
        std::atomic<int> spins{0};
        while (spins.fetch_add(1, std::memory_order_relaxed) < (round % 7) * 2000) {
        }
        ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
        // From here on the port must never touch this buffer again.
        memset(buffer, '#', kBufferSize);
        close(pair.far);
    }
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> guard(mutex);
        return !failure.empty() || perKey.size() >= static_cast<size_t>(kRounds);
    }));
    waiters.Stop();
    ASSERT_EQ(failure, "");
    for (int round = 1; round <= kRounds; ++round) {
        EXPECT_EQ(perKey[static_cast<uintptr_t>(round)], 1) << "round " << round;
        EXPECT_EQ(std::count(buffers[round].begin(), buffers[round].end(), '#'), static_cast<long>(kBufferSize))
            << "round " << round;
    }
}

// After a read that filled its buffer, the next read receives what already
// waits as it is posted; when nothing waits (yet), it is armed and completes
// once the peer acts, like any other read.
TEST_F(IoPortTest, AReadAfterAFullOneReceivesAtOnceOrWaitsForThePeer)
{
    using Act = void (*)(int far);
    struct Case {
        const char* name;
        std::string first;  // sent before the first read, whose 8 bytes it fills
        Act before;         // the peer's act before the second read is posted
        Act after;          // its act while the second read is pending
        bool closeWhilePending;
        bool ok;
        std::string data;
        int error;
    };
    const Act end = [](int far) { shutdown(far, SHUT_WR); };
    const Case cases[] = {
        {"more data waiting", "12345678rest", nullptr, nullptr, false, true, "rest", 0},
        {"data comes later", "12345678", nullptr, [](int far) { WriteAll(far, "late"); }, false, true, "late", 0},
        {"peer ended", "12345678", end, nullptr, false, true, "", 0},
        {"peer ends later", "12345678", nullptr, end, false, true, "", 0},
        {"peer reset", "12345678", ResetByPeer, nullptr, false, false, "", IoPort::kConnectionClosed},
        {"closed while pending", "12345678", nullptr, nullptr, true, false, "", IoPort::kConnectionClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair = NewPair();
        ASSERT_EQ(m_port.Associate(pair.near, 9), 0);
        char buffer[8];
        ASSERT_TRUE(WriteAll(pair.far, c.first));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
        IoPortPacket packet;
        ASSERT_TRUE(m_port.Wait(kPatience, &packet));
        ASSERT_EQ(packet.bytes, sizeof buffer);
        ASSERT_EQ(std::string(buffer, sizeof buffer), "12345678");

        if (c.before) {
            c.before(pair.far);
            if (c.before == ResetByPeer)
                ForgetFar(pair.far);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
        if (c.first.size() > sizeof buffer) {
            EXPECT_EQ(std::string(buffer, c.data.size()), c.data) << "received as the read was posted";
        }
        if (c.after) {
            EXPECT_FALSE(m_port.Wait(50, &packet)) << "nothing came yet";
            c.after(pair.far);
        }
        if (c.closeWhilePending) {
            ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
            ForgetNear(pair.near);
        }
        ASSERT_TRUE(m_port.Wait(kPatience, &packet));
        EXPECT_EQ(packet.ok, c.ok);
        EXPECT_EQ(packet.error, c.error);
        EXPECT_EQ(packet.overlapped, buffer);
        EXPECT_EQ(std::string(buffer, packet.bytes), c.data);
        EXPECT_TRUE(Drain(20).empty()) << "one read gives one packet";
        if (c.closeWhilePending) {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
        }
    }
}

// A read that completes as a thread that does not wait on the port posts it
// wakes a waiter asleep in the port (whose own time-out would hand it the
// packet a minute later).
TEST_F(IoPortTest, AReadCompletedAsItIsPostedWakesASleepingWaiter)
{
    TcpPair pair = NewPair();
    ASSERT_EQ(m_port.Associate(pair.near, 4), 0);
    char buffer[8];
    std::mutex mutex;
    std::vector<std::string> reads;
    auto readCount = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return reads.size();
    };
    std::thread waiter([&] {
        for (int i = 0; i < 2; ++i) {
            IoPortPacket packet;
            if (!m_port.Wait(60000, &packet) || packet.key != 4)
                return;
            std::lock_guard<std::mutex> guard(mutex);
            reads.emplace_back(buffer, packet.bytes);
        }
    });
    ASSERT_TRUE(WriteAll(pair.far, "12345678more"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
    ASSERT_TRUE(Eventually([&] { return readCount() == 1; }));
    // The waiter is back asleep in the port before the second read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(m_port.PostRecv(pair.near, buffer, sizeof buffer, buffer), IoPort::kIoPending);
    EXPECT_TRUE(Eventually([&] { return readCount() == 2; })) << "the waiter slept through the completion";
    m_port.Post(0, 0, nullptr);
    waiter.join();
    EXPECT_EQ(reads, (std::vector<std::string>{"12345678", "more"}));
}

// The registration of a socket is changed outside the port's mutex. Two
// threads keep asking for readability and writability of one socket at once,
// while a waiter serves the events and re-arms what is still awaited: every
// request gets exactly its one packet, none is lost between the changes.
TEST_F(IoPortTest, ReadAndWriteRequestsFromTwoThreadsEachGetTheirPacket)
{
    constexpr int kRounds = 300;
    TcpPair pair = NewPair();
    ASSERT_EQ(m_port.Associate(pair.near, 9), 0);
    int readTag = 0;
    int writeTag = 0;
    std::atomic<int> readable{0};
    std::atomic<int> writable{0};
    std::atomic<int> strays{0};
    std::thread waiter([&] {
        ServeUntilStop(m_port, [&](const IoPortPacket& packet) {
            if (packet.ok && packet.overlapped == &readTag) {
                char sink[64];
                while (recv(pair.near, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                ++readable;
            } else if (packet.ok && packet.overlapped == &writeTag) {
                ++writable;
            } else {
                ++strays;
            }
        });
    });
    std::atomic<bool> readerOk{true};
    std::thread reader([&] {
        for (int round = 0; round < kRounds && readerOk; ++round) {
            readerOk = m_port.PostReadable(pair.near, &readTag) == IoPort::kIoPending && WriteAll(pair.far, "k") &&
                       Eventually([&] { return readable.load() == round + 1; });
        }
    });
    bool writerOk = true;
    for (int round = 0; round < kRounds && writerOk; ++round)
        writerOk = m_port.PostWritable(pair.near, &writeTag) == IoPort::kIoPending &&
                   Eventually([&] { return writable.load() == round + 1; });
    reader.join();
    m_port.Post(0, 0, nullptr);
    waiter.join();
    EXPECT_TRUE(writerOk) << "a writability request got no packet";
    EXPECT_TRUE(readerOk) << "a readability request got no packet";
    EXPECT_EQ(readable.load(), kRounds);
    EXPECT_EQ(writable.load(), kRounds);
    EXPECT_EQ(strays.load(), 0);
}

// A thread keeps asking for writability of a descriptor number while another
// closes its socket through the port and gives the number to a new socket
// under a new key. A change of the registration started for the old socket
// never lands on the new one: each new socket's read completes with its
// peer's bytes, under its own key.
TEST_F(IoPortTest, ARegistrationChangeRacingCloseNeverLandsOnTheNextSocket)
{
    constexpr int kRounds = 200;
    TcpPair current;
    ASSERT_TRUE(MakeTcpPair(&current));
    const int number = current.near;
    int writeTag = 0;
    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done)
            m_port.PostWritable(number, &writeTag);
    });
    std::string failure;
    for (int round = 1; round <= kRounds && failure.empty(); ++round) {
        char buffer[32] = {};
        const std::string text = "round " + std::to_string(round);
        if (m_port.Associate(number, static_cast<uintptr_t>(round)) != 0 ||
            m_port.PostRecv(number, buffer, sizeof buffer, buffer) != IoPort::kIoPending ||
            !WriteAll(current.far, text)) {
            failure = "round " + std::to_string(round) + " not set up";
            break;
        }
        // Writability packets come and go; the read is what must arrive.
        bool read = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatience);
        while (!read && std::chrono::steady_clock::now() < deadline) {
            IoPortPacket packet;
            if (!m_port.Wait(50, &packet) || packet.overlapped != buffer)
                continue;
            read = true;
            if (!packet.ok || packet.key != static_cast<uintptr_t>(round) || std::string(buffer, packet.bytes) != text)
                failure = "round " + std::to_string(round) + " read the wrong completion";
        }
        if (!read)
            failure = "round " + std::to_string(round) + " never completed its read";
        TcpPair next;
        if (!MakeTcpPair(&next)) {
            failure = "no new connection";
            break;
        }
        m_port.CloseSocket(number);
        close(current.far);
        if (dup2(next.near, number) != number)
            failure = "dup2 failed";
        close(next.near);
        current.far = next.far;
    }
    done = true;
    asker.join();
    m_near.push_back(number);
    m_far.push_back(current.far);
    EXPECT_EQ(failure, "");
}
