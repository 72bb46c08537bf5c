/*
 * Turns a fault signal in a marked thread into a FaultRecord, hands it to that thread's filter and
 * then ends the process with the same signal. A FaultSignalScope marks its thread by filling a
 * thread-local marker and, where it can, setting up an alternate stack; OnFault reads that marker
 * and passes the fault to the earlier action when it holds no filter. InstallFaultSignalHandler
 * has to run before the scopes are made: a scope made earlier gets neither stack bounds nor an
 * alternate stack.
 */
#include "platform/FaultSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include "platform/CallStack.h"
#include "platform/CodeAddress.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
constexpr size_t kAltStackSize = 128 * 1024;
// A thread that has written its report waits this long for the reports of
// threads that faulted at the same moment before it ends the process.
constexpr int kOtherReportsWaitMilliseconds = 3000;
constexpr long long kTrapPageFault = 14;
constexpr long long kPageFaultWriteBit = 0x2;
// uc_flags bit that says the kernel saved SS in the segment word.
constexpr unsigned long kUcSigcontextSs = 0x2;

// Written and read by its own thread only, so it needs no lock. A stackLow of 0 means that the
// bounds are unknown, and InStackGuard then answers false.
struct ThreadFaultMarker {
    FaultFilter filter;   // null outside a thread object's body
    uintptr_t stackLow;
    uintptr_t guardSize;
    char name[kFaultThreadNameSize];
};

// Initial-exec TLS: reading it inside the handler never calls into the loader.
thread_local ThreadFaultMarker t_marker __attribute__((tls_model("initial-exec")));

struct sigaction g_previous[kFaultSignalCount];
std::atomic<bool> g_installed{false};
std::atomic<FaultFilter> g_reporter{nullptr};
std::atomic<long> g_utcOffset{0};
// Threads whose report is still being filled or written. WaitForOtherReports watches it so that
// one thread's exit does not cut off another's report.
std::atomic<int> g_reportsInFlight{0};
std::atomic<uintptr_t> g_pageSize{4096};

// The handler cannot call localtime_r safely, so it adds the offset taken here
// (at installation and whenever a thread object starts).
void RefreshUtcOffset()
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        g_utcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
}

int SignalSlot(int signalNumber)
{
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (kFaultSignals[i] == signalNumber)
            return i;
    return -1;
}

// Gives a fault outside thread objects back to the action in place before ours.
// A fault repeats when the handler returns; a sent signal, and a trap (which
// stops after its instruction), are raised again instead.
void PassOn(int signalNumber, const siginfo_t* info)
{
    int slot = SignalSlot(signalNumber);
    if (slot >= 0)
        sigaction(signalNumber, &g_previous[slot], nullptr);
    // An si_code of 0 or less marks a signal that was sent (kill gives 0), so no instruction would
    // repeat it.
    if (info->si_code <= 0 || signalNumber == SIGTRAP)
        raise(signalNumber);
}

// The signal stays blocked until the handler returns; then the default action
// ends the process with it.
void EndWithSignal(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    raise(signalNumber);
}

// Sleeps 1 ms a round for at most 3000 rounds, so a report that hangs delays the end by about
// three seconds but cannot prevent it. The caller must have taken itself off the count first, or
// it would wait for itself.
void WaitForOtherReports()
{
    for (int i = 0; i < kOtherReportsWaitMilliseconds && g_reportsInFlight.load() > 0; ++i) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// The guard is taken to lie just below stackLow and to be at least one page. With stackLow 0x10000
// and a guard of 0x1000, addresses 0xF000 to 0xFFFF count as inside; 0xEFFF, at distance 0x1001,
// does not.
bool InStackGuard(const ThreadFaultMarker& marker, uintptr_t address)
{
    if (!marker.stackLow || address >= marker.stackLow)
        return false;
    uintptr_t page = g_pageSize.load(std::memory_order_relaxed);
    uintptr_t guard = marker.guardSize > page ? marker.guardSize : page;
    return marker.stackLow - address <= guard;
}

void TakeRegisters(FaultRecord& record, const void* context)
{
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    FaultRegisters& r = record.registers;
    r.rax = g[REG_RAX];
    r.rbx = g[REG_RBX];
    r.rcx = g[REG_RCX];
    r.rdx = g[REG_RDX];
    r.rsi = g[REG_RSI];
    r.rdi = g[REG_RDI];
    r.rbp = g[REG_RBP];
    r.rsp = g[REG_RSP];
    r.r8 = g[REG_R8];
    r.r9 = g[REG_R9];
    r.r10 = g[REG_R10];
    r.r11 = g[REG_R11];
    r.r12 = g[REG_R12];
    r.r13 = g[REG_R13];
    r.r14 = g[REG_R14];
    r.r15 = g[REG_R15];
    r.rip = g[REG_RIP];
    r.flags = g[REG_EFL];
    // One 64-bit word packs four 16-bit selectors: CS lowest, then GS, FS and SS. For example,
    // 0x002B000000000033 gives cs 0x33 and, when the flag is set, ss 0x2B.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    r.cs = static_cast<uint16_t>(segments);
    r.gs = static_cast<uint16_t>(segments >> 16);
    r.fs = static_cast<uint16_t>(segments >> 32);
    if (uc->uc_flags & kUcSigcontextSs)
        r.ss = static_cast<uint16_t>(segments >> 48);
    record.hasRegisters = true;
    record.faultAddress = r.rip;
#else
    (void)record;
    (void)context;
#endif
}

// The write bit has this meaning only for a page fault, so the trap number is checked too. A page
// fault with error code 0x6 answers true, one with 0x4 false.
bool IsWriteAccess(const void* context)
{
#if defined(__x86_64__)
    const greg_t* g = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    return g[REG_TRAPNO] == kTrapPageFault && (g[REG_ERR] & kPageFaultWriteBit) != 0;
#else
    (void)context;
    return false;
#endif
}

// Needs faultAddress and the registers, so it runs after TakeRegisters. The frame-pointer chain is
// followed only when the unwinder gave no frame.
void TakeCallStack(FaultRecord& record)
{
    record.frameCount = UnwindFromFault(record.faultAddress, record.frames, kMaxFaultFrames);
    record.unwound = record.frameCount > 0;
    if (!record.unwound && record.hasRegisters)
        record.frameCount = WalkFramePointers(record.registers.rip, record.registers.rbp, record.frames,
                                              kMaxFaultFrames);
}

void FillRecord(FaultRecord& record, int signalNumber, const siginfo_t* info, const void* context,
                const ThreadFaultMarker& marker)
{
    memset(&record, 0, sizeof record);
    record.signalNumber = signalNumber;
    record.signalCode = info->si_code;
    record.signalText = sigdescr_np(signalNumber);
    TakeRegisters(record, context);
    uintptr_t accessAddress = reinterpret_cast<uintptr_t>(info->si_addr);
    // A sent signal carries no access address, so si_addr must not decide about the stack guard or
    // fill the access fields then.
    bool raisedByFault = info->si_code > 0;
    if (!record.hasRegisters && signalNumber != SIGSEGV && signalNumber != SIGBUS)
        record.faultAddress = accessAddress;
    bool inGuard = signalNumber == SIGSEGV && raisedByFault && InStackGuard(marker, accessAddress);
    record.exceptionCode = ExceptionCodeOfSignal(signalNumber, info->si_code, inGuard);
    if (record.exceptionCode == kExceptionAccessViolation && raisedByFault) {
        record.accessViolation = true;
        record.accessAddress = accessAddress;
        record.writeAccess = IsWriteAccess(context);
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The offset is in seconds east of UTC: with 3600, a fault at UTC second 1000 is recorded as
    // 4600.
    record.localSeconds = static_cast<int64_t>(now.tv_sec) + g_utcOffset.load(std::memory_order_relaxed);
    TakeCallStack(record);
}

void OnFault(int signalNumber, siginfo_t* info, void* context)
{
    int savedErrno = errno;
    ThreadFaultMarker& marker = t_marker;
    FaultFilter filter = marker.filter;
    if (!filter) {
        PassOn(signalNumber, info);
        errno = savedErrno;
        return;
    }
    // With the filter gone, a further entry into this handler on this thread takes the PassOn path
    // instead of starting a second report.
    marker.filter = nullptr;
    g_reportsInFlight.fetch_add(1);
    FaultRecord record;
    FillRecord(record, signalNumber, info, context, marker);
    filter(marker.name, record);
    g_reportsInFlight.fetch_sub(1);
    WaitForOtherReports();
    EndWithSignal(signalNumber);
    errno = savedErrno;
}

// Touches once what the handler calls, so that nothing is loaded or bound for
// the first time inside it.
void PrepareHandlerCalls()
{
    ProgramFilePath();
    PrepareCallStack();
    CodeLocation location;
    LocateCodeAddress(reinterpret_cast<uintptr_t>(&PrepareHandlerCalls), &location);
    const char* name;
    uintptr_t start;
    FindCodeSymbol(reinterpret_cast<uintptr_t>(&InstallFaultSignalHandler), &name, &start);
    sigdescr_np(SIGSEGV);
    RefreshUtcOffset();
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        g_pageSize.store(static_cast<uintptr_t>(page));
}

// On failure stackLow keeps the 0 set by the scope's constructor, and a stack overflow is then
// reported as an access violation.
void RecordStackBounds(ThreadFaultMarker& marker)
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void* base = nullptr;
    size_t size = 0;
    size_t guard = 0;
    if (pthread_attr_getstack(&attributes, &base, &size) == 0 && pthread_attr_getguardsize(&attributes, &guard) == 0) {
        marker.stackLow = reinterpret_cast<uintptr_t>(base);
        marker.guardSize = guard;
    }
    pthread_attr_destroy(&attributes);
}

}  // namespace

bool InstallFaultSignalHandler(FaultFilter reporter)
{
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true))
        return true;
    // The reporter and the preparation come before the first sigaction, since a fault can reach
    // OnFault as soon as that call succeeds.
    g_reporter.store(reporter);
    PrepareHandlerCalls();
    struct sigaction action = {};
    action.sa_sigaction = &OnFault;
    // SA_ONSTACK lets the handler run on the scope's alternate stack; after a stack overflow the
    // normal stack has no room for it.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // A second fault while a report is written takes the default action at once.
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kFaultSignals)
        sigaddset(&action.sa_mask, signalNumber);
    bool installed = true;
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (sigaction(kFaultSignals[i], &action, &g_previous[i]) != 0)
            installed = false;
    return installed;
}

int ReportFault(const char* threadName, const FaultRecord& record)
{
    FaultFilter reporter = g_reporter.load();
    return reporter ? reporter(threadName, record) : kFaultContinueSearch;
}

// Maps by signal first and si_code second. SIGFPE with FPE_INTDIV gives 0xC0000094, while a SIGFPE
// sent by kill matches no case and gives the invalid-operation code. A signal outside the five
// gives 0.
uint32_t ExceptionCodeOfSignal(int signalNumber, int signalCode, bool inStackGuard)
{
    switch (signalNumber) {
    case SIGSEGV:
        return inStackGuard ? kExceptionStackOverflow : kExceptionAccessViolation;
    case SIGBUS:
        return signalCode == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV: return kExceptionIntDivideByZero;
        case FPE_INTOVF: return kExceptionIntOverflow;
        case FPE_FLTDIV: return kExceptionFltDivideByZero;
        case FPE_FLTOVF: return kExceptionFltOverflow;
        case FPE_FLTUND: return kExceptionFltUnderflow;
        case FPE_FLTRES: return kExceptionFltInexactResult;
        case FPE_FLTSUB: return kExceptionArrayBoundsExceeded;
        default: return kExceptionFltInvalidOperation;
        }
    case SIGILL:
        return (signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG) ? kExceptionPrivInstruction
                                                                      : kExceptionIllegalInstruction;
    case SIGTRAP:
        return signalCode == TRAP_TRACE ? kExceptionSingleStep : kExceptionBreakpoint;
    default:
        return 0;
    }
}

FaultSignalScope::FaultSignalScope(const char* threadName, FaultFilter filter)
{
    ThreadFaultMarker& marker = t_marker;
    // Copies at most 99 characters and leaves room for the terminator; a null name becomes an
    // empty one. The handler reads this copy, so the caller's string need not outlive the
    // constructor.
    size_t length = 0;
    for (; threadName && threadName[length] && length + 1 < sizeof marker.name; ++length)
        marker.name[length] = threadName[length];
    marker.name[length] = '\0';
    marker.stackLow = 0;
    marker.guardSize = 0;
    if (g_installed.load()) {
        RecordStackBounds(marker);
        RefreshUtcOffset();
        size_t page = g_pageSize.load();
        // With 4096-byte pages, 131072 + 4096 = 135168 bytes are mapped; the usable stack starts
        // at base + 4096.
        size_t size = kAltStackSize + page;
        void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base != MAP_FAILED) {
            // A guard page below the alternate stack: an overflowing handler faults
            // instead of writing over other memory.
            mprotect(base, page, PROT_NONE);
            stack_t old = {};
            sigaltstack(nullptr, &old);
            stack_t ours = {};
            ours.ss_sp = static_cast<char*>(base) + page;
            ours.ss_size = kAltStackSize;
            if (sigaltstack(&ours, nullptr) == 0) {
                m_altStack = base;
                m_altStackSize = size;
                m_restoreOldStack = !(old.ss_flags & SS_DISABLE);
                m_oldStackBase = old.ss_sp;
                m_oldStackSize = old.ss_size;
                // SS_ONSTACK only reports that the stack is in use, so it is dropped before the
                // destructor hands the flags back to sigaltstack.
                m_oldStackFlags = old.ss_flags & ~SS_ONSTACK;
            } else {
                munmap(base, size);
            }
        }
    }
    // The filter is set last: a fault in this thread sees a complete marker.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    marker.filter = filter;
}

// Must run on the thread that made the scope, as the marker and the signal stack belong to the
// thread. The filter goes first, so that a fault during the teardown is passed on instead of
// reported.
FaultSignalScope::~FaultSignalScope()
{
    t_marker.filter = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!m_altStack)
        return;
    stack_t restore = {};
    if (m_restoreOldStack) {
        restore.ss_sp = m_oldStackBase;
        restore.ss_size = m_oldStackSize;
        restore.ss_flags = m_oldStackFlags;
    } else {
        restore.ss_flags = SS_DISABLE;
    }
    sigaltstack(&restore, nullptr);
    // Unmapped only after sigaltstack has let go of it, or a signal in between would run on memory
    // that is gone.
    munmap(m_altStack, m_altStackSize);
}
