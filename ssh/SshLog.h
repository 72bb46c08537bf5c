#pragma once
#include <cstdarg>

struct SSHVars;

// Levels of the SSH client's log lines; a line of a level up to the options'
// log level also goes to the client's screen.
enum SshLogLevel {
    SSH_LOG_FATAL = 1,
    SSH_LOG_ERROR = 2,
    SSH_LOG_INFO = 3,
    SSH_LOG_VERBOSE = 4,
    SSH_LOG_DEBUG1 = 5,
    SSH_LOG_DEBUG2 = 6,
    SSH_LOG_DEBUG3 = 7,
};

// Session error codes: the value `state` takes when a session ends with an
// error (there is no 103 and no 114).
enum SshErrorCode {
    SSH_ERR_NONE = 99,
    SSH_ERR_VERSION = 100,
    SSH_ERR_HOST_KEY = 101,
    SSH_ERR_AUTH = 102,
    SSH_ERR_MEMORY = 104,
    SSH_ERR_THREAD = 105,
    SSH_ERR_SETTING = 106,
    SSH_ERR_PROTOCOL = 107,
    SSH_ERR_BUFFER = 108,
    SSH_ERR_CRYPTO = 109,
    SSH_ERR_COMPRESS = 110,
    SSH_ERR_MAC = 111,
    SSH_ERR_ATTACK = 112,
    SSH_ERR_CHANNEL = 113,
    SSH_ERR_CLIENT_IO = 115,
};

// Thrown by `fatal` (and by the disconnect of the packet layer) to abandon
// the rest of the SSH client's call chain. It is caught only at the two
// boundaries: the body of the connection thread, which then ends, and the
// proxy-facing step, which returns with the ended state. Code between a
// throw and its boundary must own its resources by RAII or by the session's
// allocation tracker, and must not be declared noexcept.
class SshFatal {
public:
    explicit SshFatal(int code) : m_code(code) {}
    int Code() const { return m_code; }

private:
    int m_code;
};

// The one logging sink: the client's screen copy by the options' log level,
// the proxy log line by the process logger's level.
[[gnu::format(printf, 3, 0)]] void ssh_log_line(int level, SSHVars* vars, const char* format, va_list arguments);

// Log at the error level and record the error when it is the first one
// (code 99 or more; code 0 only logs). `fatal` then unwinds to the step or
// thread boundary: it never returns.
[[noreturn, gnu::format(printf, 3, 4)]] void fatal(SSHVars* vars, int code, const char* format, ...);
[[gnu::format(printf, 3, 4)]] void error(SSHVars* vars, int code, const char* format, ...);

[[gnu::format(printf, 2, 3)]] void log_info(SSHVars* vars, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void verbose(SSHVars* vars, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void debug(SSHVars* vars, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void debug2(SSHVars* vars, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void debug3(SSHVars* vars, const char* format, ...);

// Raises `stop_requested`. On the session's own connection thread it also
// marks the thread as ended ("SSH thread 0x%08X killed"); the caller then
// unwinds (ssh_abandon_step). On any other thread it changes nothing else.
void end_connection_thread(SSHVars* vars, int exitCode);

// end_connection_thread, then unwinds to the step or thread boundary.
[[noreturn]] void ssh_abandon_step(SSHVars* vars, int exitCode);

// Runs body at a step or thread boundary: true when it completed, false when
// a fatal error (or a disconnect) abandoned it.
template <class Body>
bool ssh_run_guarded(Body&& body)
{
    try {
        body();
        return true;
    } catch (const SshFatal&) {
        return false;
    }
}
