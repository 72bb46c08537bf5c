#pragma once
#include <cstddef>
#include <cstdint>

// Exception codes that the fault handler derives from the signals, numbered as
// the crash report names them.
constexpr uint32_t kExceptionDatatypeMisalignment = 0x80000002;
constexpr uint32_t kExceptionBreakpoint = 0x80000003;
constexpr uint32_t kExceptionSingleStep = 0x80000004;
constexpr uint32_t kExceptionAccessViolation = 0xC0000005;
constexpr uint32_t kExceptionInPageError = 0xC0000006;
constexpr uint32_t kExceptionIllegalInstruction = 0xC000001D;
constexpr uint32_t kExceptionArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kExceptionFltDivideByZero = 0xC000008E;
constexpr uint32_t kExceptionFltInexactResult = 0xC000008F;
constexpr uint32_t kExceptionFltInvalidOperation = 0xC0000090;
constexpr uint32_t kExceptionFltOverflow = 0xC0000091;
constexpr uint32_t kExceptionFltUnderflow = 0xC0000093;
constexpr uint32_t kExceptionIntDivideByZero = 0xC0000094;
constexpr uint32_t kExceptionIntOverflow = 0xC0000095;
constexpr uint32_t kExceptionPrivInstruction = 0xC0000096;
constexpr uint32_t kExceptionStackOverflow = 0xC00000FD;

// The only verdict a fault filter gives: the fault goes on to the process's
// default handling, which ends the process with the signal.
constexpr int kFaultContinueSearch = 0;

constexpr int kMaxFaultFrames = 64;
constexpr size_t kFaultThreadNameSize = 100;

// The faulting thread's registers (x86-64). DS and ES are not saved in a
// 64-bit signal frame and are unused in 64-bit mode; they stay 0.
struct FaultRegisters {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, flags;
    uint16_t cs, ss, ds, es, fs, gs;
};

// One frame of the call stack: the instruction address (the return address
// for every frame but the first) and the frame's base address.
struct FaultFrame {
    uintptr_t address;
    uintptr_t frame;
};

// Everything the crash report needs, taken from the signal and the thread's
// context inside the handler.
struct FaultRecord {
    uint32_t exceptionCode;
    int signalNumber;
    int signalCode;
    const char* signalText;   // static description of the signal
    bool accessViolation;     // the access line applies
    bool writeAccess;
    uintptr_t accessAddress;
    uintptr_t faultAddress;   // the faulting instruction
    int64_t localSeconds;     // local wall-clock time of the fault
    bool hasRegisters;
    FaultRegisters registers;
    bool unwound;             // frames come from the unwinder, else from the frame-pointer chain
    int frameCount;
    FaultFrame frames[kMaxFaultFrames];
};

// Called inside the signal handler for a fault in a thread object's body; it
// must stay async-signal-safe as far as possible and returns a verdict.
using FaultFilter = int (*)(const char* threadName, const FaultRecord& record);

// Installs one process-wide handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGTRAP and names the reporter that ReportFault hands faults to. Later calls
// do nothing and return true. Faults outside a FaultSignalScope go to the
// action that was in place before (the default action in a plain build).
bool InstallFaultSignalHandler(FaultFilter reporter);

// Hands a fault to the installed reporter; continue-search when there is none.
int ReportFault(const char* threadName, const FaultRecord& record);

// The exception code of a signal and its si_code; inStackGuard marks a
// segmentation fault inside the thread's stack guard.
uint32_t ExceptionCodeOfSignal(int signalNumber, int signalCode, bool inStackGuard);

// Marks the calling thread as running a thread object's body for its lifetime:
// it gives the thread an alternate signal stack (so that a stack overflow can
// still be reported) and remembers the name and the filter that a fault in
// this thread is handed to.
class FaultSignalScope {
public:
    FaultSignalScope(const char* threadName, FaultFilter filter);
    ~FaultSignalScope();
    FaultSignalScope(const FaultSignalScope&) = delete;
    FaultSignalScope& operator=(const FaultSignalScope&) = delete;

private:
    void* m_altStack = nullptr;
    size_t m_altStackSize = 0;
    bool m_restoreOldStack = false;
    void* m_oldStackBase = nullptr;
    size_t m_oldStackSize = 0;
    int m_oldStackFlags = 0;
};
