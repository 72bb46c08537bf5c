/*
 * Scans the client's keystrokes for an escape character at the start of a line, runs the command
 * named by the byte after it and passes the rest on for the host. The scan keeps escape_pending
 * and last_was_cr in ctx->client_loop, so an escape and its command may arrive in separate reads.
 * Commands answer into the messages buffer and act through the loop's quit and rekey_requested
 * flags or by a channel request. The loop setup registers the filter only when the escape
 * character is enabled.
 */
#include "ssh/session/SshClientEscape.h"

#include <cstdio>
#include <cstring>

#include "ssh/transport/SshBuffer.h"
#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/SshCompat.h"
#include "ssh/SshLog.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshVars.h"

namespace {

constexpr size_t kMessageSize = 1024;
constexpr uint32_t kBreakMilliseconds = 1000;

void AddText(SSHVars* ctx, SshBuffer* messages, const char* text)
{
    buffer_add(ctx, messages, text, static_cast<uint32_t>(strnlen(text, kMessageSize)));
}

void ShowHelp(SSHVars* ctx, SshBuffer* messages, int e)
{
    char text[kMessageSize];
    snprintf(text, sizeof text,
             "%c?\r\n"
             "Supported escape sequences:\r\n"
             "%c.  - terminate connection\r\n"
             "%cB  - send a BREAK to the remote system\r\n"
             "%cR  - Request rekey (SSH protocol 2 only)\r\n"
             "%c?  - this message\r\n"
             "%c%c  - send the escape character by typing it twice\r\n"
             "(Note that escapes are only recognized immediately after newline.)\r\n",
             e, e, e, e, e, e, e);
    AddText(ctx, messages, text);
}

void SendBreak(SSHVars* ctx, SshBuffer* messages, int e)
{
    char text[kMessageSize];
    snprintf(text, sizeof text, "%cB\r\n", e);
    AddText(ctx, messages, text);
    // The echo above is shown even when the channel is not found, but then no packet was started
    // and nothing may be added.
    if (!channel_request_start(ctx, ctx->client_loop.session_ident, "break", 0))
        return;
    packet_add_int(ctx, kBreakMilliseconds);
    packet_send(ctx);
}

// Only raises a flag; the session loop starts the exchange after its channel pass, when no other
// exchange is running.
void RequestRekey(SSHVars* ctx)
{
    if ((ctx->compat_flags & SSH_BUG_NO_REKEY) != 0)
        log_info(ctx, "Server does not support re-keying");
    else
        ctx->client_loop.rekey_requested = 1;
}

enum class Command { Consumed, Terminate, NotACommand };

// The byte after a pending escape.
Command RunCommand(SSHVars* ctx, uint8_t ch, SshBuffer* messages)
{
    SshClientLoopState& loop = ctx->client_loop;
    int e = loop.escape_char;
    bool ssh2 = ctx->proto20_mode != 0;
    switch (ch) {
    case '.': {
        char text[kMessageSize];
        snprintf(text, sizeof text, "%c.\r\n", e);
        AddText(ctx, messages, text);
        loop.quit = 1;
        return Command::Terminate;
    }
    case '?':
        ShowHelp(ctx, messages, e);
        return Command::Consumed;
    // Under protocol 1 this and 'R' are swallowed without effect, not sent to the host.
    case 'B':
        if (ssh2)
            SendBreak(ctx, messages, e);
        return Command::Consumed;
    case 'R':
        if (ssh2)
            RequestRekey(ctx);
        return Command::Consumed;
    default:
        return Command::NotACommand;
    }
}

}  // namespace

bool client_escapes_enabled(const SSHVars* ctx)
{
    int e = ctx->client_loop.escape_char;
    // Limits the value to 1 to 255, so the narrowing to one byte in client_handle_escapes loses
    // nothing.
    return e > 0 && e <= 0xFF;
}

// With '~' as escape after a line end, "~x" adds both bytes and returns 2, "~~" adds one '~' and
// returns 1, and "~?" returns 0. Bytes flushed before a terminate command stay in input although
// the result is -1.
int client_handle_escapes(SSHVars* ctx, const uint8_t* data, SshBuffer* input, SshBuffer* messages, int length)
{
    SshClientLoopState& loop = ctx->client_loop;
    const uint8_t escape = static_cast<uint8_t>(loop.escape_char);
    int added = 0;
    // Plain keystrokes are appended in runs, not byte by byte.
    int runStart = 0;
    auto flushRun = [&](int end) {
        if (end > runStart) {
            buffer_add(ctx, input, data + runStart, static_cast<uint32_t>(end - runStart));
            added += end - runStart;
        }
    };
    for (int i = 0; i < length; ++i) {
        uint8_t ch = data[i];
        if (loop.escape_pending) {
            loop.escape_pending = 0;
            Command command = RunCommand(ctx, ch, messages);
            if (command == Command::Terminate)
                return -1;
            if (command == Command::Consumed) {
                // Drops the command byte from the next run. last_was_cr is still set, so another
                // escape may follow at once, as in "~?~.".
                runStart = i + 1;
                continue;
            }
            // Not a command: the escape character goes out before the byte,
            // unless the byte is the escape character itself.
            if (ch != escape) {
                buffer_add(ctx, input, &escape, 1);
                ++added;
            }
        } else if (loop.last_was_cr && ch == escape) {
            // Sends out the keystrokes before the escape, which itself is held back until the next
            // byte decides its meaning.
            flushRun(i);
            loop.escape_pending = 1;
            runStart = i + 1;
            continue;
        }
        loop.last_was_cr = ch == '\r' || ch == '\n';
    }
    flushRun(length);
    return added;
}

int client_escape_filter(SSHVars* ctx, ChannelEntry* c, const uint8_t* data, int length)
{
    return client_handle_escapes(ctx, data, &c->input, &c->extended, length);
}
