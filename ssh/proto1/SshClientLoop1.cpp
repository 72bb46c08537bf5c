// The protocol 1 parts of the interactive loop: the session has no channel,
// so the loop itself moves the client's keystrokes into STDIN_DATA packets
// and the host's STDOUT and STDERR data to the client's streams, and the
// host's exit status ends the session.
#include <cstdarg>
#include <cstdio>

#include <openssl/crypto.h>

#include "runtime/WsaErrorText.h"
#include "ssh/SshAlloc.h"
#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientEscape.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

constexpr int kStdinChunk = 8192;
constexpr uint32_t kStdinPacketMax = 32768;
constexpr char kSource[] = "clientloop";

void SendEof(SSHVars* ctx)
{
    packet_start(ctx, SSH_CMSG_EOF);
    packet_send(ctx);
}

// The host's data for a client stream: into the loop's buffer, the copy
// wiped (it may be typed-in text echoed back).
void TakeData(SSHVars* ctx, SshBuffer* buffer)
{
    uint32_t length = 0;
    uint8_t* bytes = packet_take_string(ctx, &length);
    ScopedTrackedBlock data(ctx, bytes, length);
    packet_check_eom(ctx, kSource, __LINE__);
    buffer_add(ctx, buffer, data.get(), length);
}

}  // namespace

void client_msg_stdout_data(SSHVars* ctx, int, uint32_t, void*)
{
    TakeData(ctx, &ctx->client_loop.stdout_buffer);
}

void client_msg_stderr_data(SSHVars* ctx, int, uint32_t, void*)
{
    TakeData(ctx, &ctx->client_loop.stderr_buffer);
}

void client_msg_exit_status(SSHVars* ctx, int, uint32_t, void*)
{
    SshClientLoopState& loop = ctx->client_loop;
    loop.exit_status = static_cast<int32_t>(packet_take_int(ctx));
    packet_check_eom(ctx, kSource, __LINE__);
    packet_start(ctx, SSH_CMSG_EXIT_CONFIRMATION);
    packet_send(ctx);
    packet_flush_all(ctx);
    loop.quit = 1;
}

void client_dispatch_setup1(SSHVars* ctx)
{
    dispatch_setup(ctx, nullptr);
    bool v13 = ctx->proto13_mode != 0;
    dispatch_register(ctx, SSH_MSG_CHANNEL_CLOSE, v13 ? channel_msg_close : channel_msg_ieof);
    dispatch_register(ctx, SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, v13 ? channel_msg_close_confirm : channel_msg_oclose);
    // The channel messages begin with the channel's number; a protocol 1
    // session holds no channel, so each of them ends the session at once.
    dispatch_register(ctx, SSH_MSG_CHANNEL_DATA, channel_msg_data);
    dispatch_register(ctx, SSH_MSG_CHANNEL_OPEN_CONFIRMATION, channel_msg_open_confirm);
    dispatch_register(ctx, SSH_MSG_CHANNEL_OPEN_FAILURE, channel_msg_open_failure);
    dispatch_register(ctx, SSH_MSG_PORT_OPEN, channel_msg_port_open);
    dispatch_register(ctx, SSH_SMSG_EXITSTATUS, client_msg_exit_status);
    dispatch_register(ctx, SSH_SMSG_STDERR_DATA, client_msg_stderr_data);
    dispatch_register(ctx, SSH_SMSG_STDOUT_DATA, client_msg_stdout_data);
    dispatch_register(ctx, SSH_SMSG_AGENT_OPEN, deny_input_open);
    dispatch_register(ctx, SSH_SMSG_X11_OPEN, deny_input_open);
}

void client_fill_sets1(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet)
{
    SshClientLoopState& loop = ctx->client_loop;
    if (buffer_len(&loop.stdout_buffer) < loop.buffer_high && buffer_len(&loop.stderr_buffer) < loop.buffer_high &&
        channel_output_small(ctx))
        SSHSOCK_add(ctx->socks[SSH_STREAM_CONNECTION_IN], readSet);
    if (!loop.stdin_eof && packet_output_small(ctx))
        SSHSOCK_add(ctx->socks[SSH_STREAM_STDIN], readSet);
    // A client stream takes more only while the client keeps up with it, so
    // that a slow client stops the host's reads instead of growing memory.
    SSHSOCK out = ctx->socks[SSH_STREAM_STDOUT];
    if (buffer_len(&loop.stdout_buffer) > 0 && channel_client_backlog(out) < CHAN_CLIENT_BACKLOG_LIMIT)
        SSHSOCK_add(out, writeSet);
    SSHSOCK err = ctx->socks[SSH_STREAM_STDERR];
    if (buffer_len(&loop.stderr_buffer) > 0 && channel_client_backlog(err) < CHAN_CLIENT_BACKLOG_LIMIT)
        SSHSOCK_add(err, writeSet);
}

void client_pack_stdin(SSHVars* ctx)
{
    SshClientLoopState& loop = ctx->client_loop;
    while (buffer_len(&loop.stdin_buffer) > 0 && packet_output_small(ctx)) {
        uint32_t length = buffer_len(&loop.stdin_buffer);
        if (length > kStdinPacketMax)
            length = kStdinPacketMax;
        packet_start(ctx, SSH_CMSG_STDIN_DATA);
        packet_add_string(ctx, buffer_data(&loop.stdin_buffer), length);
        packet_send(ctx);
        buffer_consume(ctx, &loop.stdin_buffer, length);
        if (loop.stdin_eof && buffer_len(&loop.stdin_buffer) == 0)
            SendEof(ctx);
    }
}

void client_read_stdin(SSHVars* ctx, SSHSOCK_SET* readSet)
{
    SshClientLoopState& loop = ctx->client_loop;
    SSHSOCK in = ctx->socks[SSH_STREAM_STDIN];
    if (!SSHSOCK_isset(in, readSet))
        return;
    uint8_t chunk[kStdinChunk];
    int received = SSHSOCK_recv(ctx, in, chunk, sizeof chunk);
    if (received > 0) {
        if (client_escapes_enabled(ctx))
            client_handle_escapes(ctx, chunk, &loop.stdin_buffer, &loop.stderr_buffer, received);
        else
            buffer_add(ctx, &loop.stdin_buffer, chunk, static_cast<uint32_t>(received));
        OPENSSL_cleanse(chunk, static_cast<size_t>(received));
        return;
    }
    if (received < 0)
        client_loop_message(ctx, "read: %.100s\r\n", WsaErrorText(SSHSOCK_errno(ctx)));
    loop.stdin_eof = 1;
    if (buffer_len(&loop.stdin_buffer) == 0)
        SendEof(ctx);
}

void client_write_streams(SSHVars* ctx, SSHSOCK_SET* writeSet)
{
    SshClientLoopState& loop = ctx->client_loop;
    SSHSOCK out = ctx->socks[SSH_STREAM_STDOUT];
    if (SSHSOCK_isset(out, writeSet)) {
        int written = SSHSOCK_send(ctx, out, buffer_data(&loop.stdout_buffer),
                                   static_cast<int>(buffer_len(&loop.stdout_buffer)));
        if (written < 1) {
            client_loop_message(ctx, "write stdout: %.50s\r\n", WsaErrorText(SSHSOCK_errno(ctx)));
            loop.quit = 1;
            return;
        }
        buffer_consume(ctx, &loop.stdout_buffer, static_cast<uint32_t>(written));
    }
    SSHSOCK err = ctx->socks[SSH_STREAM_STDERR];
    if (SSHSOCK_isset(err, writeSet)) {
        int written = SSHSOCK_send(ctx, err, buffer_data(&loop.stderr_buffer),
                                   static_cast<int>(buffer_len(&loop.stderr_buffer)));
        if (written < 1) {
            loop.quit = 1;
            return;
        }
        buffer_consume(ctx, &loop.stderr_buffer, static_cast<uint32_t>(written));
    }
}
