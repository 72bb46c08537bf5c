/*
 * Exercises the small helpers of the SSH code: splitting and joining C strings, big-endian words,
 * the wall clock, nonblocking sockets and the pool of random words. The string and byte helpers
 * work on local buffers, while the others that need a session get one from TestSession, whose host
 * keeps the log lines for checking. Random words are drawn inside ssh_run_guarded, and its true
 * result is asserted before the session's counter and pool are compared with the words drawn.
 */
#include "ssh/SshUtil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "SshTestSession.h"
#include "ssh/SshRandom.h"

namespace {

using ssh_test::TestSession;

struct StrsepCase {
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
};

TEST(SshUtilTest, StrsepSplitsAtEveryDelimiterAndEndsWithNull)
{
    const StrsepCase cases[] = {
        {"a,b", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {"a, b;c", ", ;", {"a", "", "b", "c"}},
        {"", ",", {""}},
        {"trailing,", ",", {"trailing", ""}},
        {"none", ",", {"none"}},
    };
    for (const StrsepCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The tokens come back as C strings inside the text, so delimiters are overwritten with
        // zero bytes and the case needs a writable copy.
        std::string storage = c.text;
        char* cursor = storage.data();
        std::vector<std::string> tokens;
        // The bound of ten turns a cursor that fails to become null into a failed comparison
        // instead of an endless loop; the longest case has four tokens.
        for (int i = 0; i < 10 && cursor != nullptr; ++i)
            tokens.emplace_back(ssh_strsep(&cursor, c.delimiters));
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(ssh_strsep(&cursor, c.delimiters), nullptr);
    }
}

TEST(SshUtilTest, StrlcatAppendsAtMostNAndAnswersTheFullLength)
{
    char text[16] = "abc";
    // The count limits the characters taken, not the buffer: three of "defgh" make "abcdef", yet
    // the answer is 3 + 5 = 8, the length without the cut.
    EXPECT_EQ(ssh_strlcat(text, "defgh", 3), 8u);
    EXPECT_STREQ(text, "abcdef");
    EXPECT_EQ(ssh_strlcat(text, "", 3), 6u);
    EXPECT_EQ(ssh_strlcat(text, "xy", 10), 8u);
    EXPECT_STREQ(text, "abcdefxy");
}

TEST(SshUtilTest, CutAtNewlineStopsAtTheFirstCrOrLf)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SSH-2.0-x\r\n", "SSH-2.0-x"}, {"a\nb\r", "a"}, {"plain", "plain"}, {"\r", ""}};
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        cut_at_newline(text.data());
        // The zero byte is written in place and the string object keeps its old size, so the
        // result has to be read through c_str().
        EXPECT_STREQ(text.c_str(), expected);
    }
}

TEST(SshUtilTest, BigEndianWordsRoundTrip)
{
    uint8_t bytes[4];
    write_be32(bytes, 0xA1B2C3D4);
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[3], 0xD4);
    EXPECT_EQ(read_be32(bytes), 0xA1B2C3D4u);
    write_be16(bytes, 0xFE01);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(read_be16(bytes), 0xFE01);
}

TEST(SshUtilTest, TimeIsWallClockSeconds)
{
    // Bounded by the precise wall clock: time() may lag it by a tick across
    // a second's boundary.
    struct timespec clock;
    clock_gettime(CLOCK_REALTIME, &clock);
    time_t before = clock.tv_sec;
    double now = time_now_seconds();
    clock_gettime(CLOCK_REALTIME, &clock);
    time_t after = clock.tv_sec;
    EXPECT_GE(now, static_cast<double>(before));
    // The result may carry a fraction: with a later reading of 100 seconds, 100.9 is still right,
    // hence the bound of 101.
    EXPECT_LT(now, static_cast<double>(after + 1));
}

TEST(SshUtilTest, NonblockingModeIsLoggedWithTheStream)
{
    TestSession session;
    EXPECT_EQ(stream_set_nonblocking(session.get(), session.Sock(SSH_STREAM_STDIN)), 0);
    EXPECT_EQ(session.Sock(SSH_STREAM_STDIN)->blocking, 0);
    EXPECT_EQ(stream_set_nonblocking(session.get(), SSHSOCK_none()), -1);
    EXPECT_TRUE(session.host.Logged("SSHSOCK_set_noblocking(-1): 10038"));
}

TEST(SshRandomTest, ThePoolIsHandedOutFromItsLastWordAndRefilledAfter256)
{
    TestSession session;
    uint32_t first = 0;
    ASSERT_TRUE(ssh_run_guarded([&] { first = ssh_random32(session.get()); }));
    EXPECT_EQ(session->random_count, 255);
    EXPECT_EQ(first, session->random_pool[255]);
    uint32_t word = 0;
    ASSERT_TRUE(ssh_run_guarded([&] {
        // The first draw took word 255, so these 255 draws read words 254 down to 0.
        for (int i = 1; i < 256; ++i) {
            word = ssh_random32(session.get());
            EXPECT_EQ(word, session->random_pool[255 - i]);
        }
    }));
    EXPECT_EQ(session->random_count, 0);
    // With the counter at 0 the next draw has to refill the pool, which overwrites this slot, so
    // the old word is saved first.
    uint32_t oldLast = session->random_pool[255];
    ASSERT_TRUE(ssh_run_guarded([&] { word = ssh_random32(session.get()); }));
    EXPECT_EQ(session->random_count, 255);
    EXPECT_EQ(word, session->random_pool[255]);
    // 32 fresh bits equal to the old ones would be a one in four billion chance.
    EXPECT_NE(session->random_pool[255], oldLast);
}

TEST(SshRandomTest, SessionsHaveTheirOwnPools)
{
    TestSession one;
    TestSession two;
    ASSERT_TRUE(ssh_run_guarded([&] {
        ssh_random32(one.get());
        ssh_random32(two.get());
        ssh_random32(two.get());
    }));
    // A counter shared by both sessions would stand at 253 after the three draws.
    EXPECT_EQ(one->random_count, 255);
    EXPECT_EQ(two->random_count, 254);
}

}  // namespace
