/*
 * Runs the logger against files in a temporary directory and checks what ends up in the log, under
 * the backup names and on standard error. Many tests go through RunLogger, which starts a logger,
 * lets a body post records and joins the thread, so the files are complete when they are read
 * back. Helpers split the content at CR LF, check the record prefix and tell the statistics record
 * from the others. The fault tests put an object with switchable failures between logger and disk,
 * and where timing matters they wait on its counters or on the log's content before they flip a
 * switch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/LogLevel.h"
#include "runtime/Logging.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

// A record line is "XX YYYY-MM-DD HH:MM:SS.mmm | message": in the shape
// below, 'T' is a tag letter or digit and 'D' a decimal digit.
const char kPrefixShape[] = "TT DDDD-DD-DD DD:DD:DD.DDD | ";
// Without the terminating zero: 2 for the tag, 1 space, 23 for date and time and 3 for the
// separator make 29.
constexpr size_t kPrefixLength = sizeof kPrefixShape - 1;
// HasRecordPrefix only looks for membership here, so the order of the tags has no effect on it.
const char* const kTags[] = {"UN", "CR", "ER", "WA", "IN", "DB", "VE", "V2"};
// A record "r%04d" takes 29 + 5 + CR LF bytes on disk.
constexpr long kNumberedLineBytes = 36;

// A file that cannot be opened gives an empty string, just like an empty file, so comparing the
// result with "" does not prove that the file exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// True for directories as well as files. It is also false when a part of the path is not a
// directory, as with the log path in the test of the unwritable directory.
bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Numbered("r", 7) gives "r0007". Up to 9999 the length stays the same, which kNumberedLineBytes
// relies on.
std::string Numbered(const char* letter, int number)
{
    char text[16];
    snprintf(text, sizeof text, "%s%04d", letter, number);
    return text;
}

// Splits file content into lines ended by CR LF; a bare CR or LF, or a last
// line without its CR LF, is a failure.
std::vector<std::string> CrLfLines(const std::string& content, const std::string& name)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        // Searching for the pair leaves a lone CR or LF inside the line, where the check below
        // finds it.
        size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            // The failure is recorded but does not end the test; the unfinished rest is left out
            // of the returned lines.
            ADD_FAILURE() << name << ": last line has no CR LF: " << content.substr(start);
            break;
        }
        std::string line = content.substr(start, end - start);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << name << ": bare line end in " << line;
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

bool HasRecordPrefix(const std::string& line)
{
    // A line of exactly the prefix length passes: it is a record with an empty message.
    if (line.size() < kPrefixLength)
        return false;
    for (size_t i = 0; i < kPrefixLength; ++i) {
        char shape = kPrefixShape[i];
        // The loop leaves the two 'T' places open and the tag lookup after it settles them. The
        // cast matters because isdigit is undefined for a negative char.
        if (shape == 'D' ? !isdigit(static_cast<unsigned char>(line[i])) : shape != 'T' && line[i] != shape)
            return false;
    }
    return std::find(std::begin(kTags), std::end(kTags), line.substr(0, 2)) != std::end(kTags);
}

// The message of a record line (the line must match the record format).
std::string MessageOf(const std::string& line, std::string* tag = nullptr)
{
    // On a bad line the caller gets an empty message and its tag keeps the value it had before.
    if (!HasRecordPrefix(line)) {
        ADD_FAILURE() << "not a record line: " << line;
        return {};
    }
    if (tag)
        *tag = line.substr(0, 2);
    return line.substr(kPrefixLength);
}

// Whether the message is the statistics record; gives its "Files written".
bool IsStatistics(const std::string& message, int* filesWritten = nullptr)
{
    int numbers[6];
    int consumed = -1;
    // sscanf does not count %n in its result, so a full match returns 6. The position stored in
    // consumed then shows whether text follows the last number.
    int fields = sscanf(message.c_str(),
                        "Logging: Peak backlog: %d, Queue full: %d, Mcts initial %d, Mcts final: %d, "
                        "Mct expansions: %d, Files written: %d%n",
                        &numbers[0], &numbers[1], &numbers[2], &numbers[3], &numbers[4], &numbers[5], &consumed);
    // Nothing may follow the last number, the initial count must be 512 and the final count may
    // not be below it. A record that fails here leaves filesWritten untouched.
    if (fields != 6 || consumed != static_cast<int>(message.size()) || numbers[2] != 512 || numbers[3] < 512)
        return false;
    if (filesWritten)
        *filesWritten = numbers[5];
    return true;
}

// Redirects a standard descriptor into a temporary file until Finish.
class CapturedDescriptor {
public:
    explicit CapturedDescriptor(int fd) : m_fd(fd)
    {
        char pattern[] = "/tmp/qlogcaptureXXXXXX";
        m_file = mkstemp(pattern);
        // The open descriptor keeps the unlinked file alive, so nothing stays behind in /tmp even
        // if the test process dies.
        unlink(pattern);
        // Text buffered before the redirection must go to the old target, or it would turn up in
        // the capture.
        fflush(stdout);
        fflush(stderr);
        m_saved = dup(m_fd);
        dup2(m_file, m_fd);
    }
    // Restores the descriptor also when a fatal assertion leaves the test before it calls Finish.
    ~CapturedDescriptor() { Finish(); }

    std::string Finish()
    {
        // m_saved doubles as the flag for "still redirected". A second call, such as the one from
        // the destructor, skips the restoring and returns the same text.
        if (m_saved >= 0) {
            // This flush has to come before the descriptor is restored, so that text still
            // buffered in stdio lands in the capture file.
            fflush(stdout);
            fflush(stderr);
            dup2(m_saved, m_fd);
            close(m_saved);
            m_saved = -1;
            char buffer[4096];
            ssize_t n;
            // After dup2 both descriptors share one file offset, which stands behind the last byte
            // written, so reading has to rewind first.
            lseek(m_file, 0, SEEK_SET);
            while ((n = read(m_file, buffer, sizeof buffer)) > 0)
                m_text.append(buffer, static_cast<size_t>(n));
            close(m_file);
        }
        return m_text;
    }

private:
    int m_fd;
    int m_file = -1;
    int m_saved = -1;
    std::string m_text;
};

// Gives every test its own directory, so tests cannot see each other's logs and may run side by
// side.
class LoggingTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it must be a writable copy and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qloggingXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_log = m_dir + "/Quillarch.log";
    }
    void TearDown() override
    {
        // With the error_code overload a failed clean-up is reported through the argument instead
        // of an exception for a file system error.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void WriteRaw(const std::string& path, const std::string& content)
    {
        // Replaces what the file held. The temporary stream is closed at the end of the statement,
        // so the content is in the file before the next line of a test runs.
        std::ofstream(path, std::ios::binary) << content;
    }

    // Backup(0) is the plain name ending in ".log.bak" and Backup(7) ends in ".log.bak.007".
    std::string Backup(int counter) const
    {
        if (counter == 0)
            return m_log + ".bak";
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".bak.%03d", counter);
        return m_log + suffix;
    }

    // Runs a started logger over the log path, hands it to body, then stops it.
    template <typename Body>
    void RunLogger(int kilobytes, int level, bool append, Body body)
    {
        CLogging logger(nullptr, m_log.c_str(), kilobytes, level, append, m_files);
        // A failure here leaves RunLogger but not the calling test, which then goes on to check
        // files that no logger wrote.
        ASSERT_EQ(logger.Start("Logging"), 1);
        // A fatal assertion inside body returns from body only, so the logger is still stopped and
        // joined and its files can be read.
        body(logger);
        logger.StopAndJoin();
    }

    // The messages of every record line of the file, checked for the format.
    std::vector<std::string> Messages(const std::string& path)
    {
        // Only for files in which each line is a record: the second line of a multi-line message
        // would be reported as a failure. A missing file gives an empty list without any failure.
        std::vector<std::string> messages;
        for (const std::string& line : CrLfLines(ReadFile(path), path))
            messages.push_back(MessageOf(line));
        return messages;
    }

    std::string m_dir;
    std::string m_log;
    // The logger's file operations; null for the real file system.
    ILogFiles* m_files = nullptr;
};

TEST_F(LoggingTest, FreshStartBacksUpOldLogAndRotatesWithoutLosingOrSplittingRecords)
{
    // Deliberately not in the record format; the backup is compared byte for byte and never
    // parsed.
    const std::string earlier = "an earlier run\r\n";
    WriteRaw(m_log, earlier);
    constexpr int kRecords = 5000;
    RunLogger(2, LOG_INFO, false, [](CLogging& logger) {
        for (int i = 0; i < kRecords; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
    });

    EXPECT_EQ(ReadFile(Backup(0)), earlier);
    struct stat status;
    ASSERT_EQ(stat(m_log.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // 5000 lines of 36 bytes cannot fill 99 files of more than 2048 bytes, so no name is reused.
    std::vector<std::string> files;
    // A file is switched after the batch that passes the limit, so it holds at most 2048 + 800 *
    // 36 = 30848 bytes. The 180000 bytes of records therefore need at least six files, which takes
    // five rotations.
    int rotations = 0;
    while (rotations < 99 && Exists(Backup(rotations + 1)))
        files.push_back(Backup(++rotations));
    // Each switched file holds at most the limit plus one batch of 800 records.
    ASSERT_GE(rotations, 5);
    EXPECT_FALSE(Exists(Backup(rotations + 1)));
    files.push_back(m_log);

    // Runs on across the files, so a record lost, repeated or moved at a switch breaks the
    // sequence.
    int expected = 0;
    int statistics = 0;
    for (const std::string& file : files) {
        std::string content = ReadFile(file);
        // The current log is exempt, as it holds whatever was left after the last switch.
        if (file != m_log) {
            EXPECT_GT(content.size(), 2048u) << file << " was switched before it reached the limit";
        }
        for (const std::string& line : CrLfLines(content, file)) {
            std::string message = MessageOf(line);
            if (IsStatistics(message)) {
                ++statistics;
                continue;
            }
            ASSERT_EQ(message, Numbered("r", expected)) << "in " << file;
            ++expected;
        }
    }
    EXPECT_EQ(expected, kRecords);
    EXPECT_EQ(statistics, 1);

    // A restart appends to the current log; just enough records to pass the
    // limit make exactly one rotation, which must use the plain ".bak" name.
    const std::string before = ReadFile(m_log);
    // Kept to show further down that the restart leaves the numbered backups of the first run
    // alone.
    const std::string firstBackup = ReadFile(Backup(1));
    // Also keeps the difference in the next line from going negative.
    ASSERT_LE(before.size(), 2048u);
    // With 1000 bytes in the log, 1048 / 36 gives 29 records, which end at 2044 and still fit. The
    // one added makes 2080 and passes the limit.
    const int restartRecords = static_cast<int>((2048 - static_cast<long>(before.size())) / kNumberedLineBytes) + 1;
    RunLogger(2, LOG_INFO, true, [&](CLogging& logger) {
        for (int i = 0; i < restartRecords; ++i)
            logger.Log(Numbered("s", i).c_str(), LOG_INFO);
    });

    // This name held the copy of the earlier run until now; the rotation of the restarted logger
    // replaces it.
    std::string rotated = ReadFile(Backup(0));
    ASSERT_EQ(rotated.compare(0, before.size(), before), 0) << "the restart did not append to the log";
    std::vector<std::string> appended = CrLfLines(rotated.substr(before.size()), "appended part");
    // One line more than the records is allowed, because the statistics may come in the batch that
    // passes the limit and then end up in the rotated file. The sum checked at the end holds
    // either way.
    ASSERT_GE(appended.size(), static_cast<size_t>(restartRecords));
    for (int i = 0; i < restartRecords; ++i)
        EXPECT_EQ(MessageOf(appended[static_cast<size_t>(i)]), Numbered("s", i));
    EXPECT_EQ(ReadFile(Backup(1)), firstBackup);
    std::vector<std::string> rest = Messages(m_log);
    EXPECT_EQ(rest.size() + appended.size(), static_cast<size_t>(restartRecords) + 1) << "records and statistics";
}

TEST_F(LoggingTest, RestartCountsTheExistingSizeAndEveryCrLfTowardsTheLimit)
{
    // 2013 bytes plus one 36-byte line passes 2048 only when the file's size
    // is the starting count and every line end counts as the two bytes on disk.
    std::string earlier;
    while (earlier.size() < 2013)
        earlier += "x234567\r\n";
    // 224 lines of 9 bytes make 2016, cut back to 2013. The new line then ends at 2049, one byte
    // over the limit; counting its line end as a single byte would give 2048 and no switch.
    earlier.resize(2013);
    WriteRaw(m_log, earlier);
    WriteRaw(Backup(0), "older backup\r\n");

    RunLogger(2, LOG_INFO, true, [&](CLogging& logger) {
        logger.Log(Numbered("r", 0).c_str(), LOG_INFO);
        // The switch must follow the batch of this one record, before the statistics.
        runtime_test::WaitUntil([&] { return ReadFile(Backup(0)) != "older backup\r\n"; }, 5000);
    });

    // The result of the wait is not looked at; if the switch never came, the older backup is still
    // here and the comparison below fails.
    std::string rotated = ReadFile(Backup(0));
    ASSERT_EQ(rotated.compare(0, earlier.size(), earlier), 0);
    // The earlier content was cut in the middle of a line, so the new record follows on the same
    // line. It can be parsed only from where the old bytes end.
    std::vector<std::string> added = CrLfLines(rotated.substr(earlier.size()), "rotated");
    // Statistics written in the same batch as the record would show up here as a second line.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(MessageOf(added[0]), Numbered("r", 0));
    EXPECT_FALSE(Exists(Backup(1)));
    std::vector<std::string> rest = Messages(m_log);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(IsStatistics(rest[0]));
}

TEST_F(LoggingTest, FailedRenameKeepsAppendingToTheSameFile)
{
    // A non-empty directory under the first rotation name makes the rename fail.
    ASSERT_EQ(mkdir(Backup(1).c_str(), 0700), 0);
    WriteRaw(Backup(1) + "/keep", "x");
    // 80 lines of 36 bytes are 2880 bytes, enough to pass the limit of 2048 and ask for a switch.
    constexpr int kRecords = 80;
    CapturedDescriptor errors(STDERR_FILENO);
    RunLogger(2, LOG_INFO, false, [](CLogging& logger) {
        for (int i = 0; i < kRecords; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
    });
    std::string console = errors.Finish();

    // Ends before the system's error text, which these comparisons leave open.
    const std::string renameFailed = "Logging: Cannot rename current log file to " + Backup(1) + ". ";
    EXPECT_NE(console.find(renameFailed), std::string::npos) << console;
    EXPECT_NE(console.find("Logging: Log file switch failed. Continuing to append to " + m_log + "\n"),
              std::string::npos)
        << console;
    // The logger must stay with the name that failed and not move on to the next counter.
    EXPECT_FALSE(Exists(Backup(2)));
    EXPECT_EQ(ReadFile(Backup(1) + "/keep"), "x");
    // The records, the failure once as a WARNING record where it happened, and the statistics.
    std::vector<std::string> lines = CrLfLines(ReadFile(m_log), m_log);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords) + 2);
    int expected = 0;
    int notes = 0;
    for (const std::string& line : lines) {
        std::string tag;
        std::string message = MessageOf(line, &tag);
        // The warning follows the batch that passed the limit. How records fall into batches
        // depends on timing, so it may stand between any two of them and is recognised by its
        // text, not by its place.
        if (message.compare(0, renameFailed.size(), renameFailed) == 0) {
            EXPECT_EQ(tag, "WA");
            ++notes;
        } else if (!IsStatistics(message)) {
            EXPECT_EQ(message, Numbered("r", expected++));
        }
    }
    EXPECT_EQ(expected, kRecords);
    EXPECT_EQ(notes, 1);
}

TEST_F(LoggingTest, UnwritableLogDirectorySendsRecordsToStandardError)
{
    // A plain file in the place of a directory makes the open fail for root too, whom directory
    // permissions would not stop.
    const std::string blocker = m_dir + "/not-a-directory";
    WriteRaw(blocker, "");
    const std::string path = blocker + "/Quillarch.log";
    CapturedDescriptor errors(STDERR_FILENO);
    {
        CLogging logger(nullptr, path.c_str(), 2048, LOG_INFO, false);
        ASSERT_EQ(logger.Start("Logging"), 1);
        logger.Log("first record", LOG_INFO);
        // The final line feed belongs to the record's own line end; doubled, it would add an empty
        // line to the four expected below.
        logger.Log("second record\n", LOG_WARNING);
        logger.StopAndJoin();
    }
    std::string text = errors.Finish();

    std::vector<std::string> lines;
    std::istringstream stream(text);
    // getline splits at the line feed alone. A CR before it would stay in the message and fail the
    // comparisons, so the console must get plain line feeds.
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    // The failed open, the two records and the statistics, in that order.
    ASSERT_EQ(lines.size(), 4u) << text;
    std::string tag;
    const std::string opening = "Cannot open log file " + path + ". ";
    std::string failure = MessageOf(lines[0], &tag);
    EXPECT_EQ(failure.compare(0, opening.size(), opening), 0) << failure;
    EXPECT_EQ(failure.substr(failure.size() - 5), " (20)") << "ENOTDIR and its number: " << failure;
    EXPECT_EQ(tag, "ER");
    EXPECT_EQ(MessageOf(lines[1], &tag), "first record");
    EXPECT_EQ(tag, "IN");
    EXPECT_EQ(MessageOf(lines[2], &tag), "second record");
    EXPECT_EQ(tag, "WA");
    EXPECT_TRUE(IsStatistics(MessageOf(lines[3], &tag))) << lines[3];
    EXPECT_FALSE(Exists(path));
}

TEST_F(LoggingTest, LevelChangesAndStatisticsAreWrittenEvenAtLevelOne)
{
    RunLogger(2048, LOG_CRITICAL, false, [](CLogging& logger) {
        EXPECT_EQ(logger.GetLevel(), LOG_CRITICAL);
        // The change is logged as CRITICAL, the one level that passes in both directions here, so
        // turning the level down leaves a trace as well.
        logger.SetLevel(LOG_VERBOSE, "Web Interface");
        EXPECT_EQ(logger.GetLevel(), LOG_VERBOSE);
        logger.SetLevel(LOG_CRITICAL, "Interactive Toggle");
        EXPECT_EQ(logger.GetLevel(), LOG_CRITICAL);
    });

    std::vector<std::string> lines = CrLfLines(ReadFile(m_log), m_log);
    ASSERT_EQ(lines.size(), 3u);
    std::string tag;
    EXPECT_EQ(MessageOf(lines[0], &tag), "Log level changed to VERBOSE by Web Interface");
    EXPECT_EQ(tag, "CR");
    EXPECT_EQ(MessageOf(lines[1], &tag), "Log level changed to CRITICAL by Interactive Toggle");
    EXPECT_EQ(tag, "CR");
    std::string statistics = MessageOf(lines[2], &tag);
    int filesWritten = -1;
    ASSERT_TRUE(IsStatistics(statistics, &filesWritten)) << statistics;
    // The statistics carry the DEBUG tag although the logger runs at CRITICAL, so they must not be
    // filtered by level.
    EXPECT_EQ(tag, "DB");
    EXPECT_EQ(filesWritten, 1) << "a fresh start has used the first backup name";
}

TEST_F(LoggingTest, StopQueuesOneStatisticsRecordAndLaterRecordsAreDropped)
{
    {
        CLogging logger(nullptr, m_log.c_str(), 2048, LOG_INFO, false);
        // Queued before the thread runs, so all of it arrives in one batch.
        logger.Log("before stop", LOG_INFO);
        logger.Stop();
        // A second stop must not queue a second statistics record.
        logger.Stop();
        // Stands in the queue behind the stop when the thread starts, and is expected to be
        // dropped although it comes in the same batch.
        logger.Log("queued behind the stop", LOG_INFO);
        ASSERT_EQ(logger.Start("Logging"), 1);
        logger.StopAndJoin();
        // Nobody takes records any more; this one must neither block nor reach the file when the
        // logger is destroyed.
        logger.Log("after the thread ended", LOG_INFO);
    }

    std::vector<std::string> messages = Messages(m_log);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "before stop");
    EXPECT_TRUE(IsStatistics(messages[1]));
}

TEST_F(LoggingTest, EveryLineFeedBecomesCrLfAndAFinalOneIsNotDoubled)
{
    // An empty text and a lone line feed give the same empty record. Of the two line feeds in the
    // last text only the final one merges with the record's line end, so an empty line remains.
    const char* const texts[] = {"plain", "ends in a line feed\n", "two\nlines", "", "\n", "lf\n\n"};
    RunLogger(2048, LOG_INFO, false, [&](CLogging& logger) {
        for (const char* text : texts)
            logger.Log(text, LOG_INFO);
        // The count decides where the text ends: the first 7 characters are "counted", and the
        // rest must not appear.
        logger.LogRecord("counted|not this", 7, LOG_INFO);
        // Log does not compare the level with the logger's own: 9 lies beyond LOG_INFO and has no
        // name, yet the record is written, with the tag UN.
        logger.Log("tagged by level", 9);
    });

    std::string content = ReadFile(m_log);
    std::string stripped;
    // Takes the date and time out of each record line and keeps the tag. Lines without a prefix,
    // the later lines of a message, stay as they are.
    for (const std::string& line : CrLfLines(content, m_log))
        stripped += (HasRecordPrefix(line) ? line.substr(0, 2) + " | " + line.substr(kPrefixLength) : line) + "\r\n";
    const std::string expected =
        "IN | plain\r\n"
        "IN | ends in a line feed\r\n"
        "IN | two\r\nlines\r\n"
        "IN | \r\n"
        "IN | \r\n"
        "IN | lf\r\n\r\n"
        "IN | counted\r\n"
        "UN | tagged by level\r\n";
    // Only the beginning is compared, as the statistics follow with numbers that differ between
    // runs.
    ASSERT_GE(stripped.size(), expected.size());
    EXPECT_EQ(stripped.substr(0, expected.size()), expected);
    std::vector<std::string> lines = CrLfLines(content, m_log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsStatistics(MessageOf(lines.back())));
}

TEST_F(LoggingTest, LongRecordsAreWrittenWholeUpToTheCut)
{
    // The line is cut to 3996 characters, of which the prefix takes 29.
    constexpr size_t kRoom = CLogging::kMaxLineLength - kPrefixLength;
    // The values lie on both sides of 256, the size of a node's inline buffer, and of 3967, the
    // room left by the prefix, with two far beyond the cut.
    const size_t lengths[] = {254, 255, 256, 300, 3000, kRoom - 1, kRoom, kRoom + 1, 5000, 70000};
    std::vector<std::string> texts;
    for (size_t length : lengths) {
        std::string text;
        // Steps of 7 through 26 letters repeat only after 26 characters, and the length shifts the
        // start. A piece that is missing, doubled or taken from another record therefore shows in
        // the comparison.
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>('a' + (i * 7 + length) % 26);
        texts.push_back(text);
    }
    RunLogger(2048, LOG_INFO, false, [&](CLogging& logger) {
        for (const std::string& text : texts)
            logger.Log(text.c_str(), LOG_INFO);
    });

    std::vector<std::string> messages = Messages(m_log);
    ASSERT_EQ(messages.size(), texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(messages[i], texts[i].substr(0, kRoom)) << "text of " << lengths[i] << " characters";
}

TEST(LoggingNodeTest, LongDataGoesToTheHeapCopyOrIsCutToTheInlineBuffer)
{
    std::string line(1000, 'x');
    line.back() = '\n';
    // The length handed to FillNode counts the terminating zero: 1000 characters make 1001.
    const int length = static_cast<int>(line.size()) + 1;

    Mct copied;
    char* heapCopy = new char[static_cast<size_t>(length) + 1];
    // The caller provides the heap buffer; FillNode copies the line into it and points the node at
    // it.
    CLogging::FillNode(&copied, Mct::kKindText, line.c_str(), length, heapCopy);
    EXPECT_EQ(copied.data, heapCopy);
    EXPECT_EQ(copied.length, length);
    EXPECT_EQ(std::string(copied.data), line);
    // The buffer is still the test's to free, as the node does not own it.
    delete[] heapCopy;

    // Without a heap copy the stored length is the cut length, and the cut
    // line still ends in a line feed so it cannot run into the next record.
    Mct cut;
    CLogging::FillNode(&cut, Mct::kKindText, line.c_str(), length, nullptr);
    EXPECT_EQ(cut.data, cut.inlineData);
    // 254 characters, the line feed and the terminating zero fill the 256 bytes exactly.
    EXPECT_EQ(cut.length, 256);
    EXPECT_EQ(std::string(cut.data), std::string(254, 'x') + "\n");

    Mct shortText;
    // A text that fits is stored in the node itself, and no heap copy is needed; 7 is six
    // characters and the zero.
    CLogging::FillNode(&shortText, Mct::kKindText, "short\n", 7, nullptr);
    EXPECT_EQ(shortText.data, shortText.inlineData);
    EXPECT_EQ(shortText.length, 7);
    EXPECT_STREQ(shortText.data, "short\n");

    Mct stop;
    // A stop carries no text, so null data with length 0 must be accepted.
    CLogging::FillNode(&stop, Mct::kKindStop, nullptr, 0, nullptr);
    EXPECT_EQ(stop.kind, Mct::kKindStop);
    EXPECT_EQ(stop.length, 0);
    EXPECT_STREQ(stop.tag, "MCT");
}

TEST_F(LoggingTest, ConcurrentPostersKeepEachThreadsOrder)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    // 0 kilobytes falls back to two megabytes. The 6000 lines of 39 bytes, about 234000 bytes,
    // stay far below that, so everything is in one file.
    RunLogger(0, LOG_INFO, false, [](CLogging& logger) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    char text[32];
                    snprintf(text, sizeof text, "t%d n%04d", t, i);
                    logger.Log(text, LOG_INFO);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
    });

    // The next number expected from each thread. Lines of different threads may mix in any way;
    // only the order within a thread is checked.
    int next[kThreads] = {};
    for (const std::string& message : Messages(m_log)) {
        int thread;
        int number;
        if (sscanf(message.c_str(), "t%d n%d", &thread, &number) != 2) {
            EXPECT_TRUE(IsStatistics(message)) << message;
            continue;
        }
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << message;
        EXPECT_EQ(number, next[thread]) << message;
        // Follows the number just seen and not the one expected, so a single gap is reported once
        // instead of for all later records.
        next[thread] = number + 1;
    }
    // The loop above would not notice records missing at the end of a thread; the final count
    // does.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

TEST_F(LoggingTest, RecordsOfALoggerThatNeverRanAreFreedAndNotWritten)
{
    {
        // Start is never called, so the destructor meets a queue that is still full. Texts of 600
        // characters and more do not fit the inline buffer, so there are heap copies to free as
        // well.
        CLogging logger(nullptr, m_log.c_str(), 2048, LOG_INFO, false);
        for (int i = 0; i < 20; ++i)
            logger.Log(std::string(600 + i, 'q').c_str(), LOG_INFO);
    }
    EXPECT_EQ(ReadFile(m_log), "");
}

TEST_F(LoggingTest, MaxKilobytesOutsideTheRangeGiveTwoMegabytes)
{
    struct Case {
        int kilobytes;
        int64_t bytes;
    };
    // Values from 2 to 262143 count as given, the largest as 262143 * 1024 = 268434432 bytes.
    // Anything below or above becomes 2097152, including INT_MIN, which would overflow if it were
    // multiplied first.
    const Case cases[] = {
        {1, 2097152}, {0, 2097152},    {-5, 2097152},        {262144, 2097152}, {INT_MIN, 2097152},
        {2, 2048},    {2048, 2097152}, {262143, 268434432},
    };
    CLogging logger(nullptr, m_log.c_str(), 2, LOG_INFO, false);
    EXPECT_EQ(logger.GetMaxBytes(), 2048);
    for (const Case& c : cases) {
        logger.SetMaxKilobytes(c.kilobytes);
        EXPECT_EQ(logger.GetMaxBytes(), c.bytes) << c.kilobytes << " kilobytes";
        EXPECT_EQ(CLogging::MaxBytesForKilobytes(c.kilobytes), c.bytes) << c.kilobytes << " kilobytes";
    }
}

// The real file operations with faults the test switches on: a disk that
// takes only so many more bytes, renames and opens that fail, and a cut of a
// partial record that fails.
class FaultyLogFiles : public CLogFiles {
public:
    // As long as spaceLeft has this value, Take grants every request in full and leaves the value
    // alone.
    static constexpr long kUnlimited = -1;

    // Passes on only the bytes Take grants and reports a short write like a full disk does: the
    // return value is what reached the file, and errno says why the rest did not.
    size_t Write(int fd, const char* data, size_t length) override
    {
        ++writes;
        size_t room = Take(length);
        size_t done = CLogFiles::Write(fd, data, room);
        // Set after the inherited call, which might change errno itself.
        if (done < length)
            errno = fullError;
        return done;
    }
    bool CutTail(int fd, size_t bytes) override
    {
        // Leaves the partial record in the file, so the logger has to cope with a piece of a line.
        if (failCutTail) {
            errno = EIO;
            return false;
        }
        return CLogFiles::CutTail(fd, bytes);
    }
    int Open(const char* path, bool truncate) override
    {
        // The logger reports this errno as "Permission denied (13)". Only opens that fail by the
        // switch are counted, so a test can wait until the logger has met one.
        if (failOpens) {
            ++failedOpens;
            errno = EACCES;
            return -1;
        }
        return CLogFiles::Open(path, truncate);
    }
    bool Rename(const char* from, const char* to) override
    {
        // Counts the tries, whether they succeed or not.
        ++renames;
        if (failRenames) {
            errno = EROFS;
            return false;
        }
        return CLogFiles::Rename(from, to);
    }
    // Copies what the disk takes; a copy that does not fit leaves its part behind.
    bool Copy(const char* target, const char* source) override
    {
        std::string content = ReadFile(source);
        // Draws on the same space as Write, so a disk set to full makes the start-up copy fail
        // too.
        size_t room = Take(content.size());
        std::ofstream(target, std::ios::binary) << content.substr(0, room);
        if (room < content.size()) {
            errno = ENOSPC;
            return false;
        }
        return true;
    }

    // Bytes the disk still takes. It is atomic, like the other switches and counters, because the
    // test sets it while the logger's thread uses it.
    std::atomic<long> spaceLeft{kUnlimited};
    // The error of a write that finds no room.
    std::atomic<int> fullError{ENOSPC};
    std::atomic<bool> failCutTail{false};
    std::atomic<bool> failOpens{false};
    std::atomic<bool> failRenames{false};
    std::atomic<int> writes{0};
    std::atomic<int> failedOpens{0};
    std::atomic<int> renames{0};

private:
    // Grants what fits and deducts it. With 190 bytes left, a request for 360 gets 190 and the
    // next one gets 0, until the test sets a new value.
    size_t Take(size_t length)
    {
        long left = spaceLeft.load();
        if (left == kUnlimited)
            return length;
        size_t room = std::min(length, static_cast<size_t>(left));
        spaceLeft = left - static_cast<long>(room);
        return room;
    }
};

// The search goes on one character after each hit, so overlapping occurrences count separately:
// "aa" is found twice in "aaa".
size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Whether text is "<head>YYYY-MM-DD HH:MM:SS.mmm<tail>".
bool HasTimeBetween(const std::string& text, const std::string& head, const std::string& tail)
{
    const std::string shape = "DDDD-DD-DD DD:DD:DD.DDD";
    // The sizes are compared first; otherwise the start of the tail could be computed as a
    // negative number and wrap around.
    if (text.size() != head.size() + shape.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[head.size() + i];
        if (shape[i] == 'D' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    return true;
}

// The WARNING record that ends a spell of failed writes.
bool IsMissingNote(const std::string& message, int records, const std::string& error)
{
    // The number and the error text must match exactly; only the time between them is left open.
    return HasTimeBetween(message,
                          "Logging: " + std::to_string(records) + " records could not be written to the log since ",
                          ". " + error);
}

const char kNoSpace[] = "No space left on device (28)";

class LoggingFaultTest : public LoggingTest {
protected:
    // Also called again for each case of a table: every case gets new faults and counts.
    void SetUp() override
    {
        // The directory must exist first, and the logger's file operations are then replaced for
        // RunLogger, which passes m_files on.
        LoggingTest::SetUp();
        m_faulty = std::make_unique<FaultyLogFiles>();
        m_files = m_faulty.get();
    }

    // The whole text expected on standard error for a failed write. Tests compare it in full or
    // count it, which shows that a spell of failures is reported once and not per batch.
    std::string WriteFailedReport() const
    {
        return "Logging: Cannot write to log file " + m_log + ". " + kNoSpace +
               ". Records are lost until writing works again\n";
    }

    // The rotated files in the order they were written, then the log.
    std::vector<std::string> FilesInOrder() const
    {
        std::vector<std::string> files;
        // Stops at the first counter without a file, so the order is right only while the counters
        // have not started again from the beginning. The plain backup name is left out.
        for (int counter = 1; counter <= CLogging::kMaxBackupCounter && Exists(Backup(counter)); ++counter)
            files.push_back(Backup(counter));
        files.push_back(m_log);
        return files;
    }

    // Owns the object m_files points to. The loggers are locals of the tests and end before the
    // fixture, so the pointer stays valid for them.
    std::unique_ptr<FaultyLogFiles> m_faulty;
};

struct FullDiskCase {
    const char* name;
    bool cutTailFails;
};

// googletest finds this overload through the argument's type and prints the name of the case
// instead of its bytes.
void PrintTo(const FullDiskCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoggingFullDiskTest : public LoggingFaultTest, public testing::WithParamInterface<FullDiskCase> {};

TEST_P(LoggingFullDiskTest, FullDiskLosesOnlyWholeRecordsAndSaysHowManyOnceWritingWorks)
{
    const FullDiskCase& c = GetParam();
    SCOPED_TRACE(c.name);
    m_faulty->failCutTail = c.cutTailFails;
    // Room for five records and part of the sixth.
    m_faulty->spaceLeft = 5 * kNumberedLineBytes + 10;
    CapturedDescriptor errors(STDERR_FILENO);
    {
        CLogging logger(nullptr, m_log.c_str(), 2048, LOG_INFO, false, m_faulty.get());
        // Queued before the thread runs, so all ten arrive in one batch and one write.
        for (int i = 0; i < 10; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
        ASSERT_EQ(logger.Start("Logging"), 1);
        // The first batch has reached the disk by now, so the records posted next cannot be part
        // of it.
        ASSERT_TRUE(runtime_test::WaitUntil([&] { return m_faulty->writes >= 1; }));
        // Still full: each later batch tries again and loses its records too.
        for (int i = 0; i < 3; ++i) {
            int before = m_faulty->writes;
            logger.Log(Numbered("t", i).c_str(), LOG_INFO);
            // Waiting for a write after each record puts the three into separate batches, each
            // with its own failed try.
            ASSERT_TRUE(runtime_test::WaitUntil([&] { return m_faulty->writes > before; }));
        }
        m_faulty->spaceLeft = FaultyLogFiles::kUnlimited;
        for (int i = 0; i < 3; ++i)
            logger.Log(Numbered("s", i).c_str(), LOG_INFO);
        logger.StopAndJoin();
    }
    std::string console = errors.Finish();

    // An exact comparison: the failed writes of all four batches leave a single report.
    EXPECT_EQ(console, WriteFailedReport());
    EXPECT_FALSE(Exists(Backup(0)));
    EXPECT_FALSE(Exists(Backup(1))) << "a full disk is no reason to switch files";
    std::vector<std::string> lines = CrLfLines(ReadFile(m_log), m_log);
    size_t next = 0;
    for (int i = 0; i < 5 && next < lines.size(); ++i)
        EXPECT_EQ(MessageOf(lines[next++]), Numbered("r", i));
    if (c.cutTailFails) {
        // The piece of the sixth record stays, ended so that the next record has its own line.
        ASSERT_LT(next, lines.size());
        // The 10 bytes that still fitted are the tag, a space and the first 7 characters of the
        // date.
        EXPECT_EQ(lines[next].size(), 10u);
        EXPECT_EQ(lines[next++].compare(0, 3, "IN "), 0);
    }
    // Five lines remain: the note about the loss, the three records posted after there was room
    // again, and the statistics.
    ASSERT_EQ(lines.size(), next + 5) << ReadFile(m_log);
    std::string tag;
    // Five of the first ten records, r0005 to r0009, and the three posted while the disk was full.
    // The record written in part counts as lost.
    EXPECT_TRUE(IsMissingNote(MessageOf(lines[next++], &tag), 8, kNoSpace)) << lines[next - 1];
    EXPECT_EQ(tag, "WA");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(MessageOf(lines[next++]), Numbered("s", i));
    EXPECT_TRUE(IsStatistics(MessageOf(lines[next])));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggingFullDiskTest, testing::Values(
    FullDiskCase{"partial record cut off", false}, FullDiskCase{"partial record left in place", true}));

// A file that has grown as large as the system allows is switched after the
// batch, and the new file starts by saying what was lost.
TEST_F(LoggingFaultTest, TooLargeFileIsSwitchedAfterTheBatch)
{
    m_faulty->fullError = EFBIG;
    // Room for exactly three lines, so no partial record gets in the way and the other two of the
    // batch are lost.
    m_faulty->spaceLeft = 3 * kNumberedLineBytes;
    CapturedDescriptor errors(STDERR_FILENO);
    {
        CLogging logger(nullptr, m_log.c_str(), 2048, LOG_INFO, false, m_faulty.get());
        for (int i = 0; i < 5; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
        ASSERT_EQ(logger.Start("Logging"), 1);
        // The limit of 2048 kilobytes is far away, so this rename can only come from the failed
        // write. The space is given back after it, so the next record goes to the new file.
        ASSERT_TRUE(runtime_test::WaitUntil([&] { return m_faulty->renames >= 1; }));
        m_faulty->spaceLeft = FaultyLogFiles::kUnlimited;
        logger.Log(Numbered("s", 0).c_str(), LOG_INFO);
        logger.StopAndJoin();
    }
    std::string console = errors.Finish();

    EXPECT_EQ(Count(console, "Logging: Cannot write to log file " + m_log + ". File too large (27)."), 1u) << console;
    EXPECT_EQ(Messages(Backup(1)), (std::vector<std::string>{"r0000", "r0001", "r0002"}));
    std::vector<std::string> messages = Messages(m_log);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(IsMissingNote(messages[0], 2, "File too large (27)")) << messages[0];
    EXPECT_EQ(messages[1], "s0000");
    EXPECT_TRUE(IsStatistics(messages[2]));
}

// A full disk with a log already over the limit: the one switch moves the log
// to a new backup name, and the empty log that follows is never switched, so
// the names are not walked and no backup is replaced.
TEST_F(LoggingFaultTest, FullDiskSwitchesAtMostOnceAndKeepsEveryBackup)
{
    std::string earlier;
    // 72 lines of 42 bytes make 3024, already over the limit of 2048 before the logger writes
    // anything.
    while (earlier.size() < 3000)
        earlier += "IN 2000-01-01 00:00:00.000 | earlier run\r\n";
    WriteRaw(m_log, earlier);
    const std::string olderBackup = "IN 2000-01-01 00:00:00.000 | older backup\r\n";
    WriteRaw(Backup(0), olderBackup);
    m_faulty->spaceLeft = 0;
    constexpr int kLost = 3000;
    CapturedDescriptor errors(STDERR_FILENO);
    {
        CLogging logger(nullptr, m_log.c_str(), 2, LOG_INFO, false, m_faulty.get());
        // Queued before the thread runs, so they come in full batches, each
        // of which tries one write while the disk is full.
        for (int i = 0; i < kLost; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
        ASSERT_EQ(logger.Start("Logging"), 1);
        // Rounded up, so that a last batch that is not full counts too: 3000 records in batches of
        // 800 make 4.
        constexpr int kBatches = (kLost + CLogging::kBatchSize - 1) / CLogging::kBatchSize;
        ASSERT_TRUE(runtime_test::WaitUntil([&] { return m_faulty->writes >= kBatches; }));
        m_faulty->spaceLeft = FaultyLogFiles::kUnlimited;
        for (int i = 0; i < 5; ++i)
            logger.Log(Numbered("s", i).c_str(), LOG_INFO);
        logger.StopAndJoin();
    }
    std::string console = errors.Finish();

    EXPECT_EQ(ReadFile(Backup(0)), olderBackup);
    EXPECT_EQ(ReadFile(Backup(1)), earlier) << "the start-up copy failed, so the old log was kept and then switched";
    EXPECT_FALSE(Exists(Backup(2)));
    EXPECT_FALSE(Exists(Backup(0) + ".tmp"));
    // The start-up copy fails before it gets to its own rename, so the one counted here is the
    // switch.
    EXPECT_EQ(m_faulty->renames, 1);
    EXPECT_EQ(Count(console, "Logging: Cannot copy log file " + m_log + " to " + Backup(0) + ". " + kNoSpace +
                                 ". Continuing to append to " + m_log + "\n"),
              1u)
        << console;
    EXPECT_EQ(Count(console, WriteFailedReport()), 1u) << console;
    // The copy failure and the write failure are the whole output; the other lost batches add
    // nothing.
    EXPECT_EQ(Count(console, "Logging:"), 2u) << console;

    std::vector<std::string> messages = Messages(m_log);
    ASSERT_GE(messages.size(), 7u);
    // The records queued while full and the copy failure's own record.
    int missing = -1;
    // The number is read from the record first and then used to check the rest of the text, so a
    // wrong count and a wrong wording fail separately.
    EXPECT_TRUE(sscanf(messages[0].c_str(), "Logging: %d records", &missing) == 1 &&
                IsMissingNote(messages[0], missing, kNoSpace))
        << messages[0];
    EXPECT_EQ(missing, kLost + 1);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(messages[static_cast<size_t>(i) + 1], Numbered("s", i));
    EXPECT_TRUE(IsStatistics(messages.back()));
}

TEST_F(LoggingFaultTest, FailedSwitchIsTriedAgainAfterABackOffAndReportedOnce)
{
    m_faulty->failRenames = true;
    constexpr int kWhileFailing = 2500;
    constexpr int kAfter = 1000;
    CapturedDescriptor errors(STDERR_FILENO);
    int failedTries = 0;
    RunLogger(2, LOG_INFO, false, [&](CLogging& logger) {
        for (int i = 0; i < kWhileFailing; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
        std::string last = Numbered("r", kWhileFailing - 1);
        // All of the first records must be in the file before renames work again, or the count of
        // failed tries and the check that they share one file would depend on timing.
        ASSERT_TRUE(runtime_test::WaitUntil([&] { return ReadFile(m_log).find(last) != std::string::npos; }));
        failedTries = m_faulty->renames;
        m_faulty->failRenames = false;
        for (int i = 0; i < kAfter; ++i)
            logger.Log(Numbered("s", i).c_str(), LOG_INFO);
    });
    std::string console = errors.Finish();

    // The first try follows the batch that passed the limit, at record 800 at
    // the latest; the next ones wait for kRetryRecords more records each.
    EXPECT_GE(failedTries, 2);
    EXPECT_LE(failedTries, 1 + kWhileFailing / CLogging::kRetryRecords);
    const std::string renameFailed =
        "Logging: Cannot rename current log file to " + Backup(1) + ". Read-only file system (30)\n";
    // Later tries fail in the same way but stay silent.
    EXPECT_EQ(Count(console, renameFailed), 1u) << console;
    EXPECT_EQ(Count(console, "Logging: Log file switch failed. Continuing to append to " + m_log + "\n"), 1u);
    EXPECT_EQ(Count(console, "Logging:"), 2u) << console;

    // The same name is tried again, and the records stay in order over all files.
    std::vector<std::string> files = FilesInOrder();
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files[0], Backup(1));
    int nextR = 0;
    int nextS = 0;
    int notes = 0;
    for (const std::string& file : files) {
        for (const std::string& message : Messages(file)) {
            // Messages come without their line end while the console report has one, so it is
            // added for the comparison.
            if (message + "\n" == renameFailed) {
                EXPECT_EQ(file, Backup(1));
                ++notes;
            } else if (message[0] == 'r') {
                // While no switch worked, everything went to one file, which got this name once a
                // rename succeeded.
                EXPECT_EQ(file, Backup(1));
                EXPECT_EQ(message, Numbered("r", nextR++));
            } else if (message[0] == 's') {
                EXPECT_EQ(message, Numbered("s", nextS++));
            } else {
                EXPECT_TRUE(IsStatistics(message)) << message;
            }
        }
    }
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(nextR, kWhileFailing);
    EXPECT_EQ(nextS, kAfter);
}

TEST_F(LoggingFaultTest, FailedReopenShowsRecordsOnStandardErrorUntilAnOpenWorksAgain)
{
    // 200 lines of 36 bytes are 7200 bytes, enough to pass the limit and make the logger switch
    // files.
    constexpr int kFirst = 200;
    // The batch in which the next open is tried ends within a batch of the
    // kRetryRecords-th record after the failure; more records follow it.
    constexpr int kSecond = CLogging::kRetryRecords + CLogging::kBatchSize + 200;
    CapturedDescriptor errors(STDERR_FILENO);
    RunLogger(2, LOG_INFO, false, [&](CLogging& logger) {
        // Set only after the logger was started, so that the open that fails is the one after the
        // rotation.
        m_faulty->failOpens = true;
        for (int i = 0; i < kFirst; ++i)
            logger.Log(Numbered("r", i).c_str(), LOG_INFO);
        ASSERT_TRUE(runtime_test::WaitUntil([&] { return m_faulty->failedOpens >= 1; }));
        // Opening would work from here on, but the logger does not try at once; the records up to
        // its next try go to standard error.
        m_faulty->failOpens = false;
        for (int i = 0; i < kSecond; ++i)
            logger.Log(Numbered("s", i).c_str(), LOG_INFO);
    });
    std::string console = errors.Finish();

    EXPECT_EQ(m_faulty->failedOpens, 1) << "the next open waits for kRetryRecords records";
    const std::string reopenFailed = "Logging: Cannot reopen log file " + m_log + ". Logging disabled\n";
    ASSERT_EQ(console.compare(0, reopenFailed.size(), reopenFailed), 0) << console;
    std::vector<std::string> shown;
    // After the report, standard error holds nothing but record lines; MessageOf fails for
    // anything else.
    std::istringstream stream(console.substr(reopenFailed.size()));
    for (std::string line; std::getline(stream, line);)
        shown.push_back(MessageOf(line));
    ASSERT_GE(shown.size(), static_cast<size_t>(CLogging::kRetryRecords) - 1);

    // Every record is in a file or on standard error, once and in order; the
    // reopened log starts by saying how many records it is missing.
    std::vector<std::string> files = FilesInOrder();
    ASSERT_GE(files.size(), 2u);
    // Puts the output together in the order it was written: the file switched away, then the
    // console, then the reopened log and any files after it.
    std::vector<std::string> all = Messages(files[0]);
    all.insert(all.end(), shown.begin(), shown.end());
    for (size_t i = 1; i < files.size(); ++i) {
        std::vector<std::string> messages = Messages(files[i]);
        if (i == 1) {
            ASSERT_FALSE(messages.empty());
            // The number in the note must equal the records found on standard error: they are
            // missing from the log although they were shown.
            EXPECT_TRUE(IsMissingNote(messages[0], static_cast<int>(shown.size()), "Permission denied (13)"))
                << messages[0];
            // Removed so that the list holds just the posted records and the statistics, and can
            // be checked by position.
            messages.erase(messages.begin());
        }
        all.insert(all.end(), messages.begin(), messages.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kFirst + kSecond) + 1);
    for (int i = 0; i < kFirst + kSecond; ++i)
        EXPECT_EQ(all[static_cast<size_t>(i)], i < kFirst ? Numbered("r", i) : Numbered("s", i - kFirst));
    EXPECT_TRUE(IsStatistics(all.back()));
}

// A complete record line, because Messages parses it with the rest when the run appends to the old
// log.
const char* const kOldRun = "IN 2000-01-01 00:00:00.000 | old run\r\n";

struct StartUpBackupCase {
    const char* name;
    const char* oldLog;
    // Bytes the disk takes during start-up; the test lifts the limit before it posts its record.
    long space;
    bool failRename;
    const char* error;  // the reported failure, or null when the copy works or is not made
};

void PrintTo(const StartUpBackupCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoggingStartUpBackupTest : public LoggingFaultTest, public testing::WithParamInterface<StartUpBackupCase> {};

// The start-up copy of the old log: a copy that fails leaves the older backup
// and the old log as they were, and the run appends to the old log.
TEST_P(LoggingStartUpBackupTest, StartUpBackupNeverReplacesABackupWithAFailedOrEmptyCopy)
{
    const std::string olderBackup = "IN 2000-01-01 00:00:00.000 | older backup\r\n";
    const StartUpBackupCase& c = GetParam();
    SCOPED_TRACE(c.name);
    WriteRaw(m_log, c.oldLog);
    WriteRaw(Backup(0), olderBackup);
    m_faulty->spaceLeft = c.space;
    m_faulty->failRenames = c.failRename;
    CapturedDescriptor errors(STDERR_FILENO);
    RunLogger(2048, LOG_INFO, false, [&](CLogging& logger) {
        // The thread writes nothing before this record, so the disk has room again by then.
        m_faulty->spaceLeft = FaultyLogFiles::kUnlimited;
        logger.Log("new run", LOG_INFO);
    });
    std::string console = errors.Finish();

    // The backup is replaced only when there was something to copy and the copy worked; in the
    // other cases the older one must survive.
    const bool copied = c.error == nullptr && *c.oldLog != '\0';
    EXPECT_EQ(ReadFile(Backup(0)), copied ? std::string(c.oldLog) : olderBackup);
    EXPECT_FALSE(Exists(Backup(0) + ".tmp"));
    EXPECT_FALSE(Exists(Backup(1)));
    std::string log = ReadFile(m_log);
    // After a failed copy the old log must still be at the front of the file, untouched; after a
    // good one, or with an empty old log, the file starts anew.
    const std::string kept = c.error ? c.oldLog : "";
    ASSERT_EQ(log.compare(0, kept.size(), kept), 0) << log;
    std::vector<std::string> messages = Messages(m_log);
    // Drops the old run's record, which is there only when the log was kept.
    messages.erase(messages.begin(), messages.begin() + (c.error ? 1 : 0));
    if (!c.error) {
        EXPECT_EQ(console, "");
    } else {
        const std::string report = "Logging: Cannot copy log file " + m_log + " to " + Backup(0) + ". " +
                                   c.error + ". Continuing to append to " + m_log + "\n";
        EXPECT_EQ(console, report);
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0] + "\n", report) << "the log says it too";
        // With the old record and the failure report taken out, both outcomes leave the same two
        // messages to check.
        messages.erase(messages.begin());
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "new run");
    EXPECT_TRUE(IsStatistics(messages[1]));
}

// 10 bytes of room hold only part of the 38-byte old log, so the copy itself fails. In the case
// after it the copy is complete and only the rename onto the backup name fails.
INSTANTIATE_TEST_SUITE_P(Cases, LoggingStartUpBackupTest, testing::Values(
    StartUpBackupCase{"copy works", kOldRun, FaultyLogFiles::kUnlimited, false, nullptr},
    StartUpBackupCase{"copy runs out of space", kOldRun, 10, false, kNoSpace},
    StartUpBackupCase{"copy cannot be renamed over the backup", kOldRun, FaultyLogFiles::kUnlimited, true,
        "Read-only file system (30)"},
    StartUpBackupCase{"empty old log is not copied", "", FaultyLogFiles::kUnlimited, false, nullptr}));

TEST(LogLevelTest, ParseLogLevelTakesADigitOrANameInAnyCase)
{
    struct Case {
        const char* text;
        int level;
    };
    // Digits are read from the start and what follows them is ignored, so "2x" is 2, while "17" is
    // read as a whole and is out of range. Names must match to the last character, spaces are not
    // skipped, and a number too large for any integer type must not turn into a valid level.
    const Case cases[] = {
        {"WARNING", 3}, {"warning", 3},  {"WaRnInG", 3},   {"CRITICAL", 1}, {"error", 2},  {"Info", 4},
        {"debug", 5},   {"VERBOSE", 6},  {"verbose2", 7},  {"7", 7},        {"1", 1},      {"8", 0},
        {"0", 0},       {"2x", 2},       {"007", 7},       {"17", 0},       {"99999999999999999999", 0},
        {"", 0},        {"UNDEF", 0},    {"VERBOSE3", 0},  {" 3", 0},       {"INFO ", 0},  {"-3", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseLogLevel(c.text), c.level) << '"' << c.text << '"';
    EXPECT_EQ(ParseLogLevel(nullptr), 0);
}

TEST(LogLevelTest, LogLevelNameGivesTheNameOrTheTag)
{
    struct Case {
        int level;
        const char* name;
        const char* tag;
    };
    // The tag form is three characters with its trailing space. Levels outside 0 to 7, negative
    // ones and the limits of int included, must fall back to UNDEF and not index past a table.
    const Case cases[] = {
        {0, "UNDEF", "UN "},   {1, "CRITICAL", "CR "}, {2, "ERROR", "ER "},   {3, "WARNING", "WA "},
        {4, "INFO", "IN "},    {5, "DEBUG", "DB "},    {6, "VERBOSE", "VE "}, {7, "VERBOSE2", "V2 "},
        {8, "UNDEF", "UN "},   {9, "UNDEF", "UN "},    {-1, "UNDEF", "UN "},  {INT_MIN, "UNDEF", "UN "},
        {INT_MAX, "UNDEF", "UN "},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(LogLevelName(c.level), c.name) << c.level;
        EXPECT_STREQ(LogLevelName(c.level, true), c.tag) << c.level;
    }
}

}  // namespace
