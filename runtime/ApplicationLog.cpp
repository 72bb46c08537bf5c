/*
 * Holds one process-wide log pointer and gives printf-style callers a way to it. The variadic
 * functions only pack their arguments for LogV, which does the formatting.
 */
#include "runtime/ApplicationLog.h"

#include <atomic>

namespace {
std::atomic<IApplicationLog*> g_currentLog{nullptr};
}

void IApplicationLog::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    LogV(level, format, arguments);
    va_end(arguments);
}

IApplicationLog* CurrentApplicationLog()
{
    return g_currentLog.load(std::memory_order_acquire);
}

void SetCurrentApplicationLog(IApplicationLog* log)
{
    g_currentLog.store(log, std::memory_order_release);
}

void LogToCurrentApplication(int level, const char* format, ...)
{
    // Read once into a local, so a change of the pointer by another thread cannot fall between the
    // test and the call.
    IApplicationLog* log = CurrentApplicationLog();
    if (!log)
        return;
    va_list arguments;
    va_start(arguments, format);
    log->LogV(level, format, arguments);
    va_end(arguments);
}
