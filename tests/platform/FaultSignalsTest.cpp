/*
 * Tests how signals become exception codes and how a fault travels from a thread to the reporter.
 * The mapping is checked by plain calls. The rest needs real crashes, so each runs in a child
 * process of a death test: InstallFaultSignalHandler sets the reporter, a FaultSignalScope in the
 * worker thread names the thread and its filter, and the filter passes the record on through
 * ReportFault. The child's exit code and output then tell whether the reporter was reached.
 */
#include "platform/FaultSignals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct SignalCase {
    const char* what;
    int signalNumber;
    int signalCode;
    bool inStackGuard;
    uint32_t expected;
};

TEST(FaultSignalsTest, SignalsMapToExceptionCodes)
{
    // The stack guard flag turns a SIGSEGV into a stack overflow but leaves a SIGBUS as it is. A
    // signal sent by a process, SI_USER, names no cause and gets the general code for its signal.
    const SignalCase cases[] = {
        {"unmapped page", SIGSEGV, SEGV_MAPERR, false, kExceptionAccessViolation},
        {"protected page", SIGSEGV, SEGV_ACCERR, false, kExceptionAccessViolation},
        {"stack guard", SIGSEGV, SEGV_ACCERR, true, kExceptionStackOverflow},
        {"sent segv", SIGSEGV, SI_USER, false, kExceptionAccessViolation},
        {"misaligned", SIGBUS, BUS_ADRALN, false, kExceptionDatatypeMisalignment},
        {"bus error past a mapped file", SIGBUS, BUS_ADRERR, false, kExceptionInPageError},
        {"guard flag only counts for segv", SIGBUS, BUS_OBJERR, true, kExceptionInPageError},
        {"integer divide", SIGFPE, FPE_INTDIV, false, kExceptionIntDivideByZero},
        {"integer overflow", SIGFPE, FPE_INTOVF, false, kExceptionIntOverflow},
        {"float divide", SIGFPE, FPE_FLTDIV, false, kExceptionFltDivideByZero},
        {"float overflow", SIGFPE, FPE_FLTOVF, false, kExceptionFltOverflow},
        {"float underflow", SIGFPE, FPE_FLTUND, false, kExceptionFltUnderflow},
        {"float inexact", SIGFPE, FPE_FLTRES, false, kExceptionFltInexactResult},
        {"float invalid", SIGFPE, FPE_FLTINV, false, kExceptionFltInvalidOperation},
        {"subscript", SIGFPE, FPE_FLTSUB, false, kExceptionArrayBoundsExceeded},
        {"sent fpe", SIGFPE, SI_USER, false, kExceptionFltInvalidOperation},
        {"illegal opcode", SIGILL, ILL_ILLOPN, false, kExceptionIllegalInstruction},
        {"privileged opcode", SIGILL, ILL_PRVOPC, false, kExceptionPrivInstruction},
        {"privileged register", SIGILL, ILL_PRVREG, false, kExceptionPrivInstruction},
        {"int3", SIGTRAP, SI_KERNEL, false, kExceptionBreakpoint},
        {"breakpoint", SIGTRAP, TRAP_BRKPT, false, kExceptionBreakpoint},
        {"single step", SIGTRAP, TRAP_TRACE, false, kExceptionSingleStep},
    };
    for (const SignalCase& c : cases)
        EXPECT_EQ(ExceptionCodeOfSignal(c.signalNumber, c.signalCode, c.inStackGuard), c.expected) << c.what;
}

// A test reporter: prints what the handler captured and ends the child with
// its own exit code, so that a report is told apart from the default action.
constexpr int kReportedExitCode = 42;

// The pointer itself is volatile, so the compiler must load it and cannot see that the write goes
// to null.
int* volatile g_nullPointer = nullptr;

// With the sanitizers' checks left in, they could report the null write themselves before the
// signal arises.
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteThroughNull()
{
    *g_nullPointer = 7;
}

int PrintingReporter(const char* threadName, const FaultRecord& record)
{
    char text[256];
    // "ok" needs more than one frame, with the faulting instruction as the first of them.
    int length = snprintf(text, sizeof text, "reported %s %08X %s @ %lx first frame %s\n", threadName,
                          record.exceptionCode, record.writeAccess ? "write" : "read",
                          static_cast<unsigned long>(record.accessAddress),
                          record.frameCount > 1 && record.frames[0].address == record.faultAddress ? "ok" : "missing");
    if (length > 0)
        (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
    // _exit ends the whole child from the worker thread, without running exit handlers or flushing
    // stdio.
    _exit(kReportedExitCode);
}

int ForwardingFilter(const char* threadName, const FaultRecord& record)
{
    return ReportFault(threadName, record);
}

void FaultInScopedThread()
{
    InstallFaultSignalHandler(&PrintingReporter);
    std::thread worker([] {
        // The scope is created in the thread that faults and is still alive at the write.
        FaultSignalScope scope("Worker", &ForwardingFilter);
        WriteThroughNull();
    });
    worker.join();
}

void FaultAfterScopeEnded()
{
    InstallFaultSignalHandler(&PrintingReporter);
    std::thread worker([] {
        { FaultSignalScope scope("Worker", &ForwardingFilter); }
        WriteThroughNull();
    });
    worker.join();
}

bool NotReported(int status)
{
    // Death by a signal and any exit code other than 42 both count, since the earlier action may
    // differ between builds.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == kReportedExitCode);
}

class FaultSignalsDeathTest : public testing::Test {
protected:
    // The "threadsafe" style runs the test program afresh for the child instead of going on from a
    // bare fork, which suits tests that involve threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultSignalsDeathTest, FaultInsideScopeReachesTheReporterWithItsDetails)
{
    EXPECT_EXIT(FaultInScopedThread(), testing::ExitedWithCode(kReportedExitCode),
                "reported Worker C0000005 write @ 0 first frame ok");
}

TEST_F(FaultSignalsDeathTest, FaultAfterTheScopeEndedTakesTheEarlierAction)
{
    EXPECT_EXIT(FaultAfterScopeEnded(), NotReported, "");
}

}  // namespace
