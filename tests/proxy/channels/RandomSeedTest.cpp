/*
 * Exercises saving, loading and seeding against real files, with a fresh TempDir for each case so
 * that no case sees another's seed. Small helpers set up an old file with a chosen content and
 * mode, then read back the bytes and permission bits that a save left. The load cases check the
 * returned byte count and OpenSSL's error queue, and the last test expects seeding to succeed
 * without a log line.
 */
#include "proxy/channels/RandomSeed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <openssl/err.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

using test_support::TempDir;

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << data;
    // A new file's mode is cut down by the umask, so it is set explicitly. The stream above is a
    // temporary, already flushed and closed here.
    chmod(path.c_str(), mode);
}

// Permission bits of the path itself, since lstat does not follow a symbolic link; 0 when there is
// no such file, which matches none of the expected modes.
mode_t Mode(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

TEST(RandomSeedTest, SaveLeavesFreshBytesReadableByTheOwnerOnly)
{
    struct Case {
        const char* name;
        bool existing;
        mode_t existingMode;
        size_t existingSize;
    };
    const Case cases[] = {
        {"new file", false, 0, 0},
        {"longer file readable by all", true, 0644, 5000},
        {"short file with execute bits", true, 0755, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.Path(kRandomSeedFileName);
        if (c.existing)
            WriteFile(path, std::string(c.existingSize, 'x'), c.existingMode);
        ASSERT_TRUE(SaveRandomSeed(path.c_str()));
        std::string first = ReadFile(path);
        EXPECT_EQ(first.size(), static_cast<size_t>(kRandomSeedBytes));
        // Sixteen filler bytes in a row would mean old content survived; random data practically
        // never holds such a run.
        EXPECT_EQ(first.find(std::string(16, 'x')), std::string::npos);
        EXPECT_EQ(Mode(path), 0600u);
        ASSERT_TRUE(SaveRandomSeed(path.c_str()));
        // A second save over the first must bring new bytes, so a constant or a kept file fails
        // here.
        EXPECT_NE(ReadFile(path), first);
    }
}

TEST(RandomSeedTest, SaveRefusesWhatIsNotAPlainFile)
{
    TempDir dir;
    std::string target = dir.Path("target");
    WriteFile(target, "keep me", 0644);
    std::string link = dir.Path("link.sav");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(SaveRandomSeed(link.c_str()));
    // A save that followed the link would change the target's bytes or mode, even if it then
    // returned false.
    EXPECT_EQ(ReadFile(target), "keep me");
    EXPECT_EQ(Mode(target), 0644u);

    std::string folder = dir.Path("folder.sav");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_FALSE(SaveRandomSeed(folder.c_str()));

    std::string fifo = dir.Path("fifo.sav");
    // No one reads this FIFO, so a plain blocking open for writing would hang the test instead of
    // failing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(SaveRandomSeed(fifo.c_str()));

    EXPECT_FALSE(SaveRandomSeed(dir.Path("missing/random.sav").c_str()));
}

TEST(RandomSeedTest, LoadReadsAtMostTheSeedSizeAndAMissingFileLeavesNoError)
{
    struct Case {
        const char* name;
        size_t size;  // 0: no file
        int expected;
    };
    const Case cases[] = {
        {"missing file", 0, -1},
        {"short file", 10, 10},
        {"seed-sized file", kRandomSeedBytes, kRandomSeedBytes},
        {"longer file", 3 * kRandomSeedBytes, kRandomSeedBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.Path(kRandomSeedFileName);
        if (c.size)
            WriteFile(path, std::string(c.size, 's'), 0600);
        // The queue belongs to the thread and outlives a case, so earlier errors must not count
        // against this load.
        ERR_clear_error();
        EXPECT_EQ(LoadRandomSeed(path.c_str()), c.expected);
        // A queued error would make the next TLS call on this thread fail.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(RandomSeedTest, SavedSeedLoadsBack)
{
    TempDir dir;
    std::string path = dir.Path(kRandomSeedFileName);
    ASSERT_TRUE(SaveRandomSeed(path.c_str()));
    EXPECT_EQ(LoadRandomSeed(path.c_str()), kRandomSeedBytes);
}

TEST(RandomSeedTest, SeededPoolReportsNothing)
{
    test_support::RecordingLog log;
    EXPECT_TRUE(SeedRandomPool(&log));
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
