#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FaultSignals.h"
#include "platform/Sleep.h"
#include "runtime/Thread.h"

namespace {

constexpr int kReportedExitCode = 42;

int* volatile g_nullPointer = nullptr;

// Prints the name the thread entry handed over and ends the child with its own
// code, so that a report is told apart from the default action.
int NamePrintingReporter(const char* threadName, const FaultRecord& record)
{
    char text[160];
    int length = snprintf(text, sizeof text, "fault in %s code %08X\n", threadName, record.exceptionCode);
    if (length > 0)
        (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
    _exit(kReportedExitCode);
}

class FaultingThread : public CThread {
public:
    __attribute__((no_sanitize("address", "undefined"))) void Run() override { *g_nullPointer = 1; }
    void Stop() override {}
};

// Ends normally; a fault after its body has returned is not the thread's.
class FinishedThread : public CThread {
public:
    void Run() override {}
    void Stop() override {}
};

void StartFaultingThread()
{
    InstallFaultSignalHandler(&NamePrintingReporter);
    static FaultingThread thread;
    thread.Start("Faulting worker");
    for (int i = 0; i < 500; ++i)
        SleepMilliseconds(10);
}

__attribute__((no_sanitize("address", "undefined"))) void FaultAfterAThreadEnded()
{
    InstallFaultSignalHandler(&NamePrintingReporter);
    FinishedThread thread;
    thread.Start("Finished worker");
    thread.StopAndJoin();
    *g_nullPointer = 1;
}

bool NotReported(int status)
{
    return !(WIFEXITED(status) && WEXITSTATUS(status) == kReportedExitCode);
}

class ThreadFaultDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadFaultDeathTest, FaultInRunIsHandedOverWithTheThreadsName)
{
    EXPECT_EXIT(StartFaultingThread(), testing::ExitedWithCode(kReportedExitCode),
                "fault in Faulting worker code C0000005");
}

TEST_F(ThreadFaultDeathTest, FaultOutsideThreadObjectsIsNotHandedOver)
{
    EXPECT_EXIT(FaultAfterAThreadEnded(), NotReported, "");
}

}  // namespace
