/*
 * Exercises file copying and the small open and close helpers against real files in a temporary
 * folder. The fixture installs a recording log as the current application log, so a test can check
 * both the return value and the message a failed copy leaves behind. Files are written and read
 * back as raw bytes, which makes any line-end translation show up. Some failures are provoked with
 * system devices, and those tests skip themselves where the device is unsuitable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/FileUtil.h"
#include "runtime/LogLevel.h"

namespace {

class FileUtilTest : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs without its folder.
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.Made());
        SetCurrentApplicationLog(&m_log);
    }
    // Runs before the fixture's members are destroyed, so the current log is cleared while m_log
    // still exists.
    void TearDown() override { SetCurrentApplicationLog(nullptr); }

    std::string Path(const char* name) const { return m_folder.Path(name); }

    // The ASSERT macros return from this helper only; the calling test is marked as failed but
    // carries on.
    static void WriteRaw(const std::string& path, const std::string& bytes)
    {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        fclose(file);
    }

    // On failure the marker text is returned instead, so a comparison with the expected bytes
    // fails and shows why. The string is built with an explicit length to keep NUL bytes, and the
    // buffer handed over by ReadWholeFile is released here with delete[].
    static std::string ReadRaw(const std::string& path)
    {
        char* data;
        size_t length;
        if (!ReadWholeFile(path.c_str(), false, &data, &length))
            return "<unreadable>";
        std::string bytes(data, length);
        delete[] data;
        return bytes;
    }

    static struct stat Status(const std::string& path)
    {
        // EXPECT is used because ASSERT needs a void function. If stat fails, the caller gets the
        // zeroed structure.
        struct stat st = {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }

    // Gives the file fixed times with nanoseconds, far from now.
    static void SetOldTimes(const std::string& path)
    {
        // utimensat takes the access time first and the modification time second.
        const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    void ExpectOneError(const std::string& text)
    {
        // Must be fatal: with an empty log, the reads of Lines()[0] below would go out of bounds.
        ASSERT_EQ(m_log.Lines().size(), 1u);
        EXPECT_EQ(m_log.Lines()[0].level, LOG_ERROR);
        EXPECT_EQ(m_log.Lines()[0].text, text);
    }

    test_support::TempDir m_folder;
    test_support::RecordingLog m_log;
};

// Places CR at index 48 and LF at 49 of each run of 50, and other values from i * 7 cut to a byte.
// The NUL bytes come from indexes such as 0 and 256, as 256 * 7 is 1792, a multiple of 256. For a
// 1000-byte piece, the CR falls on index 998 and the LF on 999, so size 999 ends on a lone CR and
// size 1001 leaves one byte for a second piece.
std::string PatternBytes(size_t size)
{
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes += (i % 50 == 48) ? '\r' : (i % 50 == 49) ? '\n' : static_cast<char>(i * 7);
    return bytes;
}

}  // namespace

TEST_F(FileUtilTest, CopiesEveryByteAcrossPieceBoundaries)
{
    // Sizes around the 1000-byte piece; CR LF pairs and NUL bytes pass unchanged.
    for (size_t size : {size_t{0}, size_t{1}, size_t{999}, size_t{1000}, size_t{1001}, size_t{2500}}) {
        std::string bytes = PatternBytes(size);
        WriteRaw(Path("source"), bytes);
        // The target path comes first and the source second.
        ASSERT_EQ(CopyFileKeepTimes(Path("target").c_str(), Path("source").c_str()), 1) << size;
        EXPECT_EQ(ReadRaw(Path("target")), bytes) << size;
    }
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(FileUtilTest, KeepsTimesAndCreatesOwnerOnlyTarget)
{
    WriteRaw(Path("source"), "line one\r\nline two\r\n");
    chmod(Path("source").c_str(), 0644);
    // Has to follow WriteRaw, since writing would set the modification time to now.
    SetOldTimes(Path("source"));

    ASSERT_EQ(CopyFileKeepTimes(Path("target").c_str(), Path("source").c_str()), 1);
    struct stat source = Status(Path("source"));
    struct stat target = Status(Path("target"));
    EXPECT_EQ(target.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(target.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    EXPECT_EQ(target.st_atim.tv_sec, source.st_atim.tv_sec);
    // The source was 0644, so this shows that its group and other read bits are not carried over.
    EXPECT_EQ(target.st_mode & 0777, 0600u);
}

TEST_F(FileUtilTest, ReadOnlySourceGivesTargetWithoutWriteBits)
{
    WriteRaw(Path("source"), "kept");
    ASSERT_EQ(chmod(Path("source").c_str(), 0444), 0);

    ASSERT_EQ(CopyFileKeepTimes(Path("target").c_str(), Path("source").c_str()), 1);
    // From 0444 only the owner's read bit remains: the missing write bit is carried over, the
    // access for others is not.
    EXPECT_EQ(Status(Path("target")).st_mode & 0777, 0400u);
    EXPECT_EQ(ReadRaw(Path("target")), "kept");
}

TEST_F(FileUtilTest, ReplacesALongerTarget)
{
    // If the old target were not truncated, 4995 of these bytes would remain after "short".
    WriteRaw(Path("target"), std::string(5000, 'x'));
    WriteRaw(Path("source"), "short");
    ASSERT_EQ(CopyFileKeepTimes(Path("target").c_str(), Path("source").c_str()), 1);
    EXPECT_EQ(ReadRaw(Path("target")), "short");
}

TEST_F(FileUtilTest, MissingSourceIsLoggedAndCreatesNothing)
{
    std::string source = Path("absent");
    EXPECT_EQ(CopyFileKeepTimes(Path("target").c_str(), source.c_str()), 0);
    ExpectOneError("Failed to open source file '" + source + "'");
    // Holds only if the source is opened before the target is created.
    EXPECT_FALSE(std::filesystem::exists(Path("target")));
}

TEST_F(FileUtilTest, UncreatableTargetIsLogged)
{
    WriteRaw(Path("source"), "data");
    std::string target = Path("no/such/folder/target");
    EXPECT_EQ(CopyFileKeepTimes(target.c_str(), Path("source").c_str()), 0);
    ExpectOneError("Failed to create target file '" + target + "'");
}

TEST_F(FileUtilTest, FailedWriteIsAFailure)
{
    // On Linux this device opens for writing but fails each write as if the disk were full.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not available";
    WriteRaw(Path("source"), PatternBytes(3000));
    EXPECT_EQ(CopyFileKeepTimes("/dev/full", Path("source").c_str()), 0);
    ExpectOneError("Failed to write target file '/dev/full'");
}

TEST_F(FileUtilTest, FailedReadIsAFailure)
{
    // A folder opens read-only but cannot be read.
    std::string source = Path("folder");
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    EXPECT_EQ(CopyFileKeepTimes(Path("target").c_str(), source.c_str()), 0);
    ExpectOneError("Failed to read source file '" + source + "'");
}

TEST_F(FileUtilTest, FailedAttributesAreLogged)
{
    // Only a file's owner may set its times: /dev/null, owned by root and
    // writable by all, takes the bytes but refuses the times of anyone else.
    if (access("/dev/null", W_OK) != 0 || Status("/dev/null").st_uid != 0)
        GTEST_SKIP() << "no root-owned /dev/null";
    std::string source = Path("source");
    WriteRaw(source, "data");
    SetOldTimes(source);
    const std::string expected = "Failed to set target file attributes '/dev/null'";
    // Root may set the times of any file, so the expected failure can only be seen by an ordinary
    // user.
    if (geteuid() != 0) {
        EXPECT_EQ(CopyFileKeepTimes("/dev/null", source.c_str()), 0);
        ExpectOneError(expected);
        return;
    }

    // As root, copy from a child that has given up root.
    ASSERT_EQ(chmod(m_folder.Root().c_str(), 0755), 0);
    // The unprivileged child needs search permission on the folder and read permission on the file
    // to reach the source at all.
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    // The child works on its own copy of m_log, so the parent cannot see what was logged there.
    // The outcome travels back in the exit code instead.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must go first: once setuid has dropped root, the process may no longer change
        // its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int result = CopyFileKeepTimes("/dev/null", source.c_str());
        bool logged = m_log.Lines().size() == 1 && m_log.Lines()[0].level == LOG_ERROR &&
                      m_log.Lines()[0].text == expected;
        // _exit ends the child at once, without running the fixture's teardown or the rest of the
        // test program a second time.
        _exit(result != 0 ? 1 : logged ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: copy succeeded, 2: message missing, 3: could not drop root";
}

TEST_F(FileUtilTest, WorksWithoutARunningApplication)
{
    // With no current log, the failing copy must still return 0 although it has nowhere to send
    // its message.
    SetCurrentApplicationLog(nullptr);
    EXPECT_EQ(CopyFileKeepTimes(Path("target").c_str(), Path("absent").c_str()), 0);
    WriteRaw(Path("source"), "x");
    EXPECT_EQ(CopyFileKeepTimes(Path("target").c_str(), Path("source").c_str()), 1);
}

TEST_F(FileUtilTest, OpenFileWriteTruncatesOrAppends)
{
    std::string path = Path("out");
    // A second argument of 1 empties an existing file, while 0 keeps its contents and writes at
    // the end.
    int fd = OpenFileWrite(path.c_str(), 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "first", 5), 5);
    CloseFileIfOpen(fd);
    EXPECT_EQ(Status(path).st_mode & 0777, 0600u);

    fd = OpenFileWrite(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "+more", 5), 5);
    CloseFileIfOpen(fd);
    EXPECT_EQ(ReadRaw(path), "first+more");

    fd = OpenFileWrite(path.c_str(), 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    CloseFileIfOpen(fd);
    EXPECT_EQ(ReadRaw(path), "new");

    EXPECT_EQ(OpenFileWrite(Path("no/folder/out").c_str(), 1), -1);
}

TEST_F(FileUtilTest, OpenFileReadGivesMinusOneWhenMissing)
{
    EXPECT_EQ(OpenFileRead(Path("absent").c_str()), -1);
    EXPECT_EQ(OpenFileBinaryRead(Path("absent").c_str()), -1);
    // Closing -1 is accepted, so callers can pass on the result of a failed open without testing
    // it.
    CloseFileIfOpen(-1);

    WriteRaw(Path("in"), "a\r\nb");
    int fd = OpenFileRead(Path("in").c_str());
    ASSERT_GE(fd, 0);
    char buffer[8];
    // All four bytes arrive, CR included, so the plain read open does no line-end translation
    // either.
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 4);
    EXPECT_EQ(write(fd, "x", 1), -1);  // read-only
    CloseFileIfOpen(fd);
}
