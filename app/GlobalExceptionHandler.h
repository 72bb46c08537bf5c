#pragma once
#include <climits>
#include <cstddef>

#include "platform/FaultSignals.h"
#include "runtime/SpinLock.h"

// Writes the crash report of a fault inside a thread object's body. One
// instance exists from static initialisation to the end of the process; the
// fault handler reaches it through the filter at the entry of thread objects.
class CGlobalExceptionHandler {
public:
    static constexpr size_t kThreadNameSize = 100;
    static constexpr size_t kReportPathSize = PATH_MAX;

    CGlobalExceptionHandler();
    CGlobalExceptionHandler(const CGlobalExceptionHandler&) = delete;
    CGlobalExceptionHandler& operator=(const CGlobalExceptionHandler&) = delete;

    // Installs the process-wide fault handler that hands faults in thread
    // objects to this object; once, at program start-up.
    static bool Install();

    // Remembers the failing thread's name for the next report of the calling
    // thread; faults in several threads at once each keep their own name.
    void SetThreadName(const char* name);
    // Appends one report (to standard error when the file cannot be written)
    // and returns the verdict to continue the search.
    int HandleException(const FaultRecord& record);

    // Empty when the program's path is unknown.
    const char* ReportPath() const { return m_reportPath; }

private:
    void WriteReport(const FaultRecord& record);

    // Reports run inside a signal handler, where only an atomic lock is safe.
    CSpinLock m_lock;
    char m_threadName[kThreadNameSize];
    char m_reportPath[kReportPathSize];
};

extern CGlobalExceptionHandler globalExceptionHandler;
