#include "ssh/SshLog.h"

#include <cstdio>
#include <cstring>

#include "platform/SystemThread.h"
#include "runtime/LogLevel.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr size_t kLineSize = 1024;

struct LevelInfo {
    const char* name;
    int proxyLevel;
};

const LevelInfo& LevelOf(int level)
{
    static const LevelInfo kLevels[] = {
        {"fatal", LOG_CRITICAL}, {"error", LOG_ERROR},    {"info", LOG_INFO},       {"verbose", LOG_DEBUG},
        {"debug1", LOG_DEBUG},   {"debug2", LOG_VERBOSE}, {"debug3", LOG_VERBOSE},
    };
    if (level >= SSH_LOG_FATAL && level <= SSH_LOG_DEBUG3)
        return kLevels[level - SSH_LOG_FATAL];
    return kLevels[SSH_LOG_DEBUG3 - SSH_LOG_FATAL];
}

bool ScreenCopyWanted(const SSHVars* vars, int level)
{
    SSHSOCK stderrSock = vars->socks[SSH_STREAM_STDERR];
    return vars->options.log_level >= level && stderrSock != nullptr && stderrSock != SSHSOCK_none();
}

// The screen copy bypasses SSHSOCK_send, whose own debug lines would come
// back here. It is dropped when the stream cannot take it, and when the
// caller holds the stream's lock already (an error inside a locked send).
void CopyToScreen(SSHVars* vars, const char* levelName, const char* message)
{
    char line[kLineSize];
    int length = snprintf(line, sizeof line - 2, "%s: %s", levelName, message);
    if (length < 0)
        return;
    size_t used = static_cast<size_t>(length) < sizeof line - 2 ? static_cast<size_t>(length) : sizeof line - 3;
    line[used++] = '\r';
    line[used++] = '\n';
    SshStream& stream = vars->streams[SSH_STREAM_STDERR];
    if (SshStreamGuard::HeldByCaller(stream.lock))
        return;
    SshStreamGuard guard(stream.lock);
    if (stream.buffer.alloc == 0 || !buffer_can_grow(&stream.buffer, static_cast<uint32_t>(used)))
        return;
    buffer_add(vars, &stream.buffer, line, static_cast<uint32_t>(used));
    vars->stream_bytes[SSH_STREAM_STDERR] += static_cast<int32_t>(used);
}

void LogMessage(int level, SSHVars* vars, const char* message)
{
    const LevelInfo& info = LevelOf(level);
    if (ScreenCopyWanted(vars, level))
        CopyToScreen(vars, info.name, message);
    ISshSessionHost* host = vars->host;
    if (host != nullptr && host->LogLevel() >= info.proxyLevel) {
        char line[kLineSize];
        snprintf(line, sizeof line, "%s: SSH: %s", vars->host_name, message);
        host->Log(info.proxyLevel, line);
    }
}

bool LogWanted(int level, const SSHVars* vars)
{
    if (ScreenCopyWanted(vars, level))
        return true;
    return vars->host != nullptr && vars->host->LogLevel() >= LevelOf(level).proxyLevel;
}

void RecordError(SSHVars* vars, int code, const char* message)
{
    if (code < SSH_ERR_NONE)
        return;
    CSpinGuard guard(vars->error_lock);
    int32_t current = vars->state.load();
    if (current >= SSH_STATE_DISCONNECTED)
        return;
    ssh_copy_text(vars->error_text, sizeof vars->error_text, message);
    while (current < SSH_STATE_DISCONNECTED) {
        if (vars->state.compare_exchange_weak(current, code)) {
            vars->wake.Notify();
            return;
        }
    }
    // The session ended meanwhile without an error: it keeps no text.
    vars->error_text[0] = '\0';
}

void ReportError(SSHVars* vars, int code, const char* format, va_list arguments)
{
    char message[kLineSize];
    vsnprintf(message, sizeof message, format, arguments);
    LogMessage(SSH_LOG_ERROR, vars, message);
    RecordError(vars, code, message);
}

[[gnu::format(printf, 3, 0)]] void LogAt(int level, SSHVars* vars, const char* format, va_list arguments)
{
    if (vars != nullptr)
        ssh_log_line(level, vars, format, arguments);
}

}  // namespace

void ssh_log_line(int level, SSHVars* vars, const char* format, va_list arguments)
{
    if (vars == nullptr || !LogWanted(level, vars))
        return;
    char message[kLineSize];
    vsnprintf(message, sizeof message, format, arguments);
    LogMessage(level, vars, message);
}

void fatal(SSHVars* vars, int code, const char* format, ...)
{
    if (vars != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        ReportError(vars, code, format, arguments);
        va_end(arguments);
        if (vars->thread_running != 0)
            end_connection_thread(vars, 1);
    }
    throw SshFatal(code);
}

void error(SSHVars* vars, int code, const char* format, ...)
{
    if (vars == nullptr)
        return;
    va_list arguments;
    va_start(arguments, format);
    ReportError(vars, code, format, arguments);
    va_end(arguments);
}

#define SSH_LOG_FUNCTION(name, level)                  \
    void name(SSHVars* vars, const char* format, ...)  \
    {                                                  \
        va_list arguments;                             \
        va_start(arguments, format);                   \
        LogAt(level, vars, format, arguments);         \
        va_end(arguments);                             \
    }

SSH_LOG_FUNCTION(log_info, SSH_LOG_INFO)
SSH_LOG_FUNCTION(verbose, SSH_LOG_VERBOSE)
SSH_LOG_FUNCTION(debug, SSH_LOG_DEBUG1)
SSH_LOG_FUNCTION(debug2, SSH_LOG_DEBUG2)
SSH_LOG_FUNCTION(debug3, SSH_LOG_DEBUG3)

#undef SSH_LOG_FUNCTION

void end_connection_thread(SSHVars* vars, int exitCode)
{
    (void)exitCode;
    if (vars == nullptr)
        return;
    vars->stop_requested = 1;
    if (vars->thread_running != 0 && vars->thread_id == CurrentThreadId()) {
        debug3(vars, "SSH thread 0x%08X killed", static_cast<unsigned>(vars->thread_id.load()));
        vars->stop_requested = 0;
        vars->thread_running = 0;
    }
}

void ssh_abandon_step(SSHVars* vars, int exitCode)
{
    if (vars != nullptr && vars->thread_running != 0)
        end_connection_thread(vars, exitCode);
    throw SshFatal(vars != nullptr ? vars->state.load() : SSH_ERR_MEMORY);
}
