/*
 * Drains this thread's OpenSSL error queue into the log, one line per callback, with the target
 * passed through OpenSSL's context pointer.
 */
#include "proxy/channels/OpenSslErrors.h"

#include <cstring>
#include <openssl/err.h>

#include "runtime/ApplicationLog.h"

namespace {

struct ErrorLineTarget {
    IApplicationLog* log;
    int level;
    const char* prefix;
};

// ERR_print_errors_cb's callback: one line (without its line end) per call;
// the line's length is returned so that printing goes on.
int SslLogErrorLine(const char* line, size_t length, void* context)
{
    auto* target = static_cast<ErrorLineTarget*>(context);
    int shown = static_cast<int>(length);
    while (shown > 0 && (line[shown - 1] == '\n' || line[shown - 1] == '\r'))
        --shown;
    if (target->prefix)
        target->log->Log(target->level, "%s: %.*s", target->prefix, shown, line);
    else
        target->log->Log(target->level, "%.*s", shown, line);
    // ERR_print_errors_cb stops at a result of 0 or less, so an empty line returns 1.
    return length > 0 ? static_cast<int>(length) : 1;
}

}  // namespace

void LogOpenSslErrors(IApplicationLog* log, int level, const char* prefix)
{
    if (!log)
        log = CurrentApplicationLog();
    if (!log || log->CurrentLogLevel() < level) {
        // The queue is emptied even when nothing is logged, or a later TLS call on this thread
        // could be blamed for old errors.
        ERR_clear_error();
        return;
    }
    ErrorLineTarget target{log, level, prefix};
    ERR_print_errors_cb(&SslLogErrorLine, &target);
    ERR_clear_error();
}
