// Handlers of the host's channel messages. A message for a channel that is
// not there ends the session with a DISCONNECT that names the fault; nothing
// of such a message is used. Data beyond the window the client gave is
// dropped with a line that says so, and the channel goes on.
#include <cstdint>
#include <optional>

#include "ssh/session/SshChannelClose.h"
#include "ssh/session/SshChannels.h"
#include "ssh/SshCompat.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/transport/SshPacketString.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kSource[] = "channels";
constexpr uint32_t kExtendedStderr = 1;

int TakeId(SSHVars* ctx)
{
    return static_cast<int>(packet_take_int(ctx));
}

const char* ReasonText(uint32_t reason)
{
    switch (reason) {
    case 1:
        return "administratively prohibited";
    case 2:
        return "connect failed";
    case 3:
        return "unknown channel type";
    case 4:
        return "resource shortage";
    default:
        return "unknown reason";
    }
}

// The protocol 1 refusal of an open the host asked for.
void SendOpenFailure1(SSHVars* ctx, uint32_t remoteId)
{
    packet_start(ctx, SSH_MSG_CHANNEL_OPEN_FAILURE);
    packet_add_int(ctx, remoteId);
    packet_send(ctx);
}

}  // namespace

void channel_msg_open_confirm(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr || c->type != SSH_CHANNEL_OPENING)
        packet_disconnect(ctx, "Received open confirmation for non-opening channel %d.", id);
    int remoteId = TakeId(ctx);
    uint32_t window = packet_take_int(ctx);
    uint32_t maxpacket = packet_take_int(ctx);
    // A malformed confirmation starts nothing on the channel.
    packet_check_eom(ctx, kSource, __LINE__);
    c->remote_id = remoteId;
    c->type = SSH_CHANNEL_OPEN;
    c->remote_window = window;
    c->remote_maxpacket = maxpacket;
    if (c->open_confirm != nullptr) {
        debug2(ctx, "callback start");
        c->open_confirm(ctx, c->self, c->open_confirm_arg);
        debug2(ctx, "callback done");
    }
    debug2(ctx, "channel %d: open confirm rwindow %u rmax %u", c->self, c->remote_window, c->remote_maxpacket);
}

void channel_msg_open_failure(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr || c->type != SSH_CHANNEL_OPENING)
        packet_disconnect(ctx, "Received open failure for non-opening channel %d.", id);
    uint32_t reason = packet_take_int(ctx);
    std::optional<SshPacketString> message;
    if ((ctx->compat_flags & SSH_BUG_OPENFAIL_NOTEXT) == 0) {
        message.emplace(ctx);
        SshPacketString language(ctx);
    }
    // The client opens one channel, the session: a host that refuses it
    // leaves nothing to do, so the refusal ends the session with its reason.
    error(ctx, SSH_ERR_CHANNEL, "channel %d: open failed: %s%s%s", id, ReasonText(reason), message ? ": " : "",
          message ? message->text() : "");
    packet_check_eom(ctx, kSource, __LINE__);
    channel_release(ctx, c);
}

void channel_msg_window_adjust(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "Received window adjust for non-open channel %d.", id);
        return;
    }
    uint32_t adjust = packet_take_int(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    debug2(ctx, "channel %d: rcvd adjust %u", c->self, adjust);
    uint64_t window = uint64_t{c->remote_window} + adjust;
    c->remote_window = window > CHAN_WINDOW_LIMIT ? CHAN_WINDOW_LIMIT : static_cast<uint32_t>(window);
}

void channel_msg_data(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr)
        packet_disconnect(ctx, "Received data for nonexistent channel %d.", id);
    if (c->type != SSH_CHANNEL_OPEN)
        return;
    SshPacketString data(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    uint32_t length = data.length();
    // Dropped without touching the window, which must not wrap below 0.
    if (length > c->local_window) {
        log_info(ctx, "channel %d: rcvd too much data %d, win %d", c->self, static_cast<int>(length),
                 static_cast<int>(c->local_window));
        return;
    }
    if (length > c->local_maxpacket)
        log_info(ctx, "channel %d: rcvd big packet %d, maxpack %d", c->self, static_cast<int>(length),
                 static_cast<int>(c->local_maxpacket));
    c->local_window -= length;
    // Data after the output half has ended is dropped, but its window is
    // given back as if it had been written.
    if (c->ostate != CHAN_OUTPUT_OPEN) {
        c->local_consumed += length;
        return;
    }
    buffer_add(ctx, &c->output, data.bytes(), length);
}

void channel_msg_extended_data(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr)
        packet_disconnect(ctx, "Received extended_data for bad channel %d.", id);
    if (c->type != SSH_CHANNEL_OPEN) {
        log_info(ctx, "channel %d: ext data for non open", id);
        return;
    }
    if ((c->flags & CHAN_EOF_RCVD) != 0) {
        if ((ctx->compat_flags & SSH_BUG_EXTDATA_AFTER_EOF) == 0)
            packet_disconnect(ctx, "Received extended_data after EOF on channel %d.", id);
        debug(ctx, "channel %d: accepting ext data after eof", id);
    }
    uint32_t code = packet_take_int(ctx);
    if (c->extended_sock == SSHSOCK_none() || c->extended_usage != CHAN_EXTENDED_WRITE || code != kExtendedStderr) {
        log_info(ctx, "channel %d: bad ext data", c->self);
        return;
    }
    SshPacketString data(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    uint32_t length = data.length();
    if (length > c->local_window) {
        log_info(ctx, "channel %d: rcvd too much extended_data %d, win %d", c->self, static_cast<int>(length),
                 static_cast<int>(c->local_window));
        return;
    }
    debug2(ctx, "channel %d: rcvd ext data %d", c->self, static_cast<int>(length));
    c->local_window -= length;
    buffer_add(ctx, &c->extended, data.bytes(), length);
}

void channel_msg_ieof(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr)
        packet_disconnect(ctx, "Received ieof for nonexistent channel %d.", id);
    chan_got_ieof(ctx, c);
}

void channel_msg_oclose(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr)
        packet_disconnect(ctx, "Received oclose for nonexistent channel %d.", id);
    chan_got_oclose(ctx, c);
}

void channel_msg_close(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr)
        packet_disconnect(ctx, "Received close for nonexistent channel %d.", id);
    chan_got_ieof(ctx, c);
    chan_got_oclose(ctx, c);
}

void channel_msg_close_confirm(SSHVars* ctx, int, uint32_t, void*)
{
    int id = TakeId(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr)
        packet_disconnect(ctx, "Received close confirmation for out-of-range channel %d.", id);
    chan_got_oclose(ctx, c);
}

void channel_msg_port_open(SSHVars* ctx, int, uint32_t, void*)
{
    // The client asks for no forwarded port, so none is permitted.
    uint32_t remoteId = packet_take_int(ctx);
    SshPacketString host(ctx);
    int port = static_cast<int>(packet_take_int(ctx));
    std::optional<SshPacketString> originator;
    if ((packet_flags(ctx) & SSH_PROTOFLAG_HOST_IN_FWD_OPEN) != 0)
        originator.emplace(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    log_info(ctx, "Received request to connect to host %.100s port %d, but the request was denied.", host.text(),
             port);
    SendOpenFailure1(ctx, remoteId);
}

void deny_input_open(SSHVars* ctx, int type, uint32_t, void*)
{
    uint32_t remoteId = packet_take_int(ctx);
    // An X11 open names its originator when the host said it would; it
    // is read only so that the end-of-message check holds.
    std::optional<SshPacketString> originator;
    if (type == SSH_SMSG_X11_OPEN && (packet_flags(ctx) & SSH_PROTOFLAG_HOST_IN_FWD_OPEN) != 0)
        originator.emplace(ctx);
    packet_check_eom(ctx, kSource, __LINE__);
    switch (type) {
    case SSH_SMSG_X11_OPEN:
        error(ctx, 0, "Warning: ssh server tried X11 forwarding.");
        break;
    case SSH_SMSG_AGENT_OPEN:
        error(ctx, 0, "Warning: ssh server tried agent forwarding.");
        break;
    default:
        error(ctx, 0, "deny_input_open: type %d", type);
        break;
    }
    error(ctx, 0, "Warning: this is probably a break-in attempt by a malicious server.");
    SendOpenFailure1(ctx, remoteId);
}
