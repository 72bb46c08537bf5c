/*
 * Opens the terminal session for both protocols and hands it to the interactive loop. Protocol 1
 * runs straight through: pty request, its answer read on the spot, shell request, loop setup.
 * Protocol 2 works in two halves: ssh2_open_session opens the channel and sets up the loop, and
 * the pty and shell requests go out later from ssh_session2_confirm, the callback registered for
 * that channel. The channel number ties the two halves together.
 */
#include "ssh/session/SshSessionOpen.h"

#include <cstdint>

#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr int32_t kDefaultRows = 24;
constexpr int32_t kDefaultColumns = 80;
constexpr uint32_t kLineSpeed = 38400;
// Terminal mode opcodes of the pty request: input and output speed, end.
constexpr uint8_t kModeInputSpeed = 128;
constexpr uint8_t kModeOutputSpeed = 129;
constexpr uint8_t kModeEnd = 0;
// An opcode and four speed bytes, twice, then the end byte: 5 + 5 + 1 = 11.
constexpr uint32_t kModesLength = 11;
// The same speeds in the protocol 1 mode bytes.
constexpr uint8_t kMode1InputSpeed = 192;
constexpr uint8_t kMode1OutputSpeed = 193;

// The terminal size of the HSP request; zero or negative values take the defaults.
int32_t TerminalRows(const SSHVars* ctx)
{
    return ctx->rows > 0 ? ctx->rows : kDefaultRows;
}

int32_t TerminalColumns(const SSHVars* ctx)
{
    return ctx->columns > 0 ? ctx->columns : kDefaultColumns;
}

// The modes of a pty request: both line speeds, then the end; the opcodes
// differ between the protocols.
void FillLineSpeedModes(uint8_t* modes, uint8_t inputSpeed, uint8_t outputSpeed)
{
    modes[0] = inputSpeed;
    // 38400 is 0x9600, so bytes 1 to 4 become 00 00 96 00.
    write_be32(modes + 1, kLineSpeed);
    modes[5] = outputSpeed;
    write_be32(modes + 6, kLineSpeed);
    modes[10] = kModeEnd;
}

void SendPtyRequest(SSHVars* ctx, int id)
{
    if (!channel_request_start(ctx, id, "pty-req", 0))
        return;
    packet_add_cstring(ctx, ctx->terminal_type);
    // Protocol 2 puts columns before rows, the reverse of SendPtyRequest1; the two zeros after
    // them are the size in pixels.
    packet_add_int(ctx, static_cast<uint32_t>(TerminalColumns(ctx)));
    packet_add_int(ctx, static_cast<uint32_t>(TerminalRows(ctx)));
    packet_add_int(ctx, 0);
    packet_add_int(ctx, 0);
    uint8_t modes[kModesLength];
    FillLineSpeedModes(modes, kModeInputSpeed, kModeOutputSpeed);
    packet_add_string(ctx, modes, kModesLength);
    packet_send(ctx);
}

void SendShellRequest(SSHVars* ctx, int id)
{
    if (!channel_request_start(ctx, id, "shell", 0))
        return;
    packet_send(ctx);
}

void SendPtyRequest1(SSHVars* ctx)
{
    packet_start(ctx, SSH_CMSG_REQUEST_PTY);
    packet_add_cstring(ctx, ctx->terminal_type);
    packet_add_int(ctx, static_cast<uint32_t>(TerminalRows(ctx)));
    packet_add_int(ctx, static_cast<uint32_t>(TerminalColumns(ctx)));
    packet_add_int(ctx, 0);
    packet_add_int(ctx, 0);
    uint8_t modes[kModesLength];
    FillLineSpeedModes(modes, kMode1InputSpeed, kMode1OutputSpeed);
    // Bare bytes without a length, unlike the string of protocol 2: the end byte alone tells the
    // host where the modes stop.
    packet_add_raw(ctx, modes, kModesLength);
    packet_send(ctx);
    packet_flush_all(ctx);
}

}  // namespace

void ssh1_open_session(SSHVars* ctx)
{
    debug(ctx, "Requesting pty.");
    SendPtyRequest1(ctx);
    // The answer is taken here directly, before the loop is set up. Any type other than success or
    // failure disconnects.
    int type = packet_read(ctx);
    int interactive = 0;
    if (type == SSH_SMSG_SUCCESS)
        interactive = 1;
    else if (type == SSH_SMSG_FAILURE)
        log_info(ctx, "Warning: Remote host failed or refused to allocate a pseudo tty.");
    else
        packet_disconnect(ctx, "Protocol error waiting for pty request response.");
    packet_mark_interactive(ctx, interactive);

    debug(ctx, "Requesting shell.");
    packet_start(ctx, SSH_CMSG_EXEC_SHELL);
    packet_send(ctx);
    packet_flush_all(ctx);
    // Protocol 1 has no session channel, so the number passed is 0.
    client_session_loop_setup(ctx, 0);
}

int ssh_session2_open(SSHVars* ctx)
{
    for (SshStreamIndex index : {SSH_STREAM_STDIN, SSH_STREAM_STDOUT, SSH_STREAM_STDERR}) {
        // Streams that are terminals keep the mode they have; the others must not block the loop.
        SSHSOCK stream = ctx->socks[index];
        if (!SSHSOCK_isatty(stream))
            stream_set_nonblocking(ctx, stream);
    }
    ChannelEntry* c = channel_new(ctx, "session", SSH_CHANNEL_OPENING, ctx->socks[SSH_STREAM_STDIN],
                                  ctx->socks[SSH_STREAM_STDOUT], ctx->socks[SSH_STREAM_STDERR],
                                  CHAN_SES_WINDOW_DEFAULT, CHAN_SES_PACKET_DEFAULT, CHAN_EXTENDED_WRITE,
                                  "client-session", 0);
    debug3(ctx, "ssh_session2_open: channel_new: %d", c->self);
    channel_send_open(ctx, c->self);
    // The pty and shell requests wait for this callback, because a channel takes requests only
    // once the host has confirmed it.
    channel_register_comfirm(ctx, c->self, ssh_session2_confirm, nullptr);
    return c->self;
}

void ssh2_open_session(SSHVars* ctx)
{
    int id = ssh_session2_open(ctx);
    client_session_loop_setup(ctx, id);
}

void ssh_session2_confirm(SSHVars* ctx, int id, void*)
{
    client_session2_setup(ctx, id);
    // Set without waiting for an answer to the pty request, whereas protocol 1 decides it from
    // that answer.
    packet_mark_interactive(ctx, 1);
}

void client_session2_setup(SSHVars* ctx, int id)
{
    debug2(ctx, "client_session2_setup: id %d", id);
    if (channel_by_id(ctx, id) == nullptr)
        fatal(ctx, SSH_ERR_CHANNEL, "client_session2_setup: channel %d: unknown channel", id);
    // The pty goes first, so that the terminal is in place when the host starts the shell.
    SendPtyRequest(ctx, id);
    SendShellRequest(ctx, id);
}
