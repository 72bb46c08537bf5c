/*
 * Exercises the pseudo-sockets of the SSH client: in-memory streams of a session context that are
 * reached by handle and sent to, received from, selected, shut down and closed through the SSHSOCK
 * calls. Each test makes its own TestSession, moves bytes through the calls or puts them straight
 * into a stream, and checks results, error numbers and log lines. Where a call may block, a
 * Watchdog runs beside it and ends the session if it does not come back. Tests of waiting use a
 * second thread as the other side of the stream, and join it before the session goes away.
 */
#include "ssh/transport/SshSock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "SshTestSession.h"
#include "platform/Sleep.h"

namespace {

using ssh_test::TestSession;

// The Winsock numbers for WSAEWOULDBLOCK, WSAENOTSOCK and WSAESHUTDOWN, which SSHSOCK_errno
// reports for the pseudo-sockets too.
constexpr int kWouldBlock = 10035;
constexpr int kNotSocket = 10038;
constexpr int kShutDown = 10058;

// Ends the session when a wait under test has not come back in time, so that
// a broken wait fails its test instead of hanging the run.
class Watchdog {
public:
    // Declare it after the session: its thread writes to vars, so it has to be destroyed, and
    // thereby joined, first.
    explicit Watchdog(SSHVars* vars, int seconds = 20)
        : m_thread([this, vars, seconds] {
              // Sleeps in steps of 10 ms, 2000 of them for the default 20 seconds, so that the
              // destructor waits for about one step and not for the whole time.
              for (int i = 0; i < seconds * 100 && !m_done; ++i)
                  SleepMilliseconds(10);
              if (!m_done) {
                  // Set ahead of the state, since the state change is what releases the waiting
                  // test, which then asks Fired().
                  m_fired = true;
                  vars->state = SSH_STATE_DISCONNECTED;
              }
          })
    {
    }
    ~Watchdog()
    {
        m_done = true;
        m_thread.join();
    }
    bool Fired() const { return m_fired; }

private:
    // The thread is declared last because members are initialised in this order: both flags must
    // exist before it starts to read them.
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

// Puts bytes into a stream as its other side would, without SSHSOCK_send. The lock is needed
// because a receive may be running on another thread.
void Append(TestSession& session, SshStreamIndex index, const std::string& bytes)
{
    SshStreamGuard guard(session->streams[index].lock);
    buffer_add(session.get(), &session.Stream(index), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Receives once and returns the bytes as a string. An error and an ended stream both give an empty
// string, so tell them apart by result.
std::string Receive(SSHVars* vars, SSHSOCK sock, int max, int* result)
{
    // max must not exceed these 256 bytes, as nothing here checks it; the callers ask for 100 at
    // most.
    char bytes[256] = {};
    *result = SSHSOCK_recv(vars, sock, bytes, max);
    return std::string(bytes, *result > 0 ? static_cast<size_t>(*result) : 0);
}

TEST(SshSockTest, SendAndReceiveMoveBytesAndCountThem)
{
    TestSession session;
    SSHSOCK out = session.Sock(SSH_STREAM_STDOUT);
    EXPECT_EQ(SSHSOCK_send(session.get(), out, "hello world", 11), 11);
    EXPECT_EQ(session.Contents(SSH_STREAM_STDOUT), "hello world");
    int result = 0;
    EXPECT_EQ(Receive(session.get(), out, 5, &result), "hello");
    // Asking for more than the stream holds returns the 6 bytes left and does not wait for the
    // rest.
    EXPECT_EQ(Receive(session.get(), out, 100, &result), " world");
    // Both directions add to one counter: 11 sent, then 5 and 6 received.
    EXPECT_EQ(session->stream_bytes[SSH_STREAM_STDOUT], 22);
    EXPECT_TRUE(session.host.Logged("SSHSOCK_send(stdout) sent 11 Byte(s)"));
    EXPECT_TRUE(session.host.Logged("SSHSOCK_recv(stdout) return 5 Byte(s)"));
    SSHSOCK in = session.Sock(SSH_STREAM_CONNECTION_IN);
    EXPECT_EQ(SSHSOCK_send(session.get(), in, "x", 1), 1);
    // The connection's own input stream is not counted, even after a successful send.
    EXPECT_EQ(session->stream_bytes[SSH_STREAM_CONNECTION_IN], 0);
}

TEST(SshSockTest, NonblockingReceiveOnAnEmptyStreamWouldBlock)
{
    TestSession session;
    SSHSOCK in = session.Sock(SSH_STREAM_CONNECTION_IN);
    ASSERT_EQ(SSHSOCK_set_nonblocking(session.get(), in), 0);
    char byte;
    // An empty stream has to give -1 with an error number here, because 0 is what a receive
    // returns once the session has ended.
    EXPECT_EQ(SSHSOCK_recv(session.get(), in, &byte, 1), -1);
    EXPECT_EQ(SSHSOCK_errno(session.get()), kWouldBlock);
}

TEST(SshSockTest, AnEndedSessionReleasesBlockingWaits)
{
    TestSession session;
    session->state = SSH_STATE_DISCONNECTED;
    Watchdog watchdog(session.get());
    SSHSOCK in = session.Sock(SSH_STREAM_CONNECTION_IN);
    char byte;
    EXPECT_EQ(SSHSOCK_recv(session.get(), in, &byte, 1), 0);
    SSHSOCK_SET readSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_add(in, &readSet);
    // A null timeout waits without limit, so only the ended session can bring this call back.
    EXPECT_EQ(SSHSOCK_select(session.get(), &readSet, nullptr, nullptr, nullptr), 0);
    EXPECT_FALSE(watchdog.Fired());
}

TEST(SshSockTest, BlockingReceiveReturnsWhatAnotherThreadAppends)
{
    TestSession session;
    session->state = SSH_STATE_CONNECTED;
    session->thread_running = 1;
    Watchdog watchdog(session.get());
    std::thread host([&] {
        // The pause gives the receive time to find the stream empty and start waiting.
        SleepMilliseconds(50);
        Append(session, SSH_STREAM_CONNECTION_IN, "0123456789");
    });
    int result = 0;
    std::string got = Receive(session.get(), session.Sock(SSH_STREAM_CONNECTION_IN), 100, &result);
    host.join();
    // The receive returns with the 10 bytes that came, not when all 100 asked for are there.
    EXPECT_EQ(result, 10);
    EXPECT_EQ(got, "0123456789");
    EXPECT_FALSE(watchdog.Fired());
}

// While a password prompt is open, select hides the waiting stdin bytes, but a direct receive
// still hands over what is already buffered. Once the stream is empty, a receive waits for the
// prompt to end, even if new bytes arrive before that.
TEST(SshSockTest, StdinWaitsWhileAPromptOwnsTheKeystrokes)
{
    TestSession session;
    session->state = SSH_STATE_CONNECTED;
    session->ui_state = UI_STATE_PASSWORD;
    SSHSOCK in = session.Sock(SSH_STREAM_STDIN);
    Append(session, SSH_STREAM_STDIN, "typed");
    SSHSOCK_SET readSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_add(in, &readSet);
    const SshTimeval now = {0, 0};
    EXPECT_EQ(SSHSOCK_select(session.get(), &readSet, nullptr, nullptr, &now), 0);
    EXPECT_EQ(SSHSOCK_isset(in, &readSet), 0);
    int result = 0;
    Receive(session.get(), in, 100, &result);
    ASSERT_EQ(result, 5);

    // Found empty, the receive keeps waiting until the prompt has ended.
    Watchdog watchdog(session.get());
    std::atomic<bool> promptEnded{false};
    std::thread proxy([&] {
        SleepMilliseconds(100);
        Append(session, SSH_STREAM_STDIN, "after");
        SleepMilliseconds(100);
        // Set before the prompt ends, so that a receive released by the change below finds it
        // true.
        promptEnded = true;
        session->ui_state = UI_STATE_NONE;
    });
    std::string got = Receive(session.get(), in, 100, &result);
    // Read before the join: afterwards the flag would be true even if the receive had returned too
    // early.
    bool endedFirst = promptEnded;
    proxy.join();
    EXPECT_EQ(got, "after");
    EXPECT_TRUE(endedFirst);
    EXPECT_FALSE(watchdog.Fired());
}

TEST(SshSockTest, SelectReportsReadableAndWritableStreams)
{
    TestSession session;
    SSHSOCK in = session.Sock(SSH_STREAM_CONNECTION_IN);
    SSHSOCK out = session.Sock(SSH_STREAM_CONNECTION_OUT);
    SSHSOCK_SET readSet;
    SSHSOCK_SET writeSet;
    SSHSOCK_SET exceptionSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_zero(&writeSet);
    SSHSOCK_zero(&exceptionSet);
    SSHSOCK_add(in, &readSet);
    SSHSOCK_add(out, &readSet);
    SSHSOCK_add(out, &writeSet);
    SSHSOCK_add(in, &exceptionSet);
    Append(session, SSH_STREAM_CONNECTION_IN, "data");
    // A zero timeout makes select look once and return; a null one would wait.
    const SshTimeval now = {0, 0};
    // The result counts entries over all sets: "in" can be read and "out" can be written. Select
    // also removes the entries that are not ready, here "out" from the read set and "in" from the
    // exception set.
    EXPECT_EQ(SSHSOCK_select(session.get(), &readSet, &writeSet, &exceptionSet, &now), 2);
    EXPECT_EQ(SSHSOCK_isset(in, &readSet), 1);
    EXPECT_EQ(SSHSOCK_isset(out, &readSet), 0);
    EXPECT_EQ(SSHSOCK_isset(out, &writeSet), 1);
    EXPECT_EQ(SSHSOCK_isset(in, &exceptionSet), 0);
    EXPECT_EQ(SSHSOCK_isset(in, &writeSet), 0);
    EXPECT_TRUE(session.host.Logged("SSHSOCK_select() socket \"connection_in\" can read"));
    EXPECT_TRUE(session.host.Logged("SSHSOCK_select() returned 2 socket(s)"));
}

TEST(SshSockTest, SelectWithATimeoutGivesUpAfterIt)
{
    TestSession session;
    Watchdog watchdog(session.get());
    SSHSOCK_SET readSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_add(session.Sock(SSH_STREAM_CONNECTION_IN), &readSet);
    // Seconds and microseconds, so 60 ms, far below the 20 seconds of the watchdog.
    const SshTimeval shortWait = {0, 60000};
    EXPECT_EQ(SSHSOCK_select(session.get(), &readSet, nullptr, nullptr, &shortWait), 0);
    EXPECT_EQ(SSHSOCK_isset(session.Sock(SSH_STREAM_CONNECTION_IN), &readSet), 0);
    EXPECT_FALSE(watchdog.Fired());
}

TEST(SshSockTest, SelectWakesWhenAnotherThreadAppends)
{
    TestSession session;
    session->thread_running = 1;
    Watchdog watchdog(session.get());
    SSHSOCK in = session.Sock(SSH_STREAM_CONNECTION_IN);
    SSHSOCK_SET readSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_add(in, &readSet);
    std::thread host([&] {
        SleepMilliseconds(30);
        Append(session, SSH_STREAM_CONNECTION_IN, "x");
    });
    // There is no timeout, so the byte appended after 30 ms is what ends this wait.
    EXPECT_EQ(SSHSOCK_select(session.get(), &readSet, nullptr, nullptr, nullptr), 1);
    host.join();
    EXPECT_EQ(SSHSOCK_isset(in, &readSet), 1);
    EXPECT_FALSE(watchdog.Fired());
}

// Each stream is shut in one direction only, and the matching call then fails with the shutdown
// error and a log line naming the stream.
TEST(SshSockTest, ShutdownStopsItsDirection)
{
    TestSession session;
    SSHSOCK in = session.Sock(SSH_STREAM_STDIN);
    SSHSOCK out = session.Sock(SSH_STREAM_STDOUT);
    ASSERT_EQ(SSHSOCK_shutdown(session.get(), in, SSHSOCK_SHUT_RECEIVE), 0);
    ASSERT_EQ(SSHSOCK_shutdown(session.get(), out, SSHSOCK_SHUT_SEND), 0);
    char byte;
    EXPECT_EQ(SSHSOCK_recv(session.get(), in, &byte, 1), -1);
    EXPECT_EQ(SSHSOCK_errno(session.get()), kShutDown);
    EXPECT_TRUE(session.host.Logged("SSHSOCK_recv(stdin) bCanReceive is FALSE"));
    EXPECT_EQ(SSHSOCK_send(session.get(), out, "x", 1), -1);
    EXPECT_EQ(SSHSOCK_errno(session.get()), kShutDown);
    EXPECT_TRUE(session.host.Logged("SSHSOCK_send(stdout) bCanSend is FALSE"));

    SSHSOCK_SET readSet;
    SSHSOCK_SET writeSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_zero(&writeSet);
    SSHSOCK_add(in, &readSet);
    SSHSOCK_add(out, &writeSet);
    const SshTimeval now = {0, 0};
    // The stream shut for receiving counts as readable, since a receive on it returns at once with
    // its error. The one shut for sending is not reported as writable, which leaves a total of 1.
    EXPECT_EQ(SSHSOCK_select(session.get(), &readSet, &writeSet, nullptr, &now), 1);
    EXPECT_EQ(SSHSOCK_isset(in, &readSet), 1);
    EXPECT_EQ(SSHSOCK_isset(out, &writeSet), 0);
    EXPECT_TRUE(session.host.Logged("SSHSOCK_select() socket \"stdin\" read error"));
}

TEST(SshSockTest, ClosingClearsTheContextHandleAndLaterCallsFail)
{
    TestSession session;
    SSHSOCK out = session.Sock(SSH_STREAM_STDOUT);
    ASSERT_EQ(SSHSOCK_close(session.get(), out), 0);
    // The context's handle is reset, while the local copy keeps the old value and stands for a
    // stale handle in the calls below.
    EXPECT_EQ(session.Sock(SSH_STREAM_STDOUT), SSHSOCK_none());
    EXPECT_EQ(SSHSOCK_send(session.get(), out, "x", 1), -1);
    EXPECT_EQ(SSHSOCK_errno(session.get()), kNotSocket);
    EXPECT_EQ(SSHSOCK_close(session.get(), out), -1);
    EXPECT_EQ(SSHSOCK_isatty(out), 0);
    EXPECT_EQ(session.Contents(SSH_STREAM_STDOUT), "");
}

// One call to try on a bad handle. The lambdas capture nothing, so they convert to a plain
// function pointer.
struct InvalidCase {
    const char* name;
    int (*call)(SSHVars*, SSHSOCK);
    const char* message;  // with the handle's low word, or null
};

TEST(SshSockTest, InvalidHandlesFailWithTheirMessage)
{
    const InvalidCase cases[] = {
        {"recv", [](SSHVars* v, SSHSOCK h) {
             char b;
             return SSHSOCK_recv(v, h, &b, 1);
         }, "SSHSOCK_recv(0x%08X) invalid socket"},
        {"send", [](SSHVars* v, SSHSOCK h) { return SSHSOCK_send(v, h, "x", 1); }, "SSHSOCK_send(0x%08X) invalid socket"},
        {"shutdown", [](SSHVars* v, SSHSOCK h) { return SSHSOCK_shutdown(v, h, 3); },
         "SSHSOCK_shutdown(0x%08X) invalid socket"},
        {"nonblocking", [](SSHVars* v, SSHSOCK h) { return SSHSOCK_set_nonblocking(v, h); },
         "SSHSOCK_set_nonblocking(0x%08X) invalid socket"},
        {"close", [](SSHVars* v, SSHSOCK h) { return SSHSOCK_close(v, h); }, nullptr},
        {"select", [](SSHVars* v, SSHSOCK h) {
             SSHSOCK_SET set;
             SSHSOCK_zero(&set);
             SSHSOCK_add(h, &set);
             const SshTimeval now = {0, 0};
             // The handle goes in as the write set, which is why the message speaks of a write
             // socket.
             return SSHSOCK_select(v, nullptr, &set, nullptr, &now);
         }, "SSHSOCK_select() invalid write socket 0x%08X (<invalid>)"},
    };
    for (const InvalidCase& c : cases) {
        // Both forms of a bad handle are tried; the cast gives the two list entries the same type.
        for (SSHSOCK handle : {SSHSOCK_none(), static_cast<SSHSOCK>(nullptr)}) {
            SCOPED_TRACE(std::string(c.name) + (handle == nullptr ? " null" : " none"));
            TestSession session;
            EXPECT_EQ(c.call(session.get(), handle), -1);
            EXPECT_EQ(SSHSOCK_errno(session.get()), kNotSocket);
            if (c.message != nullptr) {
                char expected[128];
                // %08X takes an unsigned int, so a 64-bit handle is cut to its low 32 bits.
                snprintf(expected, sizeof expected, c.message, static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
                EXPECT_TRUE(session.host.Logged(expected)) << expected;
            }
            // A bad handle is only an error return: the session stays in the state it started
            // with.
            EXPECT_EQ(session->state, SSH_STATE_VERSION);
        }
    }
}

// The sender writes "0;" to "1999;", 8890 bytes in all, while this thread reads in pieces that do
// not line up with the chunks. sent belongs to the sender until the join and is compared only
// after it.
TEST(SshSockTest, StreamsCarryEveryByteInOrderBetweenTwoThreads)
{
    TestSession session;
    session->state = SSH_STATE_CONNECTED;
    session->thread_running = 1;
    Watchdog watchdog(session.get(), 60);
    constexpr int kChunks = 2000;
    std::string sent;
    std::thread proxy([&] {
        SSHSOCK out = session.Sock(SSH_STREAM_CONNECTION_IN);
        for (int i = 0; i < kChunks; ++i) {
            std::string chunk = std::to_string(i) + ";";
            sent += chunk;
            SSHSOCK_send(session.get(), out, chunk.data(), static_cast<int>(chunk.size()));
            // A short rest every 97 chunks lets the reader catch up, so that it also meets an
            // empty stream.
            if (i % 97 == 0)
                SleepMilliseconds(1);
        }
    });
    std::string received;
    SSHSOCK in = session.Sock(SSH_STREAM_CONNECTION_IN);
    // The limit of 16000 reads is above the 8890 bytes sent, so even reads of a single byte would
    // reach the end.
    for (int reads = 0; reads < kChunks * 8; ++reads) {
        char bytes[37];
        int n = SSHSOCK_recv(session.get(), in, bytes, sizeof bytes);
        if (n <= 0)
            break;
        received.append(bytes, static_cast<size_t>(n));
        // "1999;" occurs only as the last chunk, so it marks the end; another receive would wait
        // for bytes that never come.
        if (received.size() >= 5 && received.compare(received.size() - 5, 5, "1999;") == 0)
            break;
    }
    proxy.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_FALSE(watchdog.Fired());
}

TEST(SshSockTest, ASendBeyondTheBufferLimitEndsTheSessionAndFreesTheLock)
{
    TestSession session;
    session->options.log_level = SSH_LOG_DEBUG3;
    SSHSOCK err = session.Sock(SSH_STREAM_STDERR);
    // 1,048,577 bytes, one more than 1 MiB.
    std::string big(0x100001, 'b');
    EXPECT_TRUE(ssh_test::Abandoned([&] { SSHSOCK_send(session.get(), err, big.data(), static_cast<int>(big.size())); }));
    EXPECT_EQ(session->state, SSH_ERR_BUFFER);
    // The send is abandoned halfway, and its lock on the stream must be given back on that path
    // too, or the other side could no longer use the stream.
    EXPECT_TRUE(session->streams[SSH_STREAM_STDERR].lock.TryLock());
    session->streams[SSH_STREAM_STDERR].lock.Unlock();
}

}  // namespace
