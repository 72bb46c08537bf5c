// A program whose thread objects fault on purpose, so that the end-to-end test
// can check the crash report it leaves beside itself. The first argument names
// the fault; the functions that fault are exported so that the report's call
// stack can name them.

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/GlobalExceptionHandler.h"
#include "platform/Sleep.h"
#include "runtime/Thread.h"

#define CRASH_TARGET_FUNCTION extern "C" __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

// Kept in volatile objects so that the compiler cannot see the faults coming.
int* volatile g_nullPointer = nullptr;
int* volatile g_lowPointer = reinterpret_cast<int*>(0x10);
volatile int g_dividend = 7;
volatile int g_zero = 0;
volatile int g_depthLimit = INT_MAX;
volatile int g_sink = 0;
std::atomic<int> g_ready{0};

}  // namespace

CRASH_TARGET_FUNCTION void CrashTargetWriteNull()
{
    *g_nullPointer = 1;
}

CRASH_TARGET_FUNCTION void CrashTargetReadLow()
{
    g_sink = *g_lowPointer;
}

CRASH_TARGET_FUNCTION void CrashTargetDivide()
{
    g_sink = g_dividend / g_zero;
}

CRASH_TARGET_FUNCTION void CrashTargetIllegal()
{
    __builtin_trap();
}

CRASH_TARGET_FUNCTION void CrashTargetBreakpoint()
{
    __asm__ volatile("int3");
}

CRASH_TARGET_FUNCTION int CrashTargetRecurse(int depth)
{
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit)
        return pad[0];
    return CrashTargetRecurse(depth + 1) + pad[0];
}

CRASH_TARGET_FUNCTION void CrashTargetOverflowStack()
{
    g_sink = CrashTargetRecurse(0);
}

// One more named frame between the thread body and the fault.
CRASH_TARGET_FUNCTION void CrashTargetNested(void (*fault)())
{
    fault();
    g_sink = 1;
}

namespace {

struct FaultMode {
    const char* name;
    void (*fault)();
};

const FaultMode kModes[] = {
    {"write", &CrashTargetWriteNull},    {"read", &CrashTargetReadLow},
    {"divide", &CrashTargetDivide},      {"illegal", &CrashTargetIllegal},
    {"breakpoint", &CrashTargetBreakpoint}, {"stack", &CrashTargetOverflowStack},
};

class FaultingThread : public CThread {
public:
    FaultingThread(void (*fault)(), int partners) : m_fault(fault), m_partners(partners) {}
    void Run() override
    {
        // Threads that fault together start their faults at the same moment.
        ++g_ready;
        for (int i = 0; i < 5000 && g_ready.load() < m_partners; ++i)
            SleepMilliseconds(1);
        CrashTargetNested(m_fault);
    }
    void Stop() override {}

private:
    void (*m_fault)();
    int m_partners;
};

void (*FaultOf(const char* name))()
{
    for (const FaultMode& mode : kModes)
        if (strcmp(mode.name, name) == 0)
            return mode.fault;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fputs("usage: crash_target write|read|divide|illegal|breakpoint|stack|main|two\n", stderr);
        return 2;
    }
    CGlobalExceptionHandler::Install();
    const char* mode = argv[1];
    if (strcmp(mode, "main") == 0) {
        CrashTargetWriteNull();
        return 3;
    }
    if (strcmp(mode, "two") == 0) {
        static FaultingThread writer(&CrashTargetWriteNull, 2);
        static FaultingThread divider(&CrashTargetDivide, 2);
        writer.Start("Writer");
        divider.Start("Divider");
    } else {
        void (*fault)() = FaultOf(mode);
        if (!fault) {
            fprintf(stderr, "unknown fault %s\n", mode);
            return 2;
        }
        static FaultingThread thread(fault, 1);
        if (!thread.Start("Crash Target"))
            return 4;
    }
    // The fault ends the process long before this.
    for (int i = 0; i < 1000; ++i)
        SleepMilliseconds(10);
    return 3;
}
