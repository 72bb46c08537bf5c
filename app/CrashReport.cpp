/*
 * Builds the text of a crash report and looks after the file it goes to. MakeCrashReportPath
 * settles the path ahead of time; at a fault the path goes to MoveOversizedCrashReport, then to
 * OpenCrashReport, and the descriptor to WriteCrashReport. That function owns one ReportOutput and
 * lends it to the section writers, which fill its line buffer and call Emit when a line is
 * complete. A write error is not reported: the rest of that line is dropped and the next line is
 * tried as usual.
 */
#include "app/CrashReport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/CrashReportLine.h"
#include "platform/CodeAddress.h"
#include "platform/TextFile.h"

namespace {

// Copied and measured with sizeof, so its 14 bytes include the terminator that ends the finished
// path.
const char kReportExtension[] = "CrashInfo.dbg";
const char kBackupSuffix[] = ".bak";
const char kUnknownModule[] = "<UNKNOWN>";
// Keeps a long symbol from pushing out the offset behind it: 36 characters of address and frame,
// 512 of symbol, "+" and up to 16 digits make 565, well inside one line.
constexpr size_t kMaxSymbolLength = 512;

struct ExceptionName {
    uint32_t code;
    const char* name;
};

const ExceptionName kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {kExceptionDatatypeMisalignment, "DATATYPE_MISALIGNMENT"},
    {kExceptionBreakpoint, "BREAKPOINT"},
    {kExceptionSingleStep, "SINGLE_STEP"},
    {kExceptionAccessViolation, "ACCESS_VIOLATION"},
    {kExceptionInPageError, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {kExceptionIllegalInstruction, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {kExceptionArrayBoundsExceeded, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {kExceptionFltDivideByZero, "FLT_DIVIDE_BY_ZERO"},
    {kExceptionFltInexactResult, "FLT_INEXACT_RESULT"},
    {kExceptionFltInvalidOperation, "FLT_INVALID_OPERATION"},
    {kExceptionFltOverflow, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {kExceptionFltUnderflow, "FLT_UNDERFLOW"},
    {kExceptionIntDivideByZero, "INT_DIVIDE_BY_ZERO"},
    {kExceptionIntOverflow, "INT_OVERFLOW"},
    {kExceptionPrivInstruction, "PRIV_INSTRUCTION"},
    {kExceptionStackOverflow, "STACK_OVERFLOW"},
};

// Writes whole lines to the report, one line buffer at a time.
class ReportOutput {
public:
    explicit ReportOutput(int fd) : m_fd(fd) {}
    // Hands out the same buffer until Emit, so a line may be put together over several statements.
    CCrashReportLine& Line() { return m_line; }
    // Ends, writes and empties the line. With nothing added since the last call it writes a bare
    // CR LF, which gives a blank line.
    void Emit()
    {
        m_line.EndLine();
        WriteAll(m_line.Data(), m_line.Length());
        m_line.Clear();
    }

private:
    // write may take fewer bytes than offered, so it is repeated for the rest: if 60 of 100 bytes
    // go out, the next call starts at byte 60 with 40 left.
    void WriteAll(const char* data, size_t length)
    {
        while (length) {
            ssize_t written = write(m_fd, data, length);
            if (written < 0) {
                // A signal that interrupts the call is no failure; other errors give up this line,
                // since retrying could keep the handler here for good.
                if (errno == EINTR)
                    continue;
                return;
            }
            data += written;
            length -= static_cast<size_t>(written);
        }
    }

    // Borrowed: there is no destructor to close it, so the caller does.
    int m_fd;
    CCrashReportLine m_line;
};

void AppendLocation(CCrashReportLine& line, uintptr_t address, int segmentDigits)
{
    CodeLocation location;
    // An address that cannot be placed still fills its columns, for example "00:00000000
    // <UNKNOWN>" with two segment digits.
    if (!LocateCodeAddress(address, &location)) {
        line.Hex(0, segmentDigits).Text(":").Hex(0, 8).Text(" ").Text(kUnknownModule);
        return;
    }
    // The address can be located while its module has no name; segment and offset are then still
    // printed.
    const char* module = (location.module && location.module[0]) ? location.module : kUnknownModule;
    line.Hex(static_cast<uint64_t>(location.segment), segmentDigits).Text(":").Hex(location.offset, 8);
    line.Text(" ").Text(module);
}

void WriteException(ReportOutput& out, const FaultRecord& record)
{
    // The table's name comes first, then the signal's own text, then nothing, so that the numeric
    // code is printed in any case.
    const char* name = ExceptionCodeName(record.exceptionCode);
    if (!name)
        name = record.signalText ? record.signalText : "";
    out.Line().Text("Exception code: ").Hex(record.exceptionCode, 8).Text(" ").Text(name);
    out.Emit();
    if (record.accessViolation) {
        out.Line().Text(record.writeAccess ? "Write" : "Read").Text(" Access violation @ ");
        out.Line().Hex(record.accessAddress, 16);
        out.Emit();
    }
    out.Line().Text("Fault address:  ").Hex(record.faultAddress, 16).Text(" ");
    AppendLocation(out.Line(), record.faultAddress, 2);
    out.Emit();
}

void WriteRegister(ReportOutput& out, const char* name, uint64_t value)
{
    out.Line().Text(name).Text(":").Hex(value, 16);
    out.Emit();
}

void WriteRegisters(ReportOutput& out, const FaultRegisters& r)
{
    // The CR LF in front of the heading makes a blank line between the sections within a single
    // Emit.
    out.Line().Text("\r\nRegisters:");
    out.Emit();
    const struct {
        const char* name;
        uint64_t value;
    } general[] = {
        {"RAX", r.rax}, {"RBX", r.rbx}, {"RCX", r.rcx}, {"RDX", r.rdx}, {"RSI", r.rsi}, {"RDI", r.rdi},
        {"R8", r.r8},   {"R9", r.r9},   {"R10", r.r10}, {"R11", r.r11}, {"R12", r.r12}, {"R13", r.r13},
        {"R14", r.r14}, {"R15", r.r15},
    };
    for (const auto& entry : general)
        WriteRegister(out, entry.name, entry.value);
    out.Line().Text("CS:RIP:").Hex(r.cs, 4).Text(":").Hex(r.rip, 16);
    out.Emit();
    out.Line().Text("SS:RSP:").Hex(r.ss, 4).Text(":").Hex(r.rsp, 16).Text("  RBP:").Hex(r.rbp, 16);
    out.Emit();
    out.Line().Text("DS:").Hex(r.ds, 4).Text("  ES:").Hex(r.es, 4).Text("  FS:").Hex(r.fs, 4);
    out.Line().Text("  GS:").Hex(r.gs, 4);
    out.Emit();
    WriteRegister(out, "Flags", r.flags);
}

void WriteCallStack(ReportOutput& out, const FaultRecord& record)
{
    out.Line().Text("\r\nCall stack:");
    out.Emit();
    // The heading must match the branch taken below: unwound frames show a symbol and offset, the
    // others a logical address and module.
    out.Line().Text(record.unwound ? "Address   Frame" : "Address   Frame     Logical addr  Module");
    out.Emit();
    for (int i = 0; i < record.frameCount; ++i) {
        const FaultFrame& frame = record.frames[i];
        CCrashReportLine& line = out.Line();
        line.Hex(frame.address, 16).Text("  ").Hex(frame.frame, 16).Text("  ");
        // Every frame but the first holds a return address, which may already
        // lie past the end of its caller: look the caller up by the byte before.
        uintptr_t lookup = (i > 0 && frame.address) ? frame.address - 1 : frame.address;
        // Filled by FindCodeSymbol and read only after it has succeeded.
        const char* symbol;
        uintptr_t start;
        // The offset is taken from the real address, not from the lookup address. With a function
        // at 0x1000 and a return address of 0x1010, the search uses 0x100F but the line shows
        // "+10".
        if (record.unwound && FindCodeSymbol(lookup, &symbol, &start))
            line.Text(symbol, kMaxSymbolLength).Text("+").Hex(frame.address - start, 1);
        else
            AppendLocation(line, lookup, 4);
        out.Emit();
    }
}

}  // namespace

bool MakeCrashReportPath(const char* programPath, char* path, size_t capacity)
{
    // Done before the checks, so that a false result leaves an empty string, which the caller can
    // test; a capacity of 0 leaves the buffer untouched.
    if (capacity)
        path[0] = '\0';
    if (!programPath || !programPath[0])
        return false;
    size_t length = strlen(programPath);
    // The dot is searched for after the last slash, so "/opt/app.d/tool" counts as a name without
    // one.
    const char* fileName = strrchr(programPath, '/');
    fileName = fileName ? fileName + 1 : programPath;
    const char* dot = strrchr(fileName, '.');
    // The kept part ends after the dot, or gets a dot of its own.
    size_t keep = dot ? static_cast<size_t>(dot - programPath) + 1 : length;
    // Counts the terminator. "/opt/tool.bin" keeps the 10 characters of "/opt/tool." and needs 24
    // bytes; "/opt/app.d/tool" keeps 15, gains a dot and needs 30.
    size_t needed = keep + (dot ? 0 : 1) + sizeof kReportExtension;
    if (needed > capacity)
        return false;
    memcpy(path, programPath, keep);
    if (!dot)
        path[keep++] = '.';
    memcpy(path + keep, kReportExtension, sizeof kReportExtension);
    return true;
}

const char* ExceptionCodeName(uint32_t code)
{
    for (const ExceptionName& entry : kExceptionNames)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}

void MoveOversizedCrashReport(const char* path)
{
    struct stat status;
    // lstat looks at the path itself, so a symbolic link is left where it is, as is a missing file
    // or one below the limit.
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < kCrashReportMaxSize)
        return;
    char backup[PATH_MAX + sizeof kBackupSuffix];
    size_t length = strlen(path);
    // The suffix size includes its terminator, which the second memcpy below relies on to end the
    // name.
    if (length + sizeof kBackupSuffix > sizeof backup)
        return;
    memcpy(backup, path, length);
    memcpy(backup + length, kBackupSuffix, sizeof kBackupSuffix);
    // Takes the place of an older backup in one step. If it fails, the large file stays and the
    // next report is appended to it.
    rename(path, backup);
}

int OpenCrashReport(const char* path)
{
    // Non-blocking so that a FIFO put in the report's place cannot hold the handler.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kOwnerReadWrite);
    if (fd < 0)
        return -1;
    struct stat status;
    // Asks about the descriptor rather than the path, so the answer concerns the very file that
    // was opened, even if the path has changed since.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void WriteCrashReport(int fd, const char* version, const char* threadName, const FaultRecord& record)
{
    ReportOutput out(fd);
    out.Line().Text("------- Exception Occurred in Global Exception Handler Version ").Text(version);
    out.Line().Text(", Thread: ").Text(threadName).Text(" -------");
    out.Emit();
    out.Line().Text("\r\n---------- Exception Time: ").AscTime(record.localSeconds);
    out.Emit();
    WriteException(out, record);
    // Registers and call stack depend on what the fault record holds; the parts before them are
    // always written.
    if (record.hasRegisters)
        WriteRegisters(out, record.registers);
    if (record.frameCount > 0)
        WriteCallStack(out, record);
    // The line is empty here, so this puts a blank line between this report and the next one
    // appended.
    out.Emit();
}
