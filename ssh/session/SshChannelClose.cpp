// The close sequence of a channel: its input and output halves end
// independently, by local read or write failures, drained buffers and the
// host's EOF and CLOSE, and the channel may be freed once both have ended
// and CLOSE went both ways. An event in a state where it makes no sense is
// error 113, which ends the session.
#include "ssh/session/SshChannelClose.h"

#include "runtime/WsaErrorText.h"
#include "ssh/session/SshChannels.h"
#include "ssh/SshCompat.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshVars.h"

namespace {

// A socket that is not connected; a shutdown failing so is no fault here.
constexpr int kWsaNotConnected = 10057;

const char* const kInputStateNames[] = {"open", "drain", "wait_oclose", "closed"};
const char* const kOutputStateNames[] = {"open", "drain", "wait_ieof", "closed"};
constexpr uint32_t kStateCount = 4;

void SendWithRemoteId(SSHVars* ctx, int type, const ChannelEntry* c)
{
    packet_start(ctx, type);
    packet_add_int(ctx, static_cast<uint32_t>(c->remote_id));
    packet_send(ctx);
}

// The host's EOF in protocol 2.
void GotEof(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: rcvd eof", c->self);
    c->flags |= CHAN_EOF_RCVD;
    if (c->ostate == CHAN_OUTPUT_OPEN)
        chan_set_ostate(ctx, c, CHAN_OUTPUT_WAIT_DRAIN);
}

// The host's CLOSE in protocol 2.
void GotClose(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: rcvd close", c->self);
    if ((c->flags & CHAN_CLOSE_RCVD) != 0)
        error(ctx, SSH_ERR_CHANNEL, "channel %d: protocol error: close rcvd twice", c->self);
    c->flags |= CHAN_CLOSE_RCVD;
    if (c->ostate == CHAN_OUTPUT_OPEN)
        chan_set_ostate(ctx, c, CHAN_OUTPUT_WAIT_DRAIN);
    switch (c->istate) {
    case CHAN_INPUT_OPEN:
        chan_shutdown_read(ctx, c);
        chan_set_istate(ctx, c, CHAN_INPUT_CLOSED);
        break;
    case CHAN_INPUT_WAIT_DRAIN:
        chan_emit_eof(ctx, c);
        chan_set_istate(ctx, c, CHAN_INPUT_CLOSED);
        break;
    default:
        break;
    }
}

}  // namespace

void chan_set_istate(SSHVars* ctx, ChannelEntry* c, uint32_t next)
{
    if (c->istate >= kStateCount || next >= kStateCount)
        fatal(ctx, SSH_ERR_CHANNEL, "chan_set_istate: bad state %d -> %d", static_cast<int>(c->istate),
              static_cast<int>(next));
    debug2(ctx, "channel %d: input %s -> %s", c->self, kInputStateNames[c->istate], kInputStateNames[next]);
    c->istate = next;
}

void chan_set_ostate(SSHVars* ctx, ChannelEntry* c, uint32_t next)
{
    if (c->ostate >= kStateCount || next >= kStateCount)
        fatal(ctx, SSH_ERR_CHANNEL, "chan_set_ostate: bad state %d -> %d", static_cast<int>(c->ostate),
              static_cast<int>(next));
    debug2(ctx, "channel %d: output %s -> %s", c->self, kOutputStateNames[c->ostate], kOutputStateNames[next]);
    c->ostate = next;
}

void chan_read_failed(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: read failed", c->self);
    if (c->istate != CHAN_INPUT_OPEN) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: chan_read_failed for istate %d", c->self, static_cast<int>(c->istate));
        return;
    }
    chan_shutdown_read(ctx, c);
    chan_set_istate(ctx, c, CHAN_INPUT_WAIT_DRAIN);
}

void chan_ibuf_empty(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: ibuf empty", c->self);
    if (buffer_len(&c->input) != 0) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: chan_ibuf_empty for non empty buffer", c->self);
        return;
    }
    if (c->istate != CHAN_INPUT_WAIT_DRAIN) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: chan_ibuf_empty for istate %d", c->self, static_cast<int>(c->istate));
        return;
    }
    if ((c->flags & CHAN_CLOSE_SENT) == 0)
        chan_emit_eof(ctx, c);
    chan_set_istate(ctx, c, CHAN_INPUT_CLOSED);
}

void chan_got_ieof(SSHVars* ctx, ChannelEntry* c)
{
    GotEof(ctx, c);
    if (c->ostate == CHAN_OUTPUT_WAIT_DRAIN && buffer_len(&c->output) == 0 && !chan_extended_active(c))
        chan_obuf_empty(ctx, c);
}

void chan_obuf_empty(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: obuf empty", c->self);
    if (buffer_len(&c->output) != 0) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: chan_obuf_empty for non empty buffer", c->self);
        return;
    }
    if (c->ostate != CHAN_OUTPUT_WAIT_DRAIN) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: internal error: obuf_empty for ostate %d", c->self,
              static_cast<int>(c->ostate));
        return;
    }
    chan_shutdown_write(ctx, c);
    chan_set_ostate(ctx, c, CHAN_OUTPUT_CLOSED);
}

void chan_write_failed(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: write failed", c->self);
    if (c->ostate != CHAN_OUTPUT_OPEN && c->ostate != CHAN_OUTPUT_WAIT_DRAIN) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: chan_write_failed for ostate %d", c->self,
              static_cast<int>(c->ostate));
        return;
    }
    chan_shutdown_write(ctx, c);
    chan_set_ostate(ctx, c, CHAN_OUTPUT_CLOSED);
}

void chan_got_oclose(SSHVars* ctx, ChannelEntry* c)
{
    GotClose(ctx, c);
}

void chan_emit_eof(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: send eof", c->self);
    if (c->istate != CHAN_INPUT_WAIT_DRAIN) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: cannot send eof for istate %d", c->self, static_cast<int>(c->istate));
        return;
    }
    SendWithRemoteId(ctx, SSH2_MSG_CHANNEL_EOF, c);
    c->flags |= CHAN_EOF_SENT;
}

void chan_emit_close(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: send close", c->self);
    if (c->istate != CHAN_INPUT_CLOSED || c->ostate != CHAN_OUTPUT_CLOSED) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: cannot send close for istate/ostate %d/%d", c->self,
              static_cast<int>(c->istate), static_cast<int>(c->ostate));
        return;
    }
    if ((c->flags & CHAN_CLOSE_SENT) != 0) {
        error(ctx, SSH_ERR_CHANNEL, "channel %d: already sent close", c->self);
        return;
    }
    SendWithRemoteId(ctx, SSH2_MSG_CHANNEL_CLOSE, c);
    c->flags |= CHAN_CLOSE_SENT;
}

bool chan_extended_active(const ChannelEntry* c)
{
    if (c->extended_usage != CHAN_EXTENDED_WRITE || c->extended_sock == SSHSOCK_none())
        return false;
    return (c->flags & (CHAN_EOF_RCVD | CHAN_CLOSE_RCVD)) == 0 || buffer_len(&c->extended) > 0;
}

int chan_dead_check(SSHVars* ctx, ChannelEntry* c, int send)
{
    if (c->type == SSH_CHANNEL_ZOMBIE) {
        debug2(ctx, "channel %d: zombie", c->self);
        return 1;
    }
    if (c->istate != CHAN_INPUT_CLOSED || c->ostate != CHAN_OUTPUT_CLOSED)
        return 0;
    if ((ctx->compat_flags & SSH_BUG_EXTDATA_AFTER_EOF) != 0 && c->extended_usage == CHAN_EXTENDED_WRITE &&
        c->extended_sock != SSHSOCK_none() && buffer_len(&c->extended) > 0) {
        debug2(ctx, "channel %d: active efd: %d len %d", c->self, channel_stream_number(c->extended_sock),
               static_cast<int>(buffer_len(&c->extended)));
        return 0;
    }
    if ((c->flags & CHAN_CLOSE_SENT) == 0) {
        if (send) {
            chan_emit_close(ctx, c);
        } else if ((c->flags & CHAN_CLOSE_RCVD) != 0) {
            debug2(ctx, "channel %d: almost dead", c->self);
            return 1;
        }
    }
    if ((c->flags & CHAN_CLOSE_SENT) != 0 && (c->flags & CHAN_CLOSE_RCVD) != 0) {
        debug2(ctx, "channel %d: is dead", c->self);
        return 1;
    }
    return 0;
}

void chan_set_dead(ChannelEntry* c)
{
    c->type = SSH_CHANNEL_ZOMBIE;
}

void chan_shutdown_write(SSHVars* ctx, ChannelEntry* c)
{
    buffer_reset(&c->output);
    debug2(ctx, "channel %d: close_write", c->self);
    if (c->socket_sock != SSHSOCK_none()) {
        if (SSHSOCK_shutdown(ctx, c->socket_sock, SSHSOCK_SHUT_SEND) < 0)
            debug2(ctx, "channel %d: chan_shutdown_write: shutdown() failed for fd%d: %.100s", c->self,
                   channel_stream_number(c->socket_sock), WsaErrorText(SSHSOCK_errno(ctx)));
        return;
    }
    int number = channel_stream_number(c->write_sock);
    if (channel_close_stream(ctx, &c->write_sock) < 0)
        log_info(ctx, "channel %d: chan_shutdown_write: close() failed for fd%d: %.100s", c->self, number,
                 WsaErrorText(SSHSOCK_errno(ctx)));
}

void chan_shutdown_read(SSHVars* ctx, ChannelEntry* c)
{
    debug2(ctx, "channel %d: close_read", c->self);
    if (c->socket_sock != SSHSOCK_none()) {
        if (SSHSOCK_shutdown(ctx, c->socket_sock, SSHSOCK_SHUT_RECEIVE) < 0 && SSHSOCK_errno(ctx) != kWsaNotConnected)
            error(ctx, SSH_ERR_CHANNEL, "channel %d: chan_shutdown_read: shutdown() failed for fd%d [i%d o%d]: %.100s",
                  c->self, channel_stream_number(c->socket_sock), static_cast<int>(c->istate),
                  static_cast<int>(c->ostate), WsaErrorText(SSHSOCK_errno(ctx)));
        return;
    }
    int number = channel_stream_number(c->read_sock);
    if (channel_close_stream(ctx, &c->read_sock) < 0)
        log_info(ctx, "channel %d: chan_shutdown_read: close() failed for fd%d: %.100s", c->self, number,
                 WsaErrorText(SSHSOCK_errno(ctx)));
}
