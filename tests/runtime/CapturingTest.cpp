/*
 * Drives a CCapturing object, which queues requests and carries them out on its own thread, and
 * checks the bytes of the capture file and the logged events. Requests are handled in the order
 * they were queued, so a test can post records right after an open and rely on a later close to
 * follow them. Before reading the file, tests wait for a log line or join the thread. The file is
 * then split at CR LF, grouped into records, and its hex or text columns are compared with what
 * was posted.
 */
#include "runtime/Capturing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/LogLevel.h"
#include "tests/runtime/CaptureTestSupport.h"

namespace {

using capture_test::CountLines;
using capture_test::CriticalLines;
using capture_test::FileExists;
using capture_test::ReadRaw;
using capture_test::SplitCrLfLines;
using capture_test::TemporaryFolder;
using capture_test::WaitForLines;
using capture_test::WriteRaw;
using runtime_test::RecordingLog;

// Ten characters of date, a space, twelve of time with milliseconds, and a closing space.
constexpr size_t kStampLength = 24;
// Eight characters of offset such as "000020: ", two hex digits for each of 32 bytes, and a space
// after each of the eight groups of four bytes: the text starts at column 80.
constexpr size_t kTextColumn = 8 + 32 * 2 + 8;

struct Record {
    std::string header;  // the header line after the time stamp
    std::vector<std::string> dump;
};

// "yyyy-mm-dd hh:mm:ss.mmm " with digits where the shape has 9.
bool IsTimestamp(const std::string& text)
{
    const std::string shape = "9999-99-99 99:99:99.999 ";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // Only the shape is checked, not the ranges: a month of 99 would pass, while a missing
        // separator or the final space would not.
        if (shape[i] == '9' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

// Splits the file's lines into records: a header line, dump lines, one empty line.
bool ParseRecords(const std::vector<std::string>& lines, std::vector<Record>* records)
{
    size_t i = 0;
    while (i < lines.size()) {
        // The length is tested first because a line shorter than the stamp cannot be a header.
        if (lines[i].size() < kStampLength || !IsTimestamp(lines[i].substr(0, kStampLength)))
            return false;
        Record record{lines[i].substr(kStampLength), {}};
        for (++i; i < lines.size() && !lines[i].empty(); ++i)
            record.dump.push_back(lines[i]);
        // The lines ran out before the empty line that ends a record, so the last record is
        // incomplete and the parse fails. Records completed before it stay in the vector.
        if (i == lines.size())
            return false;
        ++i;
        records->push_back(record);
    }
    return true;
}

// The bytes that a dump line's hex positions show.
std::string DecodeDumpLine(const std::string& line)
{
    std::string bytes;
    for (int position = 0; position < 32; ++position) {
        // Two digits a byte plus one space for every four bytes passed: byte 0 is at column 8,
        // byte 4 at 17 and byte 31 at 77. A short last line is padded with spaces, so the first
        // blank position ends the bytes.
        size_t at = 8 + position * 2 + position / 4;
        if (at + 1 >= line.size() || line[at] == ' ')
            break;
        bytes.push_back(static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

std::string TextColumn(const std::string& line)
{
    // A line that ends before the text column gives an empty string instead of an out-of-range
    // substr.
    return line.size() > kTextColumn ? line.substr(kTextColumn) : "";
}

class CapturingTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.Made());
        m_path = m_folder.Path("Quillarch.cap");
    }

    // The path is a parameter because some tests write elsewhere than m_path, while FileRecords
    // reads m_path. A fatal failure here leaves only this helper, not the test that called it.
    void StartThread(const std::string& path)
    {
        m_capture = std::make_unique<CCapturing>(&m_log, path.c_str());
        ASSERT_EQ(1, m_capture->Start(CCapturing::kThreadName));
    }

    void OpenAndWait()
    {
        // Counted before the request: counted afterwards, the new line might already be included,
        // and the wait would be for one that does not come. The count also lets a test open the
        // file several times.
        size_t opened = CountLines(m_log, "Capturing data to");
        m_capture->StartCapture(0);
        ASSERT_TRUE(WaitForLines(m_log, "Capturing data to", opened + 1));
    }

    // Everything queued before the close is in the file once it is closed.
    void CloseAndWait()
    {
        size_t ended = CountLines(m_log, "Ended data capturing");
        m_capture->StopCapture(0);
        ASSERT_TRUE(WaitForLines(m_log, "Ended data capturing", ended + 1));
    }

    void Post(const std::string& text)
    {
        m_capture->CaptureData("", text.data(), static_cast<int>(text.size()), "10.0.0.1", nullptr);
    }

    // The text column of each record's first dump line.
    std::vector<std::string> FileTexts()
    {
        std::vector<std::string> texts;
        for (const auto& record : FileRecords())
            texts.push_back(record.dump.empty() ? "" : TextColumn(record.dump[0]));
        return texts;
    }

    std::vector<Record> FileRecords()
    {
        bool wellFormed = false;
        std::vector<std::string> lines = SplitCrLfLines(ReadRaw(m_path), &wellFormed);
        EXPECT_TRUE(wellFormed) << "every line must end in CR LF";
        std::vector<Record> records;
        // A malformed file is reported here, but the records parsed so far are still returned for
        // the caller's own checks.
        EXPECT_TRUE(ParseRecords(lines, &records));
        return records;
    }

    RecordingLog m_log{LOG_VERBOSE2};
    TemporaryFolder m_folder;
    std::string m_path;
    // Declared last so that it is destroyed before the log it points to and the folder it writes
    // in; some tests end with its thread still running.
    std::unique_ptr<CCapturing> m_capture;
};

TEST_F(CapturingTest, FortyByteRecordGivesHeaderTwoDumpLinesAndEmptyLine)
{
    StartThread(m_path);
    OpenAndWait();
    // After the 32 printable characters of the first line come eight bytes at the edges of the
    // printable range: space and 0x7E show as themselves, while 0x00, 0x1F, 0x7F, 0x80 and 0xFF
    // become dots. The length is passed explicitly because of the zero byte.
    const char data[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV\x00\x1f ~\x7f\x80\xffz";
    m_capture->CaptureData("", data, 40, "10.1.2.3:5000", nullptr);
    CloseAndWait();

    std::string raw = ReadRaw(m_path);
    // The second line starts at offset 0x20, which is 32. It has two of the eight groups, so six
    // groups of nine blanks keep its text in the same column.
    std::string expected = " <<== 10.1.2.3:5000 (40 bytes)\r\n"
                           "000000: 30313233 34353637 38394142 43444546 4748494A 4B4C4D4E 4F505152 53545556 "
                           "0123456789ABCDEFGHIJKLMNOPQRSTUV\r\n"
                           "000020: 001F207E 7F80FF7A " +
                           std::string(6 * 9, ' ') + ".. ~...z\r\n\r\n";
    ASSERT_GE(raw.size(), kStampLength);
    EXPECT_TRUE(IsTimestamp(raw.substr(0, kStampLength))) << raw.substr(0, kStampLength);
    EXPECT_EQ(expected, raw.substr(kStampLength));
}

TEST_F(CapturingTest, ZeroBytesGiveHeaderAndEmptyLineOnly)
{
    StartThread(m_path);
    OpenAndWait();
    // With no sender the header names the receiver behind "==>>". The tag is written as given, so
    // its trailing space and the arrow's leading one both appear.
    m_capture->CaptureData(" generated ", "ignored", 0, nullptr, "10.9.8.7:23");
    CloseAndWait();

    std::string raw = ReadRaw(m_path);
    ASSERT_GE(raw.size(), kStampLength);
    EXPECT_EQ(" generated  ==>> 10.9.8.7:23 (0 bytes)\r\n\r\n", raw.substr(kStampLength));
}

TEST_F(CapturingTest, HeadersNameTagDirectionAndLinks)
{
    StartThread(m_path);
    OpenAndWait();
    const char data[] = "abc";
    // CaptureBetween writes name/address on both sides, and a null name and address leave just the
    // slash. CaptureData names one side: the sender if it is given and not empty, otherwise the
    // receiver.
    m_capture->CaptureBetween("", "Client P1", "10.0.0.1:1234", "Host H1", "10.0.0.2:23", data, 3, 0);
    m_capture->CaptureBetween(" discarded ", "Host H1", "10.0.0.2:23", nullptr, nullptr, data, 3, 0);
    m_capture->CaptureData("Dirty SSL in", data, 3, "192.0.2.1:443", "ignored when from is given");
    m_capture->CaptureData("Dirty SSL out", data, 2, "", "192.0.2.1:443");
    // Longer than 127 characters: cut, and still a line of its own.
    std::string longName(200, 'N');
    m_capture->CaptureBetween(" Reconnect ", longName.c_str(), "p", "Host", "q", data, 1, 0);
    CloseAndWait();

    std::vector<Record> records = FileRecords();
    // 24 characters of stamp, 11 of tag and 91 letters make 126 visible characters, one below the
    // limit of 127. The byte count at the end of the header is lost with the rest.
    std::string cut = " Reconnect " + std::string(127 - 1 - kStampLength - 11, 'N');
    const std::string expected[] = {
        "Client P1/10.0.0.1:1234 ==>> Host H1/10.0.0.2:23 (3 bytes)",
        " discarded Host H1/10.0.0.2:23 ==>> / (3 bytes)",
        "Dirty SSL in <<== 192.0.2.1:443 (3 bytes)",
        "Dirty SSL out ==>> 192.0.2.1:443 (2 bytes)",
        cut,
    };
    ASSERT_EQ(std::size(expected), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(expected[i], records[i].header) << "record " << i;
        ASSERT_EQ(1u, records[i].dump.size()) << "record " << i;
    }
    EXPECT_EQ("a", TextColumn(records[4].dump[0]));
}

TEST_F(CapturingTest, TextColumnReadsMarkedRecordsAsEbcdic)
{
    struct Case {
        std::string bytes;
        int ebcdic;
        std::string shown;
    };
    // In EBCDIC 0xC1 and 0xC2 are A and B, 0x40 is a space, 0x81 is a and 0xF0 is 0; read as
    // ASCII, the first pair is unprintable. The mark changes the text column only, as the hex
    // digits must give back the original bytes. The string with a zero byte needs its explicit
    // length.
    const Case cases[] = {
        {"\xC1\xC2", 1, "AB"},
        {"\xC1\xC2", 0, ".."},
        {"\x40\x81\xF0", 1, " a0"},
        {std::string("\x25\x00", 2), 1, ".."},
        {"AB", 0, "AB"},
    };
    StartThread(m_path);
    OpenAndWait();
    for (const Case& c : cases)
        m_capture->CaptureBetween("", "Client", "c", "Host", "h", c.bytes.data(), static_cast<int>(c.bytes.size()),
                                  c.ebcdic);
    CloseAndWait();

    std::vector<Record> records = FileRecords();
    ASSERT_EQ(std::size(cases), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(1u, records[i].dump.size());
        EXPECT_EQ(cases[i].shown, TextColumn(records[i].dump[0])) << "case " << i;
        EXPECT_EQ(cases[i].bytes, DecodeDumpLine(records[i].dump[0])) << "case " << i;
    }
}

TEST_F(CapturingTest, RecordLargerThanWriteBufferIsWrittenWhole)
{
    const int length = 100000;
    std::string data(length, '\0');
    // Within a block of 256 bytes each value occurs once, and each block is shifted by one against
    // the block before, so a lost or repeated block would show.
    for (int i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    StartThread(m_path);
    OpenAndWait();
    m_capture->CaptureData("", data.data(), length, "10.0.0.1", nullptr);
    Post("after");
    CloseAndWait();

    std::vector<Record> records = FileRecords();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(" <<== 10.0.0.1 (100000 bytes)", records[0].header);
    // 100000 bytes fill exactly 3125 lines of 32; the last starts at 99968, shown as 018680.
    ASSERT_EQ(static_cast<size_t>((length + 31) / 32), records[0].dump.size());
    std::string decoded;
    for (size_t line = 0; line < records[0].dump.size(); ++line) {
        char offset[16];
        snprintf(offset, sizeof offset, "%06X: ", static_cast<unsigned>(line * 32));
        ASSERT_EQ(0u, records[0].dump[line].find(offset)) << records[0].dump[line];
        decoded += DecodeDumpLine(records[0].dump[line]);
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings of 100000 bytes.
    EXPECT_TRUE(decoded == data);
    EXPECT_EQ("after", TextColumn(records[1].dump.at(0)));
}

TEST_F(CapturingTest, FileIsOwnerReadWriteOnly)
{
    WriteRaw(m_path, "older capture\r\n");
    // The file already exists with wider rights, and a mode given when opening applies only to a
    // file that is newly created. The existing one must end up as 0600 too.
    ASSERT_EQ(0, chmod(m_path.c_str(), 0644));
    StartThread(m_path);
    OpenAndWait();
    struct stat status;
    ASSERT_EQ(0, stat(m_path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);
}

TEST_F(CapturingTest, FirstOpenTruncatesLaterOpensAppend)
{
    // The first open must discard this text. The second open belongs to the same object, so it
    // must keep "one" and add "two" behind it.
    WriteRaw(m_path, "left from an earlier run\r\n\r\n");
    StartThread(m_path);
    OpenAndWait();
    Post("one");
    CloseAndWait();
    OpenAndWait();
    Post("two");
    CloseAndWait();

    EXPECT_EQ((std::vector<std::string>{"one", "two"}), FileTexts());
}

TEST_F(CapturingTest, ClearWhileOpenStartsANewFile)
{
    StartThread(m_path);
    OpenAndWait();
    Post("before");
    // A clear while the file is open closes it, deletes it and opens it again, so only the record
    // queued after the clear survives.
    m_capture->RequestClear();
    Post("after");
    // The clear ends the first file on the capture thread, at a time of its
    // own: the close is done when the second file has ended too.
    m_capture->StopCapture(0);
    ASSERT_TRUE(WaitForLines(m_log, "Ended data capturing", 2));

    EXPECT_EQ(std::vector<std::string>{"after"}, FileTexts());
    const std::vector<std::string> expected = {
        "Capturing data to " + m_path + ".",
        "Ended data capturing to " + m_path + ".",
        "Cleared data capture file " + m_path + ".",
        "Capturing data to " + m_path + ".",
        "Ended data capturing to " + m_path + ".",
    };
    EXPECT_EQ(expected, CriticalLines(m_log));
}

TEST_F(CapturingTest, ClearAfterStopDeletesFileAndLeavesItClosedUntilStartedAgain)
{
    StartThread(m_path);
    OpenAndWait();
    Post("first");
    m_capture->StopCapture(1);
    ASSERT_TRUE(WaitForLines(m_log, "Cleared data capture file"));
    EXPECT_FALSE(FileExists(m_path));

    // Closed: this record is dropped, and no file appears.
    Post("dropped");
    // The file is already gone, yet the clear is logged again. Since requests are handled in
    // order, that second line also shows that the dropped record has been dealt with.
    m_capture->RequestClear();
    ASSERT_TRUE(WaitForLines(m_log, "Cleared data capture file", 2));
    EXPECT_FALSE(FileExists(m_path));
    EXPECT_EQ(1u, CountLines(m_log, "Capturing data to"));

    OpenAndWait();
    EXPECT_TRUE(FileExists(m_path));
    Post("second");
    CloseAndWait();
    EXPECT_EQ(std::vector<std::string>{"second"}, FileTexts());
}

TEST_F(CapturingTest, StoppingWritesEveryRecordQueuedBeforeTheStop)
{
    const int count = 1000;
    StartThread(m_path);
    m_capture->StartCapture(0);
    for (int i = 0; i < count; ++i)
        Post("record " + std::to_string(i));
    // The open was not waited for either: joining must carry out the open, all 1000 records and
    // the final close before it returns, so the file can be read at once.
    m_capture->StopAndJoin();

    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i)
        expected.push_back("record " + std::to_string(i));
    EXPECT_EQ(expected, FileTexts());
    EXPECT_EQ(1u, CountLines(m_log, "Ended data capturing to"));
    auto statistics = m_log.LinesStartingWith("Capture: Peak backlog: ");
    ASSERT_EQ(1u, statistics.size());
    EXPECT_EQ(LOG_DEBUG, statistics[0].level);
    EXPECT_NE(std::string::npos, statistics[0].text.find(", Mcts initial 512, Mcts final: "));

    // Once stopped, records are not queued and a second stop logs nothing.
    Post("late");
    m_capture->Stop();
    EXPECT_EQ(1u, m_log.LinesStartingWith("Capture: Peak backlog: ").size());
}

TEST_F(CapturingTest, BatchesHoldAtMostTwoHundredRequests)
{
    // The thread is started only after everything is queued, which makes the batch sizes
    // predictable: one open, 450 records and one close are 452 requests, taken as 200, 200 and 52.
    m_capture = std::make_unique<CCapturing>(&m_log, m_path.c_str());
    m_capture->StartCapture(0);
    for (int i = 0; i < 450; ++i)
        Post("x");
    m_capture->StopCapture(0);
    ASSERT_EQ(1, m_capture->Start(CCapturing::kThreadName));
    ASSERT_TRUE(WaitForLines(m_log, "Ended data capturing"));

    std::vector<int> batches;
    for (const auto& line : m_log.LinesStartingWith("Data capturing is processing ")) {
        EXPECT_EQ(LOG_VERBOSE2, line.level);
        // The number follows the prefix directly, and stoi stops at the first character after it.
        batches.push_back(std::stoi(line.text.substr(strlen("Data capturing is processing "))));
    }
    EXPECT_EQ((std::vector<int>{200, 200, 52}), batches);
    EXPECT_EQ(450u, FileRecords().size());
}

TEST_F(CapturingTest, UnopenableFileDropsRecordsUntilAnOpenSucceeds)
{
    std::string folder = m_folder.Path("missing");
    std::string path = folder + "/Quillarch.cap";
    StartThread(path);
    m_capture->StartCapture(0);
    for (int i = 0; i < 100; ++i)
        Post("dropped");
    // Waiting here makes sure that the open failed before the folder is created below; otherwise
    // it might succeed.
    ASSERT_TRUE(WaitForLines(m_log, "Cannot open capture file"));
    auto failures = m_log.LinesStartingWith("Cannot open capture file");
    EXPECT_EQ("Cannot open capture file " + path + ". No such file or directory (2)", failures[0].text);
    EXPECT_EQ(LOG_ERROR, failures[0].level);
    // Neither request may upset the thread, although no file was ever opened.
    m_capture->StopCapture(0);
    m_capture->RequestClear();

    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // FileTexts reads m_path, so it has to point at the file in the new folder.
    m_path = path;
    OpenAndWait();
    Post("kept");
    CloseAndWait();
    EXPECT_EQ(std::vector<std::string>{"kept"}, FileTexts());
}

TEST_F(CapturingTest, FailedWriteClosesTheFile)
{
    // On Linux this device can be opened, but every write to it fails as if the disk were full.
    // Systems without it skip the test.
    const char* device = "/dev/full";
    if (access(device, W_OK) != 0)
        GTEST_SKIP() << "no " << device;
    StartThread(device);
    m_capture->StartCapture(0);
    Post("lost");
    // No stop has been requested yet, so this line can only come from the failed write.
    ASSERT_TRUE(WaitForLines(m_log, "Ended data capturing to /dev/full."));
    // Closed: nothing more is written, and a close has nothing to end.
    Post("lost");
    m_capture->StopCapture(0);
    // Joining first makes the count below final: no further line can be logged by the thread.
    m_capture->StopAndJoin();
    EXPECT_EQ(1u, CountLines(m_log, "Ended data capturing"));
}

TEST_F(CapturingTest, ConcurrentProducersEachRecordOnceAndInTheirOrder)
{
    const int producers = 4;
    const int perProducer = 600;
    StartThread(m_path);
    OpenAndWait();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([this, p] {
            for (int i = 0; i < perProducer; ++i) {
                char text[32];
                int length = snprintf(text, sizeof text, "p%d-%04d", p, i);
                m_capture->CaptureData("", text, length, "10.0.0.1", nullptr);
            }
        });
    }
    // The producers must be finished before the stop, because records posted after it are not
    // queued and the total of 2400 would not be reached.
    for (std::thread& thread : threads)
        thread.join();
    m_capture->StopAndJoin();

    std::vector<std::string> texts = FileTexts();
    ASSERT_EQ(static_cast<size_t>(producers * perProducer), texts.size());
    std::set<std::string> seen;
    // The number expected next from each producer. Records of different producers may mix freely,
    // but those of one producer must come as 0, 1, 2 and so on.
    int next[producers] = {};
    for (const std::string& text : texts) {
        ASSERT_TRUE(seen.insert(text).second) << "twice: " << text;
        int p = -1;
        int i = -1;
        ASSERT_EQ(2, sscanf(text.c_str(), "p%d-%d", &p, &i)) << text;
        // Checked before p is used as an index into next.
        ASSERT_TRUE(p >= 0 && p < producers) << text;
        EXPECT_EQ(next[p]++, i) << "out of order: " << text;
    }

    auto statistics = m_log.LinesStartingWith("Capture: Peak backlog: ");
    ASSERT_EQ(1u, statistics.size());
    int peak = 0, full = 0, initial = 0, made = 0, expansions = 0;
    ASSERT_EQ(5, sscanf(statistics[0].text.c_str(),
                        "Capture: Peak backlog: %d, Queue full: %d, Mcts initial %d, Mcts final: %d, "
                        "Mct expansions: %d",
                        &peak, &full, &initial, &made, &expansions));
    EXPECT_EQ(512, initial);
    // Each expansion adds 50, so three of them would give 662. How many happen depends on thread
    // timing, hence the relation is checked and not a fixed number.
    EXPECT_EQ(512 + 50 * expansions, made);
}

}  // namespace
