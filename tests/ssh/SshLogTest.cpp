/*
 * Checks where a log message of the SSH client goes and what an error does to its session. A
 * message can reach two places, the proxy's log through the host and the client's screen through
 * the stderr stream, and each has its own level and its own way of being shut off. The error and
 * fatal tests then follow the code and text kept in the session, where the first failure stays.
 * The last tests cover threads: fatal acts differently on the connection thread than on another
 * one, and two threads may report errors at the same time.
 */
#include "ssh/SshLog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "SshTestSession.h"
#include "platform/SystemThread.h"
#include "runtime/LogLevel.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::TestSession;

// Turns a level number into the matching call, so the level table can be run in a loop. The
// message is passed as an argument to "%s", so a percent sign in it would not be read as a format.
void LogAt(int level, SSHVars* vars, const char* message)
{
    switch (level) {
    case SSH_LOG_INFO:
        log_info(vars, "%s", message);
        break;
    case SSH_LOG_VERBOSE:
        verbose(vars, "%s", message);
        break;
    case SSH_LOG_DEBUG1:
        debug(vars, "%s", message);
        break;
    case SSH_LOG_DEBUG2:
        debug2(vars, "%s", message);
        break;
    case SSH_LOG_DEBUG3:
        debug3(vars, "%s", message);
        break;
    default:
        // Code 0 logs the error without recording it in the session.
        error(vars, 0, "%s", message);
        break;
    }
}

// One level with the two results expected from it: the level the host is given and the text the
// user sees.
struct LevelCase {
    int sshLevel;
    int proxyLevel;
    const char* screenLine;  // with the default log level 3, or null
};

// The scales do not match by name: SSH verbose and debug1 become LOG_DEBUG, while debug2 and
// debug3 become LOG_VERBOSE.
TEST(SshLogTest, LevelsMapToProxyLevelsAndUpToInfoReachTheScreen)
{
    const LevelCase cases[] = {
        {SSH_LOG_ERROR, LOG_ERROR, "error: message 2\r\n"},
        {SSH_LOG_INFO, LOG_INFO, "info: message 3\r\n"},
        {SSH_LOG_VERBOSE, LOG_DEBUG, nullptr},
        {SSH_LOG_DEBUG1, LOG_DEBUG, nullptr},
        {SSH_LOG_DEBUG2, LOG_VERBOSE, nullptr},
        {SSH_LOG_DEBUG3, LOG_VERBOSE, nullptr},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.sshLevel);
        TestSession session;
        std::string message = "message " + std::to_string(c.sshLevel);
        LogAt(c.sshLevel, session.get(), message.c_str());
        // Exactly one line, so a message is neither dropped nor sent twice to the host.
        ASSERT_EQ(session.host.lines.size(), 1u);
        EXPECT_EQ(session.host.lines[0].level, c.proxyLevel);
        // The two copies are dressed differently. The proxy line gets the host prefix and no level
        // word or line end; the screen line gets the level word and CR LF.
        EXPECT_EQ(session.host.lines[0].line, "Host1: SSH: " + message);
        EXPECT_EQ(session.Contents(SSH_STREAM_STDERR), c.screenLine != nullptr ? c.screenLine : "");
        EXPECT_EQ(session.Contents(SSH_STREAM_STDOUT), "");
    }
}

// The host stops at LOG_INFO while the session allows debug1, so the first message passes one
// filter and the second passes neither.
TEST(SshLogTest, TheSinkFiltersByEachSidesLevel)
{
    TestSession session;
    session.host.level = LOG_INFO;
    session->options.log_level = SSH_LOG_DEBUG1;
    debug(session.get(), "reaches the screen only");
    debug2(session.get(), "reaches nobody");
    EXPECT_TRUE(session.host.lines.empty());
    const std::string line = "debug1: reaches the screen only\r\n";
    EXPECT_EQ(session.Contents(SSH_STREAM_STDERR), line);
    // Log text counts as stream output, line end included: 8 characters of prefix, 23 of message
    // and 2 for CR LF make 33 bytes.
    EXPECT_EQ(session->stream_bytes[SSH_STREAM_STDERR], static_cast<int32_t>(line.size()));
}

TEST(SshLogTest, ScreenCopyStopsOnceTheStderrStreamIsClosedAndProxyLineOnceTheHostIsGone)
{
    TestSession session;
    SSHSOCK_close(session.get(), session.Sock(SSH_STREAM_STDERR));
    log_info(session.get(), "after close");
    EXPECT_EQ(session.Contents(SSH_STREAM_STDERR), "");
    EXPECT_TRUE(session.host.Logged("after close"));
    // This clears the session's pointer; the recorder object itself lives on in the test and can
    // still be asked what it received.
    session->host = nullptr;
    log_info(session.get(), "after teardown");
    EXPECT_FALSE(session.host.Logged("after teardown"));
}

// At this level any debug message logged while the screen line is being written would be shown
// too. The exact comparison leaves room for one line.
TEST(SshLogTest, AScreenLineAtTheMostDebugLevelDoesNotFeedItself)
{
    TestSession session;
    session->options.log_level = SSH_LOG_DEBUG3;
    debug3(session.get(), "once");
    EXPECT_EQ(session.Contents(SSH_STREAM_STDERR), "debug3: once\r\n");
}

// The limits include what is put around the message, so "info: " and the line end have to fit into
// the 1024 bytes along with the text. Cutting must not lose the final CR LF, or the next line
// would run on.
TEST(SshLogTest, LongMessagesAreCutAndStillEndTheirLine)
{
    TestSession session;
    std::string text(3000, 'x');
    log_info(session.get(), "%s", text.c_str());
    std::string screen = session.Contents(SSH_STREAM_STDERR);
    EXPECT_LE(screen.size(), 1024u);
    EXPECT_EQ(screen.substr(screen.size() - 2), "\r\n");
    EXPECT_EQ(screen.substr(0, 8), "info: xx");
    ASSERT_EQ(session.host.lines.size(), 1u);
    EXPECT_LE(session.host.lines[0].line.size(), 1023u);
}

TEST(SshLogTest, TheFirstErrorWinsAndLaterOnesAreOnlyLogged)
{
    TestSession session;
    EXPECT_TRUE(Abandoned([&] { fatal(session.get(), SSH_ERR_PROTOCOL, "first %d", 1); }));
    // The second fatal still leaves its caller, though it no longer changes the recorded code or
    // text.
    EXPECT_TRUE(Abandoned([&] { fatal(session.get(), SSH_ERR_BUFFER, "second %d", 2); }));
    error(session.get(), SSH_ERR_MAC, "third");
    EXPECT_EQ(session->state, SSH_ERR_PROTOCOL);
    EXPECT_STREQ(session->error_text, "first 1");
    EXPECT_TRUE(session.host.Logged("second 2"));
    EXPECT_TRUE(session.host.Logged("third"));
    EXPECT_EQ(session.Contents(SSH_STREAM_STDERR), "error: first 1\r\nerror: second 2\r\nerror: third\r\n");
}

// Two cases in which error logs but does not record: code 0, and a session that is already
// disconnected, whose state must not turn back into an error.
TEST(SshLogTest, CodeZeroOnlyWarnsAndAnEndedSessionRecordsNothing)
{
    TestSession session;
    error(session.get(), 0, "a warning");
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
    EXPECT_STREQ(session->error_text, "");
    session->state = SSH_STATE_DISCONNECTED;
    error(session.get(), SSH_ERR_CHANNEL, "too late");
    EXPECT_EQ(session->state, SSH_STATE_DISCONNECTED);
    EXPECT_STREQ(session->error_text, "");
    EXPECT_TRUE(session.host.Logged("too late"));
}

TEST(SshLogTest, ErrorTextIsCutTo499Characters)
{
    TestSession session;
    std::string text(700, 'e');
    error(session.get(), SSH_ERR_AUTH, "%s", text.c_str());
    // The text is cut, not refused; 499 characters and the closing null take 500 bytes.
    EXPECT_EQ(std::string(session->error_text), text.substr(0, 499));
}

TEST(SshLogTest, FatalCarriesItsCodeToTheBoundary)
{
    TestSession session;
    // Starts at 0, so a fatal that simply returned would fail the comparison.
    int caught = 0;
    try {
        fatal(session.get(), SSH_ERR_COMPRESS, "stop");
    } catch (const SshFatal& failure) {
        caught = failure.Code();
    }
    EXPECT_EQ(caught, SSH_ERR_COMPRESS);
}

TEST(SshLogTest, FatalOnTheConnectionThreadEndsThatThreadOnly)
{
    TestSession session;
    session->thread_running = 1;
    // Starts as true, so the false checked below has to come from ssh_run_guarded.
    bool completed = true;
    std::thread connection([&] {
        // Set on the new thread before fatal runs, because fatal recognizes the connection thread
        // by this id.
        session->thread_id = CurrentThreadId();
        completed = ssh_run_guarded([&] { fatal(session.get(), SSH_ERR_HOST_KEY, "Host key verification failed."); });
    });
    // The session fields are read after the join, when the thread can no longer change them.
    connection.join();
    EXPECT_FALSE(completed);
    EXPECT_EQ(session->thread_running, 0u);
    EXPECT_EQ(session->stop_requested, 0u);
    EXPECT_EQ(session->state, SSH_ERR_HOST_KEY);
    char killed[64];
    snprintf(killed, sizeof killed, "SSH thread 0x%08X killed", static_cast<unsigned>(session->thread_id.load()));
    EXPECT_TRUE(session.host.Logged(killed));
}

TEST(SshLogTest, FatalOnAProxyThreadRaisesTheStopAndLeavesTheConnectionThreadRunning)
{
    TestSession session;
    session->thread_running = 1;
    // An id that is not the caller's makes the test thread count as a proxy thread, without
    // starting a second one. fatal then has to ask the connection thread to stop and leave its
    // running flag set.
    session->thread_id = CurrentThreadId() + 1;
    EXPECT_TRUE(Abandoned([&] { fatal(session.get(), SSH_ERR_CLIENT_IO, "write failed"); }));
    EXPECT_EQ(session->thread_running, 1u);
    EXPECT_EQ(session->stop_requested, 1u);
    EXPECT_EQ(session->state, SSH_ERR_CLIENT_IO);
}

// Either thread may win, so the test accepts both codes but demands the text that belongs to the
// winning one. Code and text must therefore be recorded as one step. Twenty rounds give the race
// more chances to show.
TEST(SshLogTest, ErrorsFromTwoThreadsRecordExactlyOne)
{
    for (int round = 0; round < 20; ++round) {
        TestSession session;
        std::thread other([&] { error(session.get(), SSH_ERR_MAC, "from the other thread"); });
        error(session.get(), SSH_ERR_CRYPTO, "from this thread");
        other.join();
        int32_t state = session->state;
        ASSERT_TRUE(state == SSH_ERR_MAC || state == SSH_ERR_CRYPTO);
        EXPECT_STREQ(session->error_text, state == SSH_ERR_MAC ? "from the other thread" : "from this thread");
    }
}

}  // namespace
