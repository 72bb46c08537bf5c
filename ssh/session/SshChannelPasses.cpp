// The two passes that the interactive loop runs around its select: before
// it every channel adds the streams it can serve, after it every channel
// moves bytes between its streams and its buffers, gives the host new
// window, and is freed once dead. The output poll sends what the channels
// buffered, within the host's windows.
#include <cstdint>

#include "ssh/session/SshChannelClose.h"
#include "ssh/session/SshChannels.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshVars.h"

namespace {

bool IsValid(SSHSOCK stream)
{
    return stream != nullptr && stream != SSHSOCK_none() && stream->magic == kSshSockMagic;
}

void AddOnce(SSHSOCK stream, SSHSOCK_SET* set)
{
    for (uint32_t i = 0; i < set->count && i < kSshSockSetSize; ++i) {
        if (set->handles[i] == stream)
            return;
    }
    SSHSOCK_add(stream, set);
}

// A client stream takes more only while the client keeps up with it.
void AddWritable(SSHSOCK stream, SSHSOCK_SET* writeSet)
{
    if (stream != SSHSOCK_none() && channel_client_backlog(stream) < CHAN_CLIENT_BACKLOG_LIMIT)
        AddOnce(stream, writeSet);
}

void FillHandlerTables(SSHVars* ctx)
{
    SshChannelTable& table = ctx->channels;
    if (table.handlers_ready)
        return;
    // Protocol 1 sessions hold no channel; their handlers come with that protocol.
    if (ctx->proto20_mode) {
        table.pre[SSH_CHANNEL_OPEN] = channel_pre_handler_open;
        table.post[SSH_CHANNEL_OPEN] = channel_post_handler_open;
    }
    table.handlers_ready = 1;
}

void DoInput(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* readSet)
{
    if (c->read_sock == SSHSOCK_none() || !SSHSOCK_isset(c->read_sock, readSet))
        return;
    uint8_t chunk[CHAN_READ_CHUNK];
    int length = SSHSOCK_recv(ctx, c->read_sock, chunk, sizeof chunk);
    if (length <= 0) {
        debug2(ctx, "channel %d: read<=0 rfd %d len %d", c->self, channel_stream_number(c->read_sock), length);
        if (c->type != SSH_CHANNEL_OPEN) {
            debug2(ctx, "channel %d: not open", c->self);
            chan_set_dead(c);
        } else {
            chan_read_failed(ctx, c);
        }
        return;
    }
    if (c->input_filter == nullptr) {
        buffer_add(ctx, &c->input, chunk, static_cast<uint32_t>(length));
        return;
    }
    if (c->input_filter(ctx, c, chunk, length) == -1) {
        debug2(ctx, "channel %d: filter stops", c->self);
        chan_read_failed(ctx, c);
    }
}

void DoOutput(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* writeSet)
{
    if (c->write_sock == SSHSOCK_none() || !SSHSOCK_isset(c->write_sock, writeSet) || buffer_len(&c->output) == 0)
        return;
    uint32_t length = buffer_len(&c->output);
    int written = SSHSOCK_send(ctx, c->write_sock, buffer_data(&c->output), static_cast<int>(length));
    if (written <= 0) {
        if (c->type != SSH_CHANNEL_OPEN) {
            debug2(ctx, "channel %d: not open", c->self);
            chan_set_dead(c);
        } else {
            chan_write_failed(ctx, c);
        }
        return;
    }
    buffer_consume(ctx, &c->output, static_cast<uint32_t>(written));
    c->local_consumed += static_cast<uint32_t>(written);
}

void DoStderr(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* writeSet)
{
    if (c->extended_usage != CHAN_EXTENDED_WRITE || c->extended_sock == SSHSOCK_none() ||
        !SSHSOCK_isset(c->extended_sock, writeSet) || buffer_len(&c->extended) == 0)
        return;
    uint32_t length = buffer_len(&c->extended);
    int written = SSHSOCK_send(ctx, c->extended_sock, buffer_data(&c->extended), static_cast<int>(length));
    debug2(ctx, "channel %d: written %d to efd %d", c->self, written, channel_stream_number(c->extended_sock));
    if (written > 0) {
        buffer_consume(ctx, &c->extended, static_cast<uint32_t>(written));
        c->local_consumed += static_cast<uint32_t>(written);
        return;
    }
    debug2(ctx, "channel %d: closing write-efd %d", c->self, channel_stream_number(c->extended_sock));
    channel_close_stream(ctx, &c->extended_sock);
}

// Gives the host back the window that the written bytes used. Text that the
// client itself put into a buffer (escape help) never takes the window past
// its maximum.
void WindowUpdate(SSHVars* ctx, ChannelEntry* c)
{
    if (c->type != SSH_CHANNEL_OPEN || (c->flags & (CHAN_CLOSE_SENT | CHAN_CLOSE_RCVD)) != 0)
        return;
    if (c->local_window >= c->local_window_max / 2 || c->local_consumed == 0)
        return;
    uint32_t room = c->local_window_max - c->local_window;
    uint32_t adjust = c->local_consumed < room ? c->local_consumed : room;
    c->local_consumed = 0;
    if (adjust == 0)
        return;
    packet_start(ctx, SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    packet_add_int(ctx, static_cast<uint32_t>(c->remote_id));
    packet_add_int(ctx, adjust);
    packet_send(ctx);
    debug2(ctx, "channel %d: window %d sent adjust %d", c->self, static_cast<int>(c->local_window),
           static_cast<int>(adjust));
    c->local_window += adjust;
}

void WriteAll(SSHVars* ctx, SSHSOCK stream, SshBuffer* buffer)
{
    uint32_t length = buffer_len(buffer);
    if (length == 0 || !IsValid(stream))
        return;
    int written = SSHSOCK_send(ctx, stream, buffer_data(buffer), static_cast<int>(length));
    if (written > 0)
        buffer_consume(ctx, buffer, static_cast<uint32_t>(written));
}

}  // namespace

uint32_t channel_client_backlog(SSHSOCK stream)
{
    if (!IsValid(stream))
        return 0;
    SshStreamGuard guard(*stream->lock);
    return buffer_len(stream->buffer);
}

void channel_select_setup(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, int rekeying)
{
    SSHSOCK_zero(readSet);
    SSHSOCK_zero(writeSet);
    if (!rekeying)
        channel_run_handlers(ctx, ctx->channels.pre, readSet, writeSet);
}

void channel_post_select_all(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet)
{
    channel_run_handlers(ctx, ctx->channels.post, readSet, writeSet);
}

void channel_run_handlers(SSHVars* ctx, const channel_pass_fn* table, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet)
{
    FillHandlerTables(ctx);
    SshChannelTable& channels = ctx->channels;
    for (uint32_t i = 0; i < channels.channels_alloc; ++i) {
        ChannelEntry* c = channels.channels[i];
        if (c == nullptr)
            continue;
        channel_pass_fn handler =
            c->type >= 0 && c->type < SSH_CHANNEL_MAX_TYPE ? table[c->type] : nullptr;
        if (handler != nullptr)
            handler(ctx, c, readSet, writeSet);
        channel_reap(ctx, c);
    }
}

void channel_pre_handler_open(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet)
{
    if (c->istate == CHAN_INPUT_OPEN && c->remote_window > 0 && buffer_len(&c->input) < c->remote_window &&
        buffer_can_grow(&c->input, CHAN_READ_CHUNK) && c->read_sock != SSHSOCK_none())
        AddOnce(c->read_sock, readSet);
    if (c->ostate == CHAN_OUTPUT_OPEN || c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
        if (buffer_len(&c->output) > 0) {
            AddWritable(c->write_sock, writeSet);
        } else if (c->ostate == CHAN_OUTPUT_WAIT_DRAIN) {
            if (chan_extended_active(c))
                debug2(ctx, "channel %d: obuf_empty delayed efd %d/(%d)", c->self,
                       channel_stream_number(c->extended_sock), static_cast<int>(buffer_len(&c->extended)));
            else
                chan_obuf_empty(ctx, c);
        }
    }
    if (c->extended_usage == CHAN_EXTENDED_WRITE && buffer_len(&c->extended) > 0)
        AddWritable(c->extended_sock, writeSet);
}

void channel_post_handler_open(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet)
{
    DoInput(ctx, c, readSet);
    DoOutput(ctx, c, writeSet);
    DoStderr(ctx, c, writeSet);
    WindowUpdate(ctx, c);
}

void channel_collect_output(SSHVars* ctx)
{
    SshChannelTable& table = ctx->channels;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        ChannelEntry* c = table.channels[i];
        if (c == nullptr || c->type != SSH_CHANNEL_OPEN)
            continue;
        if ((c->flags & (CHAN_CLOSE_SENT | CHAN_CLOSE_RCVD)) != 0) {
            debug3(ctx, "channel %d: will not send data after close", c->self);
            continue;
        }
        if ((c->istate == CHAN_INPUT_OPEN || c->istate == CHAN_INPUT_WAIT_DRAIN) && buffer_len(&c->input) > 0) {
            uint32_t length = buffer_len(&c->input);
            if (length > c->remote_window)
                length = c->remote_window;
            if (length > c->remote_maxpacket)
                length = c->remote_maxpacket;
            if (length > 0) {
                packet_start(ctx, SSH2_MSG_CHANNEL_DATA);
                packet_add_int(ctx, static_cast<uint32_t>(c->remote_id));
                packet_add_string(ctx, buffer_data(&c->input), length);
                packet_send(ctx);
                buffer_consume(ctx, &c->input, length);
                c->remote_window -= length;
            }
        }
        if (c->istate == CHAN_INPUT_WAIT_DRAIN && buffer_len(&c->input) == 0)
            chan_ibuf_empty(ctx, c);
    }
}

void channel_flush_client_output(SSHVars* ctx)
{
    SshChannelTable& table = ctx->channels;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        ChannelEntry* c = table.channels[i];
        if (c == nullptr)
            continue;
        WriteAll(ctx, c->write_sock, &c->output);
        if (c->extended_usage == CHAN_EXTENDED_WRITE)
            WriteAll(ctx, c->extended_sock, &c->extended);
    }
}
