// The interactive loop of a connected session, one pass at a time: it runs
// the packets already received, sends the client's keystrokes, looks with a
// zero time-out at what the streams can take or give, moves bytes between
// the streams and the channels, reads the host's bytes and writes its own.
// A pass never waits, so a key re-exchange that the host starts is just more
// packets run through the dispatch table in the same and the next passes.
#include "ssh/session/SshClientLoop.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/WsaErrorText.h"
#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientEscape.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/transport/SshPacketString.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr int kNetworkChunk = 8192;
constexpr size_t kMessageSize = 1024;
constexpr uint32_t kOpenAdministrativelyProhibited = 1;
constexpr int kWsaShutdown = 10058;
constexpr char kSource[] = "clientloop";

bool Ended(const SSHVars* ctx)
{
    return ctx->state >= SSH_STATE_DISCONNECTED;
}

bool Leaving(const SSHVars* ctx)
{
    return ctx->client_loop.quit != 0 || Ended(ctx);
}


// A key exchange runs from the client's KEXINIT to its NEWKEYS: meanwhile
// the packet layer holds back channel messages, so the channels rest.
bool Rekeying(const SSHVars* ctx)
{
    return ctx->packet.rekeying != 0;
}

void StartRekey(SSHVars* ctx)
{
    SshClientLoopState& loop = ctx->client_loop;
    debug(ctx, "need rekeying");
    loop.rekey_requested = 0;
    if (loop.kex_start == nullptr) {
        debug(ctx, "no key exchange to re-key with");
        return;
    }
    loop.kex_start(ctx, loop.kex_state);
}

void RunQueuedPackets(SSHVars* ctx)
{
    SshClientLoopState& loop = ctx->client_loop;
    if (Ended(ctx))
        loop.quit = 1;
    dispatch_loop(ctx, DISPATCH_NONBLOCK, &loop.quit, loop.kex_state);
}

// Fills the sets for the select; >0 when the pass goes on without one.
int FillSets(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, bool rekeying)
{
    channel_select_setup(ctx, readSet, writeSet, rekeying ? 1 : 0);
    if (!ctx->proto20_mode) {
        client_fill_sets1(ctx, readSet, writeSet);
        if (packet_output_pending(ctx))
            SSHSOCK_add(ctx->socks[SSH_STREAM_CONNECTION_OUT], writeSet);
        return 0;
    }
    if (ctx->client_loop.session_closed && !channel_still_open(ctx) && !packet_output_pending(ctx)) {
        SSHSOCK_zero(readSet);
        SSHSOCK_zero(writeSet);
        return 1;
    }
    SSHSOCK_add(ctx->socks[SSH_STREAM_CONNECTION_IN], readSet);
    if (packet_output_pending(ctx))
        SSHSOCK_add(ctx->socks[SSH_STREAM_CONNECTION_OUT], writeSet);
    return 0;
}

// Looks without waiting at what is ready: 0 when nothing is.
int WaitForWork(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, bool rekeying)
{
    if (FillSets(ctx, readSet, writeSet, rekeying) > 0)
        return 1;
    SshTimeval zero = {0, 0};
    int ready = SSHSOCK_select(ctx, readSet, writeSet, nullptr, &zero);
    if (ready >= 0)
        return ready;
    SSHSOCK_zero(readSet);
    SSHSOCK_zero(writeSet);
    client_loop_message(ctx, "select: %s\r\n", WsaErrorText(SSHSOCK_errno(ctx)));
    ctx->client_loop.quit = 1;
    return -1;
}

void ReadNetwork(SSHVars* ctx, SSHSOCK_SET* readSet)
{
    SSHSOCK in = ctx->socks[SSH_STREAM_CONNECTION_IN];
    if (!SSHSOCK_isset(in, readSet))
        return;
    uint8_t chunk[kNetworkChunk];
    int received = SSHSOCK_recv(ctx, in, chunk, sizeof chunk);
    if (received > 0) {
        packet_feed_input(ctx, chunk, static_cast<uint32_t>(received));
        return;
    }
    // A host stream shut down for receiving has delivered its last byte.
    int code = received < 0 ? SSHSOCK_errno(ctx) : 0;
    if (received == 0 || code == kWsaShutdown)
        client_loop_message(ctx, "Connection to %.300s closed by remote host.\r\n", ctx->host_name);
    else
        client_loop_message(ctx, "Read from remote host %.300s: %.100s\r\n", ctx->host_name, WsaErrorText(code));
    ctx->client_loop.quit = 1;
}

// One pass; the end steps are the caller's when it returns 0.
int RunPass(SSHVars* ctx)
{
    SshClientLoopState& loop = ctx->client_loop;
    SSHSOCK_SET readSet;
    SSHSOCK_SET writeSet;
    while (!Leaving(ctx)) {
        RunQueuedPackets(ctx);
        if (loop.session_closed && !channel_still_open(ctx))
            break;
        bool rekeying = Rekeying(ctx);
        if (rekeying) {
            debug(ctx, "rekeying in progress");
        } else {
            if (!ctx->proto20_mode)
                client_pack_stdin(ctx);
            if (packet_output_small(ctx))
                channel_collect_output(ctx);
        }
        if (Leaving(ctx))
            break;
        int ready = WaitForWork(ctx, &readSet, &writeSet, rekeying);
        if (Leaving(ctx))
            break;
        // The post pass runs also when no stream is ready: window that the
        // host's dropped data used still goes back, and a re-key that is due
        // still starts, before the pass reports that it is idle.
        if (!rekeying) {
            channel_post_select_all(ctx, &readSet, &writeSet);
            if (loop.rekey_requested || packet_rekey_due(ctx))
                StartRekey(ctx);
        }
        if (Leaving(ctx))
            break;
        if (ready == 0) {
            if (!packet_output_pending(ctx))
                return 1;
            continue;
        }
        ReadNetwork(ctx, &readSet);
        if (Leaving(ctx))
            break;
        if (!ctx->proto20_mode) {
            client_read_stdin(ctx, &readSet);
            client_write_streams(ctx, &writeSet);
        }
        if (SSHSOCK_isset(ctx->socks[SSH_STREAM_CONNECTION_OUT], &writeSet))
            packet_flush_some(ctx);
    }
    return 0;
}

// Writes a loop buffer to its client stream; false when a write failed.
bool FlushLoopBuffer(SSHVars* ctx, SshBuffer* buffer, SSHSOCK stream)
{
    while (buffer->alloc != 0 && buffer_len(buffer) > 0) {
        int written = SSHSOCK_send(ctx, stream, buffer_data(buffer), static_cast<int>(buffer_len(buffer)));
        if (written <= 0)
            return false;
        buffer_consume(ctx, buffer, static_cast<uint32_t>(written));
    }
    return true;
}

// What the host sent and the loop's own messages reach the client before
// the channels let go of the client streams. A failed write is error 115
// when the loop ends normally; after a cut-short pass (whose disconnect may
// have closed the streams already) only what can still be written goes.
void DeliverClientOutput(SSHVars* ctx, bool reportFailures)
{
    SshClientLoopState& loop = ctx->client_loop;
    channel_flush_client_output(ctx);
    if (!FlushLoopBuffer(ctx, &loop.stdout_buffer, ctx->socks[SSH_STREAM_STDOUT]) && reportFailures)
        error(ctx, SSH_ERR_CLIENT_IO, "Write failed flushing stdout buffer.");
    if (!FlushLoopBuffer(ctx, &loop.stderr_buffer, ctx->socks[SSH_STREAM_STDERR]) && reportFailures)
        error(ctx, SSH_ERR_CLIENT_IO, "Write failed flushing stderr buffer.");
}

void ReleaseLoopBuffers(SSHVars* ctx)
{
    SshClientLoopState& loop = ctx->client_loop;
    buffer_release(ctx, &loop.stdin_buffer);
    buffer_release(ctx, &loop.stdout_buffer);
    buffer_release(ctx, &loop.stderr_buffer);
    loop.ready = 0;
}

void EndSteps(SSHVars* ctx)
{
    SshClientLoopState& loop = ctx->client_loop;
    DeliverClientOutput(ctx, true);
    channel_release_all(ctx);
    ReleaseLoopBuffers(ctx);
    // The client's last messages (its CLOSE) go to the host before the
    // packet layer closes.
    if (packet_output_pending(ctx))
        packet_flush_some(ctx);
    packet_teardown(ctx);

    double seconds = time_now_seconds() - loop.start_time;
    unsigned long in = static_cast<uint32_t>(ctx->stream_bytes[SSH_STREAM_STDIN]);
    unsigned long out = static_cast<uint32_t>(ctx->stream_bytes[SSH_STREAM_STDOUT]);
    unsigned long err = static_cast<uint32_t>(ctx->stream_bytes[SSH_STREAM_STDERR]);
    debug(ctx, "Transferred: stdin %lu, stdout %lu, stderr %lu bytes in %.1f seconds", in, out, err, seconds);
    if (seconds > 0)
        debug(ctx, "Bytes per second: stdin %.1f, stdout %.1f, stderr %.1f", static_cast<double>(in) / seconds,
              static_cast<double>(out) / seconds, static_cast<double>(err) / seconds);
    debug(ctx, "Exit status %d", loop.exit_status);
}

// A pass cut short by a fatal error or a disconnect still hands the client
// what the host had sent before.
void SalvageClientOutput(SSHVars* ctx)
{
    if (!ctx->client_loop.ready)
        return;
    ssh_run_guarded([&] { DeliverClientOutput(ctx, false); });
}

struct HandlerRow {
    int type;
    dispatch_handler handler;
};

constexpr HandlerRow kHandlers2[] = {
    {SSH2_MSG_CHANNEL_CLOSE, channel_msg_oclose},
    {SSH2_MSG_CHANNEL_DATA, channel_msg_data},
    {SSH2_MSG_CHANNEL_EOF, channel_msg_ieof},
    {SSH2_MSG_CHANNEL_EXTENDED_DATA, channel_msg_extended_data},
    {SSH2_MSG_CHANNEL_OPEN, client_input_channel_open},
    {SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, channel_msg_open_confirm},
    {SSH2_MSG_CHANNEL_OPEN_FAILURE, channel_msg_open_failure},
    {SSH2_MSG_CHANNEL_REQUEST, client_input_channel_req},
    {SSH2_MSG_CHANNEL_WINDOW_ADJUST, channel_msg_window_adjust},
    {SSH2_MSG_GLOBAL_REQUEST, client_input_global_request},
    {SSH2_MSG_REQUEST_SUCCESS, client_reply_global_request},
    {SSH2_MSG_REQUEST_FAILURE, client_reply_global_request},
};

void InstallHandlers2(SSHVars* ctx)
{
    // The key exchange left its KEXINIT handler in the table: it stays, so
    // that the host can start a re-exchange at any time.
    dispatch_handler kexinit = ctx->dispatch.handlers[SSH2_MSG_KEXINIT];
    dispatch_setup(ctx, dispatch_protocol_error);
    for (const HandlerRow& row : kHandlers2)
        dispatch_register(ctx, row.type, row.handler);
    if (kexinit != nullptr)
        dispatch_register(ctx, SSH2_MSG_KEXINIT, kexinit);
}

}  // namespace

void client_loop_message(SSHVars* ctx, const char* format, ...)
{
    char text[kMessageSize];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length <= 0)
        return;
    uint32_t n = static_cast<uint32_t>(length) < sizeof text ? static_cast<uint32_t>(length) : sizeof text - 1;
    buffer_add(ctx, &ctx->client_loop.stderr_buffer, text, n);
}

void client_set_kex(SSHVars* ctx, void* kexState, client_kex_start_fn start)
{
    ctx->client_loop.kex_state = kexState;
    ctx->client_loop.kex_start = start;
}

void client_session_loop_setup(SSHVars* ctx, int sessionIdent)
{
    SshClientLoopState& loop = ctx->client_loop;
    debug(ctx, "Entering interactive session.");
    if (loop.ready)
        ReleaseLoopBuffers(ctx);
    loop.start_time = time_now_seconds();
    loop.quit = 0;
    loop.escape_pending = 0;
    loop.last_was_cr = 1;
    loop.exit_status = -1;
    loop.stdin_eof = 0;
    loop.buffer_high = SSH_LOOP_BUFFER_HIGH;
    loop.session_closed = 0;
    loop.rekey_requested = 0;
    for (int32_t& count : ctx->stream_bytes)
        count = 0;
    buffer_setup(ctx, &loop.stdin_buffer);
    buffer_setup(ctx, &loop.stdout_buffer);
    buffer_setup(ctx, &loop.stderr_buffer);
    loop.ready = 1;
    client_dispatch_setup(ctx);
    loop.session_ident = sessionIdent;
    // A protocol 1 session has no channel: the loop moves its bytes itself.
    if (!ctx->proto20_mode)
        return;
    if (client_escapes_enabled(ctx))
        channel_register_filter(ctx, sessionIdent, client_escape_filter, nullptr);
    channel_register_cleanup(ctx, sessionIdent, client_on_channel_closed, 0);
}

int client_session_loop(SSHVars* ctx)
{
    if (ctx->state != SSH_STATE_CONNECTED || !ctx->client_loop.ready)
        return 0;
    int result = 0;
    try {
        result = RunPass(ctx);
    } catch (const SshFatal&) {
        SalvageClientOutput(ctx);
        throw;
    }
    if (result == 0)
        EndSteps(ctx);
    return result;
}

void client_dispatch_setup(SSHVars* ctx)
{
    if (ctx->proto20_mode)
        InstallHandlers2(ctx);
    else
        client_dispatch_setup1(ctx);
}

void client_on_channel_closed(SSHVars* ctx, int id, void*)
{
    channel_cancel_cleanup(ctx, id);
    ctx->client_loop.session_closed = 1;
}

void client_input_channel_open(SSHVars* ctx, int, uint32_t, void*)
{
    SshPacketString ctype(ctx);
    uint32_t remoteChannel = packet_take_int(ctx);
    uint32_t window = packet_take_int(ctx);
    uint32_t maxpacket = packet_take_int(ctx);
    debug(ctx, "client_input_channel_open: ctype %s rchan %d win %d max %d", ctype.text(),
          static_cast<int>(remoteChannel), static_cast<int>(window), static_cast<int>(maxpacket));
    // The client serves no channel of the host's: every open is refused.
    debug(ctx, "failure %s", ctype.text());
    packet_start(ctx, SSH2_MSG_CHANNEL_OPEN_FAILURE);
    packet_add_int(ctx, remoteChannel);
    packet_add_int(ctx, kOpenAdministrativelyProhibited);
    if ((ctx->compat_flags & SSH_BUG_OPENFAIL_NOTEXT) == 0) {
        packet_add_cstring(ctx, "open failed");
        packet_add_cstring(ctx, "");
    }
    packet_send(ctx);
}

void client_input_channel_req(SSHVars* ctx, int, uint32_t, void*)
{
    SshClientLoopState& loop = ctx->client_loop;
    int id = static_cast<int>(packet_take_int(ctx));
    SshPacketString rtype(ctx);
    int reply = packet_take_char(ctx);
    debug(ctx, "client_input_channel_req: channel %d rtype %s reply %d", id, rtype.text(), reply);
    bool success = false;
    ChannelEntry* c = nullptr;
    if (id == -1) {
        error(ctx, SSH_ERR_CHANNEL, "client_input_channel_req: request for channel -1");
    } else if ((c = channel_by_id(ctx, id)) == nullptr) {
        error(ctx, SSH_ERR_CHANNEL, "client_input_channel_req: channel %d: unknown channel", id);
    } else if (strcmp(rtype.text(), "exit-status") == 0) {
        int status = static_cast<int>(packet_take_int(ctx));
        if (id == loop.session_ident) {
            loop.exit_status = status;
            success = true;
        } else {
            error(ctx, SSH_ERR_CHANNEL, "client_input_channel_req: unexpected channel %d", loop.session_ident);
        }
        packet_check_eom(ctx, kSource, __LINE__);
    }
    if (!reply)
        return;
    // The answer names the host's own number for the channel.
    packet_start(ctx, success ? SSH2_MSG_CHANNEL_SUCCESS : SSH2_MSG_CHANNEL_FAILURE);
    packet_add_int(ctx, c != nullptr ? static_cast<uint32_t>(c->remote_id) : static_cast<uint32_t>(id));
    packet_send(ctx);
}

void client_input_global_request(SSHVars* ctx, int, uint32_t, void*)
{
    SshPacketString rtype(ctx);
    int wantReply = packet_take_char(ctx);
    debug(ctx, "client_input_global_request: rtype %s want_reply %d", rtype.text(), wantReply);
    if (!wantReply)
        return;
    packet_start(ctx, SSH2_MSG_REQUEST_FAILURE);
    packet_send(ctx);
    packet_flush_all(ctx);
}

void client_reply_global_request(SSHVars*, int, uint32_t, void*)
{
}
