/*
 * Connects the fault signal handler to the crash report writer. Install registers
 * ReportThreadFault, which stores the failing thread's name and then calls HandleException on the
 * same thread. That takes the lock, copies the name into the shared object and writes the report,
 * so simultaneous faults are reported one after another.
 */
#include "app/GlobalExceptionHandler.h"

#include <unistd.h>

#include "app/CrashReport.h"
#include "app/ProcessGlobals.h"
#include "platform/CodeAddress.h"

CGlobalExceptionHandler globalExceptionHandler;

namespace {

// The name handed over by SetThreadName, kept per thread until its report is
// written under the lock. Initial-exec TLS is safe to touch in a signal handler.
thread_local char t_failingThreadName[CGlobalExceptionHandler::kThreadNameSize]
    __attribute__((tls_model("initial-exec")));

// Cuts the name to 99 characters and always terminates it; a null name becomes an empty one.
void CopyName(char* target, const char* name)
{
    size_t i = 0;
    for (; name && name[i] && i + 1 < CGlobalExceptionHandler::kThreadNameSize; ++i)
        target[i] = name[i];
    target[i] = '\0';
}

int ReportThreadFault(const char* threadName, const FaultRecord& record)
{
    globalExceptionHandler.SetThreadName(threadName);
    return globalExceptionHandler.HandleException(record);
}

}  // namespace

CGlobalExceptionHandler::CGlobalExceptionHandler()
{
    m_threadName[0] = '\0';
    // Worked out at construction, so the handler merely reads a finished path.
    MakeCrashReportPath(ProgramFilePath(), m_reportPath, sizeof m_reportPath);
}

bool CGlobalExceptionHandler::Install()
{
    return InstallFaultSignalHandler(&ReportThreadFault);
}

void CGlobalExceptionHandler::SetThreadName(const char* name)
{
    CopyName(t_failingThreadName, name);
}

int CGlobalExceptionHandler::HandleException(const FaultRecord& record)
{
    CSpinGuard guard(m_lock);
    // m_threadName is shared by all threads and may be written only under the lock.
    CopyName(m_threadName, t_failingThreadName);
    WriteReport(record);
    return kFaultContinueSearch;
}

void CGlobalExceptionHandler::WriteReport(const FaultRecord& record)
{
    int fd = -1;
    if (m_reportPath[0]) {
        // Must come before opening: a descriptor opened first would follow the renamed file, and
        // the report would land in the backup.
        MoveOversizedCrashReport(m_reportPath);
        fd = OpenCrashReport(m_reportPath);
    }
    if (fd < 0) {
        WriteCrashReport(STDERR_FILENO, kProgramVersion, m_threadName, record);
        return;
    }
    WriteCrashReport(fd, kProgramVersion, m_threadName, record);
    // Pushes the report to the storage device before the handler goes on.
    fsync(fd);
    close(fd);
}
