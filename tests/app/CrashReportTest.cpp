/*
 * Checks a crash report from its file name to its last line of text. The first tests cover how the
 * path is derived from the program's path, then a fixture with a temporary folder covers moving a
 * large report aside and opening the file. The writer tests fill a FaultRecord by hand, send the
 * report through a pipe with ReportText and compare the text. No real fault is raised, so the
 * records decide which sections appear.
 */
#include "app/CrashReport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(CrashReportTest, ReportPathReplacesTheProgramsExtension)
{
    // Only a dot after the last slash starts an extension, so "/a.b/prog" keeps its folder name
    // whole. Only the last such dot counts: "prog.tar.gz" loses ".gz" and keeps ".tar".
    const struct {
        const char* program;
        const char* expected;
    } cases[] = {
        {"/opt/q/bin/Quillarch", "/opt/q/bin/Quillarch.CrashInfo.dbg"},
        {"/a.b/prog", "/a.b/prog.CrashInfo.dbg"},
        {"/x/prog.exe", "/x/prog.CrashInfo.dbg"},
        {"/x/prog.tar.gz", "/x/prog.tar.CrashInfo.dbg"},
        {"/x/prog.", "/x/prog.CrashInfo.dbg"},
        {"prog", "prog.CrashInfo.dbg"},
    };
    for (const auto& c : cases) {
        char path[256];
        ASSERT_TRUE(MakeCrashReportPath(c.program, path, sizeof path)) << c.program;
        EXPECT_STREQ(path, c.expected) << c.program;
    }
}

TEST(CrashReportTest, ReportPathThatDoesNotFitIsRefused)
{
    const char* program = "/x/prog.exe";
    // The size must include the terminating zero: the path has 21 characters, so 22 bytes are
    // enough and 21 are refused.
    size_t exact = strlen("/x/prog.CrashInfo.dbg") + 1;
    char path[64];
    EXPECT_TRUE(MakeCrashReportPath(program, path, exact));
    EXPECT_FALSE(MakeCrashReportPath(program, path, exact - 1));
    EXPECT_STREQ(path, "");
    EXPECT_FALSE(MakeCrashReportPath("", path, sizeof path));
    EXPECT_FALSE(MakeCrashReportPath(nullptr, path, sizeof path));
}

// Gives each test its own folder, with the report and backup paths inside it. The backup name is
// the report's full name with ".bak" appended, and neither file exists until a test creates it.
class CrashReportFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable array and
        // m_dir is copied from it afterwards.
        char pattern[] = "/tmp/qcrashreportXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_report = m_dir + "/prog.CrashInfo.dbg";
        m_backup = m_report + ".bak";
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    static void WriteFile(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // lstat does not follow links, so a link counts as present even when its target is gone.
    static bool Exists(const std::string& path)
    {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }

    std::string m_dir;
    std::string m_report;
    std::string m_backup;
};

TEST_F(CrashReportFileTest, ReportOf102400BytesOrMoreIsMovedToItsBackup)
{
    // The limit is 100 * 1024 = 102400 bytes and is inclusive, so the rows sit one byte below it,
    // on it and one above.
    const struct {
        size_t size;
        bool moved;
    } cases[] = {{102399, false}, {102400, true}, {102401, true}};
    for (const auto& c : cases) {
        // Both files are written anew each round. The old backup shows that a move replaces an
        // existing backup, and that a report below the limit leaves it untouched.
        WriteFile(m_backup, "older backup");
        std::string old(c.size, 'o');
        WriteFile(m_report, old);
        MoveOversizedCrashReport(m_report.c_str());
        if (c.moved) {
            EXPECT_FALSE(Exists(m_report)) << c.size;
            EXPECT_EQ(ReadFile(m_backup), old) << c.size;
        } else {
            EXPECT_EQ(ReadFile(m_report), old) << c.size;
            EXPECT_EQ(ReadFile(m_backup), "older backup") << c.size;
        }
    }
}

TEST_F(CrashReportFileTest, MissingReportIsLeftAlone)
{
    MoveOversizedCrashReport(m_report.c_str());
    EXPECT_FALSE(Exists(m_report));
    EXPECT_FALSE(Exists(m_backup));
}

TEST_F(CrashReportFileTest, OpenCreatesAPrivateFileAndAppends)
{
    int fd = OpenCrashReport(m_report.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "one\r\n", 5), 5);
    close(fd);
    struct stat status;
    ASSERT_EQ(stat(m_report.c_str(), &status), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    fd = OpenCrashReport(m_report.c_str());
    ASSERT_GE(fd, 0);
    // With close-on-exec set, a program started through exec does not inherit the report's
    // descriptor.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "two\r\n", 5), 5);
    close(fd);
    // Both texts must be there in order, which fails if the second open truncates the file or
    // writes from its start.
    EXPECT_EQ(ReadFile(m_report), "one\r\ntwo\r\n");
}

TEST_F(CrashReportFileTest, OpenRefusesLinksFifosAndFolders)
{
    std::string target = m_dir + "/elsewhere";
    WriteFile(target, "kept");
    // The link points to a file that could be written, so the refusal has to come from the link
    // itself. The target's content is checked as well, because a truncating open would already
    // have damaged it.
    ASSERT_EQ(symlink(target.c_str(), m_report.c_str()), 0);
    EXPECT_EQ(OpenCrashReport(m_report.c_str()), -1);
    EXPECT_EQ(ReadFile(target), "kept");

    std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(OpenCrashReport(fifo.c_str()), -1);  // must not block for a reader
    EXPECT_EQ(OpenCrashReport(m_dir.c_str()), -1);
}

// Runs the writer into a pipe and returns what it wrote.
std::string ReportText(const char* threadName, const FaultRecord& record)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<no pipe>";
    // The report is written in full before any of it is read, so it has to fit in the pipe's
    // buffer. A longer one would block the writer here for good.
    WriteCrashReport(fds[1], "4.0.1  (4.0.100)", threadName, record);
    // The write end must be closed before the loop: read returns 0 only once no writer is left,
    // and otherwise would wait forever.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t length;
    while ((length = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(length));
    close(fds[0]);
    return text;
}

// A write through a null pointer at an address outside every module, with a
// frame-pointer stack: every line of the report is known in advance.
FaultRecord NullWriteRecord()
{
    // The braces zero every field not set below, which is why DS and ES appear as 0000 in the
    // expected report.
    FaultRecord record{};
    record.exceptionCode = kExceptionAccessViolation;
    record.signalText = "Segmentation fault";
    record.accessViolation = true;
    record.writeAccess = true;
    record.accessAddress = 0;
    record.faultAddress = 0x10;
    record.localSeconds = 1000000000;
    record.hasRegisters = true;
    FaultRegisters& r = record.registers;
    // The general registers get differing values, so a swapped or repeated register shows up in
    // the text.
    r.rax = 0x1;
    r.rbx = 0x2;
    r.rcx = 0x3;
    r.rdx = 0x4;
    r.rsi = 0x5;
    r.rdi = 0x6;
    r.r8 = 0x8;
    r.r9 = 0x9;
    r.r10 = 0xA;
    r.r11 = 0xB;
    r.r12 = 0xC;
    r.r13 = 0xD;
    r.r14 = 0xE;
    r.r15 = 0xF;
    r.rip = 0x10;
    r.rsp = 0x7FFC12345678;
    r.rbp = 0x7FFC12345690;
    r.flags = 0x10246;
    r.cs = 0x33;
    r.ss = 0x2B;
    r.fs = 0x1;
    r.gs = 0x2;
    // Chooses the stack layout with a logical address and module column, instead of the one that
    // names symbols.
    record.unwound = false;
    record.frameCount = 2;
    record.frames[0] = {0x10, 0x7000};
    record.frames[1] = {0x20, 0x7010};
    return record;
}

TEST(CrashReportWriterTest, NullWriteReportHasEveryLineInOrder)
{
    // The whole text is compared, blank lines and CR LF ends included, so a change to the report's
    // wording, order or padding has to be made here too. Addresses have 16 digits and segment
    // registers 4, as in 002B for 0x2B.
    const char* expected =
        "------- Exception Occurred in Global Exception Handler Version 4.0.1  (4.0.100), Thread: Worker -------\r\n"
        "\r\n"
        "---------- Exception Time: Sun Sep  9 01:46:40 2001\r\n"
        "Exception code: C0000005 ACCESS_VIOLATION\r\n"
        "Write Access violation @ 0000000000000000\r\n"
        "Fault address:  0000000000000010 00:00000000 <UNKNOWN>\r\n"
        "\r\n"
        "Registers:\r\n"
        "RAX:0000000000000001\r\n"
        "RBX:0000000000000002\r\n"
        "RCX:0000000000000003\r\n"
        "RDX:0000000000000004\r\n"
        "RSI:0000000000000005\r\n"
        "RDI:0000000000000006\r\n"
        "R8:0000000000000008\r\n"
        "R9:0000000000000009\r\n"
        "R10:000000000000000A\r\n"
        "R11:000000000000000B\r\n"
        "R12:000000000000000C\r\n"
        "R13:000000000000000D\r\n"
        "R14:000000000000000E\r\n"
        "R15:000000000000000F\r\n"
        "CS:RIP:0033:0000000000000010\r\n"
        "SS:RSP:002B:00007FFC12345678  RBP:00007FFC12345690\r\n"
        "DS:0000  ES:0000  FS:0001  GS:0002\r\n"
        "Flags:0000000000010246\r\n"
        "\r\n"
        "Call stack:\r\n"
        "Address   Frame     Logical addr  Module\r\n"
        "0000000000000010  0000000000007000  0000:00000000 <UNKNOWN>\r\n"
        "0000000000000020  0000000000007010  0000:00000000 <UNKNOWN>\r\n"
        "\r\n";
    EXPECT_EQ(ReportText("Worker", NullWriteRecord()), expected);
}

TEST(CrashReportWriterTest, UnwoundFramesAreNamedBySymbolOrLocation)
{
    // A C library function gives an address inside a loaded module with a name that can be looked
    // up at run time, wherever the library was loaded.
    auto function = reinterpret_cast<uintptr_t>(&sigdescr_np);
    FaultRecord record{};
    // This code has no entry in the name table, so the report prints the signal text after it.
    record.exceptionCode = 0xE0000001;
    record.signalText = "Some signal";
    record.faultAddress = function + 4;
    record.unwound = true;
    record.frameCount = 3;
    record.frames[0] = {function + 4, 0x7000};
    // A return address right after a call is looked up by the byte before it.
    record.frames[1] = {function + 1, 0x7010};
    // This address belongs to no module, so its line falls back to the location form with
    // <UNKNOWN>.
    record.frames[2] = {0x30, 0x7020};
    std::string text = ReportText("Pool worker", record);

    EXPECT_NE(text.find("Thread: Pool worker -------\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nException code: E0000001 Some signal\r\n"), std::string::npos) << text;
    // The record leaves accessViolation and hasRegisters false, so both sections must be missing
    // altogether.
    EXPECT_EQ(text.find("Access violation"), std::string::npos);
    EXPECT_EQ(text.find("Registers:"), std::string::npos);
    EXPECT_NE(text.find("\r\nCall stack:\r\nAddress   Frame\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0000000000007000  sigdescr_np+4\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0000000000007010  sigdescr_np+1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0000000000000030  0000000000007020  0000:00000000 <UNKNOWN>\r\n"), std::string::npos)
        << text;
    size_t fault = text.find("Fault address:  ");
    ASSERT_NE(fault, std::string::npos);
    // Cuts out the fault line alone, so a module name elsewhere in the report cannot satisfy the
    // check.
    std::string line = text.substr(fault, text.find("\r\n", fault) - fault);
    EXPECT_NE(line.find("libc.so"), std::string::npos) << line;
}

TEST(CrashReportWriterTest, ReadAccessAndTableNames)
{
    FaultRecord record = NullWriteRecord();
    record.writeAccess = false;
    record.accessAddress = 0x10;
    EXPECT_NE(ReportText("T", record).find("\r\nRead Access violation @ 0000000000000010\r\n"), std::string::npos);

    EXPECT_STREQ(ExceptionCodeName(kExceptionStackOverflow), "STACK_OVERFLOW");
    EXPECT_STREQ(ExceptionCodeName(0x80000001), "GUARD_PAGE");
    // A code outside the table gives null, which callers must handle before printing it.
    EXPECT_EQ(ExceptionCodeName(0xE0000001), nullptr);
}

}  // namespace
