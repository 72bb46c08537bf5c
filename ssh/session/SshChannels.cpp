// The channel table of a session: creating, finding and freeing channels,
// closing their streams, opening them towards the host, starting requests
// on them and registering their callbacks.
#include "ssh/session/SshChannels.h"

#include <cstdio>
#include <string>

#include "ssh/SshAlloc.h"
#include "ssh/session/SshChannelClose.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshVars.h"

namespace {

// The table grows ten slots at a time. The limit is tested against the size before growth, so a
// full table of 10000 slots still grows to 10010, and the next channel after those are full is a
// fatal error.
constexpr uint32_t kTableStep = 10;
constexpr uint32_t kTableLimit = 10000;

// An absent stream can arrive as a null handle or as SSHSOCK_none(), so both have to be tested.
bool IsPresent(SSHSOCK stream)
{
    return stream != nullptr && stream != SSHSOCK_none();
}

SSHSOCK OrNone(SSHSOCK stream)
{
    return IsPresent(stream) ? stream : SSHSOCK_none();
}

bool IsPublic(const ChannelEntry* c)
{
    return c->type == SSH_CHANNEL_OPENING || c->type == SSH_CHANNEL_OPEN;
}

// The lowest free slot, growing the table when none is free.
uint32_t FreeSlot(SSHVars* ctx)
{
    SshChannelTable& table = ctx->channels;
    if (table.channels == nullptr) {
        table.channels = static_cast<ChannelEntry**>(xcalloc(ctx, kTableStep, sizeof(ChannelEntry*)));
        table.channels_alloc = kTableStep;
        // A disconnect closes every channel's streams before the packet layer goes.
        packet_set_channel_closer(ctx, channel_close_every);
    }
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        if (table.channels[i] == nullptr)
            return i;
    }
    // The old size is also the index of the first new slot: ten full slots become twenty and 10 is
    // returned. The slot is not reserved here, so channel_new must fill it before another one is
    // asked for.
    uint32_t found = table.channels_alloc;
    if (found > kTableLimit)
        fatal(ctx, SSH_ERR_CHANNEL, "channel_new: internal error: channels_alloc %d too big.", static_cast<int>(found));
    uint32_t grown = found + kTableStep;
    table.channels = static_cast<ChannelEntry**>(xrealloc(ctx, table.channels, grown, sizeof(ChannelEntry*)));
    // Scans of the table take a non-null slot for a channel, so the new slots are cleared before
    // channels_alloc takes them in.
    for (uint32_t i = found; i < grown; ++i)
        table.channels[i] = nullptr;
    table.channels_alloc = grown;
    debug2(ctx, "channel: expanding %d", static_cast<int>(grown));
    return found;
}

void AttachStreams(SSHVars* ctx, ChannelEntry* c, SSHSOCK readSock, SSHSOCK writeSock, SSHSOCK extendedSock,
                   int nonblock)
{
    c->read_sock = OrNone(readSock);
    c->write_sock = OrNone(writeSock);
    c->extended_sock = OrNone(extendedSock);
    // Set only when one present stream serves both directions. channel_release shuts this field
    // down, and channel_close_streams uses it to recognise the same handle in the other fields.
    c->socket_sock = IsPresent(readSock) && readSock == writeSock ? readSock : SSHSOCK_none();
    c->control_sock = SSHSOCK_none();
    if (!nonblock)
        return;
    for (SSHSOCK stream : {c->read_sock, c->write_sock, c->extended_sock}) {
        if (IsPresent(stream))
            SSHSOCK_set_nonblocking(ctx, stream);
    }
}

uint32_t ChannelsInUse(const SshChannelTable& table)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        if (table.channels[i] != nullptr)
            ++count;
    }
    return count;
}

// Stops both directions of a stream that a channel shares with its peer.
void ShutdownBoth(SSHVars* ctx, SSHSOCK stream)
{
    if (IsPresent(stream))
        SSHSOCK_shutdown(ctx, stream, SSHSOCK_SHUT_RECEIVE | SSHSOCK_SHUT_SEND);
}

}  // namespace

// Keeps just the low 32 bits of the handle, so the result can label a stream in a log line but
// cannot be turned back into a handle.
int channel_stream_number(SSHSOCK stream)
{
    if (!IsPresent(stream))
        return -1;
    return static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stream)));
}

// The number is the lowest free slot, so the number of a released channel is given out again. The
// channel takes over the streams, which channel_release closes, while both names are copied. The
// entry starts zeroed, so callbacks and filters are unset until they are registered.
ChannelEntry* channel_new(SSHVars* ctx, const char* ctype, int type, SSHSOCK readSock, SSHSOCK writeSock,
                          SSHSOCK extendedSock, uint32_t window, uint32_t maxpacket, int extendedUsage,
                          const char* remoteName, int nonblock)
{
    uint32_t slot = FreeSlot(ctx);
    ChannelEntry* c = static_cast<ChannelEntry*>(xcalloc(ctx, 1, sizeof(ChannelEntry)));
    ctx->channels.channels[slot] = c;
    buffer_setup(ctx, &c->input);
    buffer_setup(ctx, &c->output);
    buffer_setup(ctx, &c->extended);
    c->istate = CHAN_INPUT_OPEN;
    c->ostate = CHAN_OUTPUT_OPEN;
    c->flags = 0;
    AttachStreams(ctx, c, readSock, writeSock, extendedSock, nonblock);
    c->type = type;
    c->self = static_cast<int32_t>(slot);
    c->remote_id = -1;
    // A null type becomes an empty string because channel_send_open adds ctype to its packet
    // unchecked. remote_name may stay null, and the lines that print it test for that.
    c->ctype = xstrdup(ctx, ctype != nullptr ? ctype : "");
    c->remote_name = remoteName != nullptr ? xstrdup(ctx, remoteName) : nullptr;
    c->local_window = window;
    c->local_window_max = window;
    c->local_consumed = 0;
    c->local_maxpacket = maxpacket;
    c->extended_usage = extendedUsage;
    debug(ctx, "channel %d: new [%s]", c->self, remoteName != nullptr ? remoteName : "");
    return c;
}

ChannelEntry* channel_by_id(SSHVars* ctx, int id)
{
    const SshChannelTable& table = ctx->channels;
    if (id < 0 || static_cast<uint32_t>(id) >= table.channels_alloc) {
        log_info(ctx, "channel_by_id: %d: bad id", id);
        return nullptr;
    }
    ChannelEntry* c = table.channels[id];
    if (c == nullptr)
        log_info(ctx, "channel_by_id: %d: bad id: channel free", id);
    return c;
}

// A channel of another type, such as a zombie, is still in the table but yields null here. Code
// that must reach a channel in that state uses channel_by_id.
ChannelEntry* channel_find(SSHVars* ctx, int id)
{
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c != nullptr && !IsPublic(c)) {
        log_info(ctx, "Non-public channel %d, type %d.", id, c->type);
        return nullptr;
    }
    return c;
}

// Takes the channel apart from the outside in: report, shutdown, close, buffers, names, slot,
// entry. The pointer is dead afterwards, so callers must not touch c again.
void channel_release(SSHVars* ctx, ChannelEntry* c)
{
    SshChannelTable& table = ctx->channels;
    debug(ctx, "channel %d: free: %s, nchannels %u", c->self, c->remote_name != nullptr ? c->remote_name : "???",
          ChannelsInUse(table));
    // Built while c still holds its slot, so an opening or open channel appears in its own report.
    char* status = channel_open_message(ctx);
    debug3(ctx, "channel %d: status: %s", c->self, status);
    xfree(ctx, status);
    // The shutdown needs the handles, so it has to run before channel_close_streams sets the
    // fields to none.
    ShutdownBoth(ctx, c->socket_sock);
    ShutdownBoth(ctx, c->control_sock);
    channel_close_streams(ctx, c);
    buffer_release(ctx, &c->input);
    buffer_release(ctx, &c->output);
    buffer_release(ctx, &c->extended);
    xfree(ctx, c->remote_name);
    xfree(ctx, c->ctype);
    // The slot index is read from c, so the slot is emptied before the entry is freed. From here
    // on FreeSlot may hand the number out again.
    table.channels[c->self] = nullptr;
    xfree(ctx, c);
}

// The slot array and its size stay, so later channels can use the emptied slots without a new
// allocation.
void channel_release_all(SSHVars* ctx)
{
    SshChannelTable& table = ctx->channels;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        if (table.channels[i] != nullptr)
            channel_release(ctx, table.channels[i]);
    }
}

// Entries keep their slots and buffers; only the streams go. Their fields become none, so a later
// channel_release finds nothing left to shut down or close.
void channel_close_every(SSHVars* ctx)
{
    SshChannelTable& table = ctx->channels;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        if (table.channels[i] != nullptr)
            channel_close_streams(ctx, table.channels[i]);
    }
}

int channel_close_stream(SSHVars* ctx, SSHSOCK* stream)
{
    if (!IsPresent(*stream)) {
        *stream = SSHSOCK_none();
        return 0;
    }
    // The field becomes none even when the close fails, so a second call on the same field returns
    // 0 without closing anything.
    int result = SSHSOCK_close(ctx, *stream);
    *stream = SSHSOCK_none();
    return result < 0 ? -1 : 0;
}

void channel_close_streams(SSHVars* ctx, ChannelEntry* c)
{
    debug3(ctx, "channel %d: close_fds r %d w %d e %d c %d", c->self, channel_stream_number(c->read_sock),
           channel_stream_number(c->write_sock), channel_stream_number(c->extended_sock),
           channel_stream_number(c->control_sock));
    // One stream may stand in several fields; it is closed once.
    SSHSOCK shared = c->socket_sock;
    // The handle was copied first because this call overwrites socket_sock. If read, write and
    // socket all hold S, S is closed here, the loop merely resets the read and write fields, and a
    // different extended stream gets its own close.
    channel_close_stream(ctx, &c->socket_sock);
    channel_close_stream(ctx, &c->control_sock);
    for (SSHSOCK* field : {&c->read_sock, &c->write_sock, &c->extended_sock}) {
        if (IsPresent(shared) && *field == shared)
            *field = SSHSOCK_none();
        else
            channel_close_stream(ctx, field);
    }
}

// Works in two stages: the registered user is told first, and the channel is freed only once no
// user is left. The channel may be gone on return, so the caller must not use c afterwards.
void channel_reap(SSHVars* ctx, ChannelEntry* c)
{
    if (c->detach_user != nullptr) {
        if (!chan_dead_check(ctx, c, c->detach_close))
            return;
        debug2(ctx, "channel %d: gc: notify user", c->self);
        c->detach_user(ctx, c->self, nullptr);
        // The callback lets go by calling channel_cancel_cleanup, as client_on_channel_closed
        // does. If it does not, the channel stays in the table and is notified again on a later
        // call.
        if (c->detach_user != nullptr)
            return;
        debug2(ctx, "channel %d: gc: user detached", c->self);
    }
    if (!chan_dead_check(ctx, c, 1))
        return;
    debug2(ctx, "channel %d: garbage collecting", c->self);
    channel_release(ctx, c);
}

// Zombies do not count. The session loop relies on this: it ends once the session channel has
// reported its close and this returns 0.
int channel_still_open(SSHVars* ctx)
{
    const SshChannelTable& table = ctx->channels;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        const ChannelEntry* c = table.channels[i];
        if (c != nullptr && IsPublic(c))
            return 1;
    }
    return 0;
}

// One open channel over the limit is enough for 0. Output of exactly the packet maximum still
// counts as small, and channels that are still opening are not looked at.
int channel_output_small(SSHVars* ctx)
{
    const SshChannelTable& table = ctx->channels;
    uint32_t limit = packet_max_size(ctx);
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        const ChannelEntry* c = table.channels[i];
        if (c == nullptr || c->type != SSH_CHANNEL_OPEN)
            continue;
        if (buffer_len(&c->output) > limit) {
            debug2(ctx, "channel %d: big output buffer %u > %u", c->self, buffer_len(&c->output), limit);
            return 0;
        }
    }
    return 1;
}

char* channel_open_message(SSHVars* ctx)
{
    const SshChannelTable& table = ctx->channels;
    std::string text = "The following connections are open:\r\n";
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        const ChannelEntry* c = table.channels[i];
        if (c == nullptr)
            continue;
        switch (c->type) {
        case SSH_CHANNEL_ZOMBIE:
            break;
        case SSH_CHANNEL_OPENING:
        case SSH_CHANNEL_OPEN: {
            // The longest line fits: 300 characters of name, seven numbers of at most 11
            // characters and 18 fixed characters make 395.
            char line[512];
            snprintf(line, sizeof line, "  #%d %.300s (t%d r%d i%d/%d o%d/%d)\r\n", c->self,
                     c->remote_name != nullptr ? c->remote_name : "", c->type, c->remote_id,
                     static_cast<int>(c->istate), static_cast<int>(buffer_len(&c->input)),
                     static_cast<int>(c->ostate), static_cast<int>(buffer_len(&c->output)));
            text += line;
            break;
        }
        // Any type other than zombie, opening or open is fatal. channel_release builds this text
        // too, so a new channel type needs a case here before such a channel can be freed.
        default:
            fatal(ctx, SSH_ERR_CHANNEL, "channel_open_message: bad channel type %d", c->type);
        }
    }
    return xstrdup(ctx, text.c_str());
}

void channel_send_open(SSHVars* ctx, int id)
{
    ChannelEntry* c = channel_find(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "channel_send_open: %d: bad id", id);
        return;
    }
    debug2(ctx, "channel %d: send open", id);
    packet_start(ctx, SSH2_MSG_CHANNEL_OPEN);
    packet_add_cstring(ctx, c->ctype);
    // This is our own slot number; the host uses it to address the channel in its messages.
    packet_add_int(ctx, static_cast<uint32_t>(c->self));
    packet_add_int(ctx, c->local_window);
    packet_add_int(ctx, c->local_maxpacket);
    packet_send(ctx);
}

// On 1 the packet is left open, and the caller has to finish it with packet_send before starting
// another, as SendBreak does. On 0 it must add nothing and send nothing.
int channel_request_start(SSHVars* ctx, int id, const char* service, int wantConfirm)
{
    ChannelEntry* c = channel_find(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "channel_request_start: %d: unknown channel id", id);
        return 0;
    }
    debug2(ctx, "channel %d: request %s confirm %d", id, service, wantConfirm);
    packet_start(ctx, SSH2_MSG_CHANNEL_REQUEST);
    // The host knows the channel by its own number. remote_id is -1 until the open is confirmed
    // and would go out as 0xFFFFFFFF, so requests belong after the confirmation.
    packet_add_int(ctx, static_cast<uint32_t>(c->remote_id));
    packet_add_cstring(ctx, service);
    packet_add_char(ctx, wantConfirm ? 1 : 0);
    return 1;
}

// A second registration replaces the first. The channel only stores arg and channel_release does
// not free it, so it stays the caller's.
void channel_register_comfirm(SSHVars* ctx, int id, channel_confirm_fn fn, void* arg)
{
    ChannelEntry* c = channel_find(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "channel_register_comfirm: %d: bad id", id);
        return;
    }
    c->open_confirm = fn;
    c->open_confirm_arg = arg;
}

// Sets both directions at once, so passing null for one removes a filter registered there earlier.
void channel_register_filter(SSHVars* ctx, int id, channel_filter_fn input, channel_filter_fn output)
{
    ChannelEntry* c = channel_find(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "channel_register_filter: %d: bad id", id);
        return;
    }
    c->input_filter = input;
    c->output_filter = output;
}

// Looks the channel up by channel_by_id, so a channel that is no longer public can still get a
// callback. While fn is set, channel_reap will not free the channel; closeOnDetach is handed to
// the dead check made before fn is called.
void channel_register_cleanup(SSHVars* ctx, int id, channel_cleanup_fn fn, int closeOnDetach)
{
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "channel_register_cleanup: %d: bad id", id);
        return;
    }
    c->detach_user = fn;
    c->detach_close = closeOnDetach;
}

// Usually called from inside the cleanup callback, when the channel may no longer be opening or
// open, so channel_find would be too strict here.
void channel_cancel_cleanup(SSHVars* ctx, int id)
{
    ChannelEntry* c = channel_by_id(ctx, id);
    if (c == nullptr) {
        log_info(ctx, "channel_cancel_cleanup: %d: bad id", id);
        return;
    }
    c->detach_user = nullptr;
    c->detach_close = 0;
}
