#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "IoPortTestSupport.h"
#include "platform/IoPort.h"

namespace {

constexpr IoPort::Trigger kEdge = IoPort::Trigger::Edge;

// One step of a script played on one edge-associated socket by the test's
// own thread, which is also the port's only waiter.
struct Step {
    enum Kind {
        PeerSends,     // the peer sends text
        PeerEnds,      // the peer ends its stream (FIN)
        PeerResets,    // the peer resets the connection
        PostRecv,      // a read of `size` bytes is posted
        PostReadable,  // a readiness-only read is posted, with the stamp of the last packet if drained
        OwnerReceives, // the owner receives up to `size` bytes by itself (text: what it must get)
        ServeEvents,   // the port is waited on briefly: edges are served, no packet may come
        ExpectRead,    // the next packet is a read packet with the text (empty: end of stream)
        ExpectReady,   // the next packet is a readiness packet
        ExpectNothing, // no packet comes within a while
        ExpectFailed,  // the next packet is a failed read with the error `size`
        Close,         // the socket is closed through the port
    };
    Kind kind;
    std::string text;
    int size = 0;
    bool drained = false;
};

struct EdgeCase {
    const char* name;
    // The peer's bytes that arrive before the socket is associated.
    const char* early;
    std::vector<Step> steps;
};

void PrintTo(const EdgeCase& run, std::ostream* out)
{
    *out << run.name;
}

Step Sends(const char* text)
{
    return {Step::PeerSends, text};
}
Step Recv(int size)
{
    return {Step::PostRecv, "", size};
}
Step Readable(bool drained = false)
{
    return {Step::PostReadable, "", 0, drained};
}
Step OwnerGets(int size, const char* text)
{
    return {Step::OwnerReceives, text, size};
}
Step Gets(const char* text)
{
    return {Step::ExpectRead, text};
}
Step Failed()
{
    return {Step::ExpectFailed, "", IoPort::kConnectionClosed};
}
Step Only(Step::Kind kind)
{
    return {kind, ""};
}

const EdgeCase kEdgeCases[] = {
    {"DataThenRead", "early", {Recv(16), Gets("early")}},
    {"ReadPostedBeforeData", "", {Recv(16), Only(Step::ExpectNothing), Sends("late"), Gets("late")}},
    // No edge follows a full read: the next posts must receive at once.
    {"FullReadsThenShortOne",
     "",
     {Sends("0123456789"), Only(Step::ServeEvents), Recv(4), Gets("0123"), Recv(4), Gets("4567"), Recv(4), Gets("89"),
      Recv(4), Only(Step::ExpectNothing), Sends("ab"), Gets("ab")}},
    {"ShortReadThenNewData",
     "",
     {Sends("ab"), Recv(16), Gets("ab"), Recv(16), Only(Step::ExpectNothing), Sends("cd"), Gets("cd")}},
    // The FIN's edge is served before any read: the stream's end must still
    // come after the bytes, although no edge follows.
    {"FinAfterDataWithTheReadPostedLate",
     "",
     {Sends("xyz"), Only(Step::PeerEnds), Only(Step::ServeEvents), Recv(2), Gets("xy"), Recv(2), Gets("z"), Recv(2),
      Gets(""), Recv(2), Gets("")}},
    {"FinAfterAShortRead",
     "",
     {Sends("xyz"), Recv(16), Gets("xyz"), Recv(16), Only(Step::PeerEnds), Gets("")}},
    {"ResetWithAReadPending", "", {Recv(16), Only(Step::PeerResets), Failed()}},
    {"ResetBeforeTheRead",
     "",
     {Only(Step::PeerResets), Only(Step::ServeEvents), Recv(16), Failed()}},
    // The owner receives by itself: while it leaves bytes, every readiness
    // read completes at once.
    {"ReadinessWithDataAlreadyQueued",
     "queued",
     {Readable(), Only(Step::ExpectReady), OwnerGets(3, "que"), Readable(), Only(Step::ExpectReady),
      OwnerGets(16, "ued"), Readable(), Only(Step::ExpectNothing), Sends("more"), Only(Step::ExpectReady),
      OwnerGets(16, "more")}},
    {"ReadinessAfterTheOwnerDrained",
     "",
     {Sends("one"), Readable(), Only(Step::ExpectReady), OwnerGets(16, "one"), Readable(true),
      Only(Step::ExpectNothing), Sends("two"), Only(Step::ExpectReady), OwnerGets(16, "two"), Readable(true),
      Only(Step::ExpectNothing)}},
    // Bytes whose edge was served after the packet the owner names: the
    // stamp is too old, and the port must look instead of taking the socket
    // as empty.
    {"ADrainedStampOlderThanTheLastEdge",
     "",
     {Sends("one"), Readable(), Only(Step::ExpectReady), OwnerGets(16, "one"), Sends("two"), Only(Step::ServeEvents),
      Readable(true), Only(Step::ExpectReady), OwnerGets(16, "two")}},
    {"ReadinessAfterTheStreamEnded",
     "",
     {Sends("last"), Only(Step::PeerEnds), Readable(), Only(Step::ExpectReady), OwnerGets(16, "last"), Readable(true),
      Only(Step::ExpectReady), OwnerGets(16, "")}},
    {"CloseWithAReadPending",
     "",
     {Recv(16), Only(Step::Close), Failed(), Only(Step::ExpectNothing)}},
    {"CloseWithAReadinessReadPending",
     "",
     {Readable(), Only(Step::Close), Failed()}},
};

class IoPortEdgeScriptTest : public IoPortTest, public testing::WithParamInterface<EdgeCase> {
protected:
    IoPortPacket NextPacket()
    {
        IoPortPacket packet;
        EXPECT_TRUE(m_port.Wait(kPatience, &packet)) << "no packet came";
        return packet;
    }
};

TEST_P(IoPortEdgeScriptTest, PlaysTheScript)
{
    const EdgeCase& run = GetParam();
    TcpPair pair = NewPair();
    if (*run.early) {
        ASSERT_TRUE(WriteAll(pair.far, run.early));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(m_port.Associate(pair.near, 3, kEdge), 0);
    char buffer[64];
    int marker = 0;
    uint64_t stamp = 0;
    for (size_t i = 0; i < run.steps.size(); ++i) {
        const Step& step = run.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        IoPortPacket packet;
        switch (step.kind) {
        case Step::PeerSends:
            ASSERT_TRUE(WriteAll(pair.far, step.text));
            break;
        case Step::PeerEnds:
            ASSERT_EQ(shutdown(pair.far, SHUT_WR), 0);
            break;
        case Step::PeerResets:
            ResetByPeer(pair.far);
            ForgetFar(pair.far);
            break;
        case Step::PostRecv:
            memset(buffer, '#', sizeof buffer);
            ASSERT_EQ(m_port.PostRecv(pair.near, buffer, static_cast<size_t>(step.size), buffer),
                      IoPort::kIoPending);
            break;
        case Step::PostReadable:
            ASSERT_EQ(m_port.PostReadable(pair.near, &marker, step.drained ? stamp : 0), IoPort::kIoPending);
            break;
        case Step::OwnerReceives: {
            ssize_t n = recv(pair.near, buffer, static_cast<size_t>(step.size), MSG_DONTWAIT);
            ASSERT_GE(n, 0) << strerror(errno);
            EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), step.text);
            break;
        }
        case Step::ServeEvents:
            // Loopback bytes and FINs are in the socket when the send returns.
            EXPECT_FALSE(m_port.Wait(50, &packet)) << "packet with " << packet.bytes << " bytes";
            break;
        case Step::ExpectNothing:
            EXPECT_FALSE(m_port.Wait(150, &packet)) << "packet with " << packet.bytes << " bytes";
            break;
        case Step::ExpectRead:
            packet = NextPacket();
            ASSERT_TRUE(packet.ok) << packet.error;
            EXPECT_EQ(packet.key, 3u);
            EXPECT_EQ(packet.overlapped, buffer);
            EXPECT_EQ(std::string(buffer, packet.bytes), step.text);
            break;
        case Step::ExpectReady:
            packet = NextPacket();
            ASSERT_TRUE(packet.ok) << packet.error;
            EXPECT_EQ(packet.overlapped, &marker);
            EXPECT_EQ(packet.bytes, 0u);
            stamp = packet.eventStamp;
            break;
        case Step::ExpectFailed:
            packet = NextPacket();
            EXPECT_FALSE(packet.ok);
            EXPECT_EQ(packet.error, step.size);
            break;
        case Step::Close:
            ASSERT_EQ(m_port.CloseSocket(pair.near), 0);
            ForgetNear(pair.near);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IoPortEdgeScriptTest, testing::ValuesIn(kEdgeCases),
                         CaseName());

// Write requests of an edge-associated socket: at once while it has room,
// else once the peer has read; a socket filled by sends that never failed
// (its owner judged the room itself) gets its packet too.
TEST_F(IoPortWritableTest, AnEdgeSocketReportsRoomAtOnceOrWhenItFreesUp)
{
    enum class Fill { None, UntilASendFails, WithoutAFailedSend };
    for (Fill fill : {Fill::None, Fill::UntilASendFails, Fill::WithoutAFailedSend}) {
        SCOPED_TRACE(static_cast<int>(fill));
        TcpPair pair = fill == Fill::UntilASendFails ? NewFullPair() : NewPair();
        ASSERT_EQ(m_port.Associate(pair.near, 5, kEdge), 0);
        IoPortPacket packet;
        // Room at the association comes as an edge nobody asked for.
        EXPECT_FALSE(m_port.Wait(50, &packet));
        if (fill == Fill::WithoutAFailedSend) {
            int small = kSmallBuffer;
            ASSERT_EQ(setsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
            ASSERT_EQ(setsockopt(pair.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
            // Small sends, each taken whole, until the system's own figure of
            // what is queued says the buffer is full.
            const std::string piece(256, 'p');
            for (int i = 0; i < kMaxChunks; ++i) {
                int queued = 0;
                ASSERT_EQ(ioctl(pair.near, SIOCOUTQ, &queued), 0);
                int size = 0;
                socklen_t length = sizeof size;
                ASSERT_EQ(getsockopt(pair.near, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
                if (queued + 2 * static_cast<int>(piece.size()) > size / 2)
                    break;
                ASSERT_EQ(send(pair.near, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
                          static_cast<ssize_t>(piece.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        int marker = 0;
        ASSERT_EQ(m_port.PostWritable(pair.near, &marker), IoPort::kIoPending);
        if (fill == Fill::UntilASendFails) {
            EXPECT_FALSE(m_port.Wait(200, &packet)) << "no room, no packet";
        }
        packet = DrainPeerUntilPacket(pair.far);
        ExpectWritablePacket(packet, 5, &marker);
        EXPECT_TRUE(Drain(50).empty()) << "one request, one packet";
    }
}

// The end of a connect, whether it came before the association or after
// the request, is reported to an edge-associated socket's write request.
TEST_F(IoPortWritableTest, AnEdgeSocketsConnectReportsWritableWhenItEnds)
{
    for (bool endedEarly : {false, true}) {
        SCOPED_TRACE(endedEarly ? "connect ended before the association" : "connect under way");
        sockaddr_in address;
        int listener = BoundSocket(8, &address);
        ASSERT_GE(listener, 0);
        int fd = -1;
        int started = StartConnect(address, &fd);
        if (fd >= 0)
            m_near.push_back(fd);
        ASSERT_TRUE(started == EINPROGRESS || started == 0);
        if (endedEarly) {
            pollfd entry{fd, POLLOUT, 0};
            ASSERT_EQ(poll(&entry, 1, kPatience), 1);
        }
        ASSERT_EQ(m_port.Associate(fd, 21, kEdge), 0);
        int marker = 0;
        ASSERT_EQ(m_port.PostWritable(fd, &marker), IoPort::kIoPending);
        IoPortPacket packet;
        ASSERT_TRUE(m_port.Wait(kPatience, &packet));
        ExpectWritablePacket(packet, 21, &marker);
        EXPECT_EQ(SocketError(fd), 0);
        EXPECT_TRUE(Drain(50).empty());
        close(listener);
    }
}

// A socket closed without the port and replaced by a new one of the same
// number: the old one's edges (its file lives on) never reach the new one.
TEST_F(IoPortTest, AnEdgeSocketsOldEventsNeverReachANewSocketOfTheSameNumber)
{
    TcpPair old = NewPair();
    const int number = old.near;
    ASSERT_EQ(m_port.Associate(number, 1, kEdge), 0);
    int kept = dup(number);
    ASSERT_GE(kept, 0);
    ASSERT_EQ(close(number), 0);
    TcpPair fresh = NewPair();
    ASSERT_EQ(dup2(fresh.near, number), number);
    close(fresh.near);
    ForgetNear(fresh.near);
    ASSERT_EQ(m_port.Associate(number, 2, kEdge), 0);
    char buffer[16];
    ASSERT_EQ(m_port.PostRecv(number, buffer, sizeof buffer, buffer), IoPort::kIoPending);
    ASSERT_TRUE(WriteAll(old.far, "old"));
    IoPortPacket packet;
    EXPECT_FALSE(m_port.Wait(150, &packet)) << "packet for key " << packet.key;
    ASSERT_TRUE(WriteAll(fresh.far, "new"));
    ASSERT_TRUE(m_port.Wait(kPatience, &packet));
    EXPECT_EQ(packet.key, 2u);
    EXPECT_EQ(std::string(buffer, packet.bytes), "new");
    close(kept);
}

// Many sockets carry an echo-like exchange at once, each round sent in a
// few pieces so that bytes arrive while a receive runs, through several
// waiter threads that re-post each read: half the sockets post reads, half
// wait for readiness and receive by themselves, passing the drained stamp.
// A lost wake-up stalls a socket's round for good; the bytes carry their
// own offsets, so a gap or a repeat shows.
struct EdgeStressCase {
    const char* name;
    int waiters;
    int sockets;
    int rounds;
    int readSize;
};

void PrintTo(const EdgeStressCase& run, std::ostream* out)
{
    *out << run.name;
}

class IoPortEdgeStressTest : public IoPortTest, public testing::WithParamInterface<EdgeStressCase> {};

// The bytes of one socket's stream from the offset on: each byte tells its offset.
std::string StreamBytes(int socket, size_t offset, size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((offset + i) * 7 + static_cast<size_t>(socket) * 13);
    return bytes;
}

TEST_P(IoPortEdgeStressTest, EveryRoundArrivesWholeAndInOrder)
{
    const EdgeStressCase& run = GetParam();
    constexpr size_t kRoundBytes = 60;
    struct Stream {
        TcpPair pair;
        bool readiness = false;
        char buffer[64];
        std::atomic<size_t> received{0};
        uint64_t stamp = 0;
        uint64_t drained = 0;
        std::string failure;
    };
    std::vector<Stream> streams(run.sockets);
    std::mutex mutex;
    std::string failure;
    auto fail = [&](const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        if (failure.empty())
            failure = text;
    };
    for (int s = 0; s < run.sockets; ++s) {
        streams[s].pair = NewPair();
        streams[s].readiness = s % 2 == 1;
        ASSERT_EQ(m_port.Associate(streams[s].pair.near, static_cast<uintptr_t>(s + 1), kEdge), 0);
    }
    auto post = [&](Stream& stream) {
        int posted = stream.readiness
                         ? m_port.PostReadable(stream.pair.near, &stream, stream.drained)
                         : m_port.PostRecv(stream.pair.near, stream.buffer, static_cast<size_t>(run.readSize), &stream);
        if (posted != IoPort::kIoPending)
            fail("read not posted: " + std::to_string(posted));
    };
    auto take = [&](Stream& stream, int s, const char* bytes, size_t count) {
        size_t at = stream.received.load();
        if (StreamBytes(s, at, count) != std::string(bytes, count))
            fail("socket " + std::to_string(s) + ": wrong bytes at offset " + std::to_string(at));
        stream.received.store(at + count);
    };
    // Each socket's packets come one at a time: its handler needs no lock.
    WaiterGroup waiters(m_port, run.waiters, [&](const IoPortPacket& packet) {
        if (packet.key < 1 || packet.key > static_cast<uintptr_t>(run.sockets))
            return fail("unknown key");
        const int s = static_cast<int>(packet.key - 1);
        Stream& stream = streams[s];
        if (!packet.ok)
            return fail("failed packet, error " + std::to_string(packet.error));
        if (!stream.readiness) {
            if (packet.bytes == 0)
                return fail("end of stream");
            take(stream, s, stream.buffer, packet.bytes);
        } else {
            stream.drained = 0;
            ssize_t n = recv(stream.pair.near, stream.buffer, static_cast<size_t>(run.readSize), MSG_DONTWAIT);
            if (n == 0)
                return fail("end of stream");
            if (n > 0)
                take(stream, s, stream.buffer, static_cast<size_t>(n));
            if (n < run.readSize)
                stream.drained = packet.eventStamp;
        }
        post(stream);
    });
    for (Stream& stream : streams)
        post(stream);

    // Round r of every socket goes out once round r - 1 has been read whole;
    // a while without any round sent is a stall.
    std::vector<int> sentRounds(run.sockets, 0);
    int finished = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (finished < run.sockets &&
           std::chrono::steady_clock::now() - lastProgress < std::chrono::milliseconds(kPatience)) {
        bool progress = false;
        for (int s = 0; s < run.sockets; ++s) {
            Stream& stream = streams[s];
            int& round = sentRounds[s];
            if (round == run.rounds || stream.received.load() < kRoundBytes * static_cast<size_t>(round))
                continue;
            progress = true;
            const size_t offset = kRoundBytes * static_cast<size_t>(round);
            // Three pieces, the later ones likely landing while the first is received.
            const size_t cuts[] = {0, 7 + static_cast<size_t>(round % 11), 31 + static_cast<size_t>(round % 17),
                                   kRoundBytes};
            for (int piece = 0; piece < 3; ++piece)
                WriteAll(stream.pair.far, StreamBytes(s, offset + cuts[piece], cuts[piece + 1] - cuts[piece]));
            if (++round == run.rounds)
                ++finished;
        }
        if (progress)
            lastProgress = std::chrono::steady_clock::now();
        else
            std::this_thread::yield();
    }
    // The last rounds are read, or one socket stalls for good.
    bool done = Eventually([&] {
        for (Stream& stream : streams)
            if (stream.received.load() < kRoundBytes * static_cast<size_t>(run.rounds))
                return false;
        return true;
    });
    for (int s = 0; s < run.sockets && !done; ++s)
        if (streams[s].received.load() < kRoundBytes * static_cast<size_t>(run.rounds))
            ADD_FAILURE() << "socket " << s << (streams[s].readiness ? " (readiness)" : " (reads)") << " stalled at "
                          << streams[s].received.load() << " bytes";
    waiters.Stop();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(Waiters, IoPortEdgeStressTest,
                         testing::Values(EdgeStressCase{"OneWaiter", 1, 16, 300, 16},
                                         EdgeStressCase{"FourWaiters", 4, 32, 300, 16},
                                         EdgeStressCase{"FourWaitersLargeReads", 4, 32, 300, 64}),
                         CaseName());

}  // namespace
