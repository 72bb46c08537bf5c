/*
 * Looks up the application's web log on each call and forwards to it; the variadic form hands its
 * arguments to the va_list form, so both share one test for a missing application or log.
 */
#include "web/WebLog.h"

#include "runtime/ApplicationLog.h"
#include "web/WebApplication.h"

void WebLogV(IWebApplication* application, int level, const char* format, va_list arguments)
{
    IApplicationLog* log = application ? application->GetWebLog() : nullptr;
    if (log)
        log->LogV(level, format, arguments);
}

void WebLog(IWebApplication* application, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WebLogV(application, level, format, arguments);
    va_end(arguments);
}

int WebLogLevel(IWebApplication* application)
{
    IApplicationLog* log = application ? application->GetWebLog() : nullptr;
    return log ? log->CurrentLogLevel() : 0;
}
