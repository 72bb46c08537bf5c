#include "proxy/channels/OutputBacklog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/TcpSocket.h"

namespace {

// Rounds that one drain may take.
constexpr int kMaxRounds = 10000;

std::string Pattern(size_t offset, size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>(((offset + i) * 2654435761u) >> 13);
    return data;
}

// Bytes the allocator has handed out and not got back (0 where a sanitizer
// runs its own allocator and glibc counts nothing).
size_t BytesInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A backlog sending into one end of a socket pair whose small send buffer
// takes only part of a burst; the test reads the other end when it chooses.
class OutputBacklogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        int small = 8192;
        ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        m_socket = std::make_unique<CTcpSocket>(fds[0]);
        m_peer = fds[1];
    }
    void TearDown() override
    {
        m_socket.reset();
        if (m_peer >= 0)
            close(m_peer);
    }

    // What the peer's end holds now, appended to m_received.
    void PeerReads()
    {
        char buffer[65536];
        for (int i = 0; i < kMaxRounds; ++i) {
            ssize_t n = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                return;
            m_received.append(buffer, static_cast<size_t>(n));
        }
    }

    // Sends and lets the peer read until nothing is held; false when it
    // did not drain or the socket failed.
    bool DrainToPeer()
    {
        for (int round = 0; round < kMaxRounds; ++round) {
            int held = m_backlog.SendAvailable(m_socket.get());
            if (held < 0)
                return false;
            PeerReads();
            if (held == 0)
                return true;
            pollfd entry{m_socket->GetHandle(), POLLOUT, 0};
            poll(&entry, 1, 100);
        }
        return false;
    }

    int PeerQueued() const
    {
        int queued = -1;
        return ioctl(m_peer, FIONREAD, &queued) == 0 ? queued : -1;
    }

    bool Append(const std::string& data)
    {
        return m_backlog.Append(data.data(), static_cast<int>(data.size()));
    }

    COutputBacklog m_backlog;
    std::unique_ptr<CTcpSocket> m_socket;
    int m_peer = -1;
    std::string m_received;
};

TEST_F(OutputBacklogTest, SendsFromTheFrontWhatTheSocketTakesAndKeepsTheRest)
{
    const std::string burst = Pattern(0, 1 << 20);
    ASSERT_TRUE(Append(burst));
    EXPECT_EQ(m_backlog.Size(), static_cast<int>(burst.size()));

    int held = m_backlog.SendAvailable(m_socket.get());
    ASSERT_GT(held, 0) << "the socket took it all";
    ASSERT_LT(held, static_cast<int>(burst.size())) << "the socket took nothing";
    EXPECT_EQ(m_backlog.Size(), held);
    EXPECT_EQ(m_backlog.SendAvailable(m_socket.get()), held) << "a full socket takes nothing more";
    PeerReads();
    EXPECT_EQ(m_received, burst.substr(0, burst.size() - static_cast<size_t>(held)));

    ASSERT_TRUE(DrainToPeer());
    EXPECT_TRUE(m_backlog.Empty());
    EXPECT_TRUE(m_received == burst);
}

// Appends, reservations committed in part and partial sends in every mix:
// the peer gets each byte once, in the order it was added.
TEST_F(OutputBacklogTest, KeepsTheOrderAcrossManyAppendsReservationsAndPartialSends)
{
    const int sizes[] = {1, 7, 100, 1500, 5000, 20000, 70000};
    std::string added;
    for (int step = 0; step < 600; ++step) {
        const int size = sizes[step % 7];
        if (step % 3 == 2) {
            // A reservation of which only part is written and committed.
            char* target = m_backlog.Reserve(size + 64);
            ASSERT_NE(target, nullptr);
            std::string piece = Pattern(added.size(), static_cast<size_t>(size));
            memcpy(target, piece.data(), piece.size());
            m_backlog.Commit(size);
            added += piece;
        } else {
            std::string piece = Pattern(added.size(), static_cast<size_t>(size));
            ASSERT_TRUE(Append(piece));
            added += piece;
        }
        if (step % 2 == 0) {
            ASSERT_GE(m_backlog.SendAvailable(m_socket.get()), 0);
        }
        if (step % 5 == 0)
            PeerReads();
        // What left the backlog is with the peer, read or still queued.
        ASSERT_EQ(m_backlog.Size(), static_cast<int>(added.size() - m_received.size()) - PeerQueued())
            << "step " << step;
    }
    ASSERT_TRUE(DrainToPeer());
    EXPECT_EQ(m_received.size(), added.size());
    EXPECT_TRUE(m_received == added) << "bytes lost, doubled or out of order";
}

TEST_F(OutputBacklogTest, ALargeBurstGivesItsMemoryBackOnceDrained)
{
    // Grows the buffer once so that the figures below see no first allocation.
    ASSERT_TRUE(Append("warm"));
    ASSERT_TRUE(DrainToPeer());
    m_received.clear();
    const std::string burst = Pattern(0, 8u << 20);
    m_received.reserve(burst.size() + 65536);
    const size_t before = BytesInUse();
    ASSERT_TRUE(Append(burst));
    EXPECT_GE(BytesInUse(), before + (before > 0 ? burst.size() : 0));
    ASSERT_TRUE(DrainToPeer());
    EXPECT_TRUE(m_received == burst);
    EXPECT_LT(BytesInUse(), before + COutputBacklog::kKeptCapacity + 4096) << "the burst's buffer is still held";

    // A wiped backlog gives it back as well.
    ASSERT_TRUE(Append(burst));
    m_backlog.Clear();
    EXPECT_TRUE(m_backlog.Empty());
    EXPECT_LT(BytesInUse(), before + COutputBacklog::kKeptCapacity + 4096);
    EXPECT_EQ(m_backlog.SendAvailable(m_socket.get()), 0);
}

TEST_F(OutputBacklogTest, ReservationsThatCannotBeHadLeaveWhatIsHeld)
{
    ASSERT_TRUE(Append("held"));
    const int refused[] = {0, -1, (1 << 30) + 1};
    for (int n : refused)
        EXPECT_EQ(m_backlog.Reserve(n), nullptr) << n;
    EXPECT_TRUE(m_backlog.Append("", 0));
    EXPECT_EQ(m_backlog.Size(), 4);
    ASSERT_TRUE(DrainToPeer());
    EXPECT_EQ(m_received, "held");
}

struct FailedSocketCase {
    const char* name;
    bool peerClosed;
    bool noSocket;
    bool holdsBytes;
    int result;
};

void PrintTo(const FailedSocketCase& c, std::ostream* out)
{
    *out << c.name;
}

class OutputBacklogFailedSocketTest : public OutputBacklogTest, public testing::WithParamInterface<FailedSocketCase> {};

// A socket that failed (or none at all) gives -1 while bytes are held; with
// nothing held there is nothing to fail.
TEST_P(OutputBacklogFailedSocketTest, AFailedSocketGivesMinusOne)
{
    const FailedSocketCase& c = GetParam();
    SCOPED_TRACE(c.name);
    COutputBacklog backlog;
    if (c.holdsBytes) {
        ASSERT_TRUE(backlog.Append("abc", 3));
    }
    if (c.peerClosed) {
        close(m_peer);
        m_peer = -1;
    }
    EXPECT_EQ(backlog.SendAvailable(c.noSocket ? nullptr : m_socket.get()), c.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputBacklogFailedSocketTest, testing::Values(
    FailedSocketCase{"peer closed, bytes held", true, false, true, -1},
    FailedSocketCase{"peer closed, nothing held", true, false, false, 0},
    FailedSocketCase{"no socket, bytes held", false, true, true, -1},
    FailedSocketCase{"no socket, nothing held", false, true, false, 0}));

}  // namespace
