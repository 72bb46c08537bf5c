#pragma once
#include <cstdint>

#include "ssh/transport/SshBuffer.h"
#include "ssh/transport/SshSock.h"

struct SSHVars;
struct ChannelEntry;

// Channel types as they appear in log lines. Lookups that ask for a public
// channel accept opening and open channels.
enum SshChannelType {
    SSH_CHANNEL_OPENING = 3,
    SSH_CHANNEL_OPEN = 4,
    SSH_CHANNEL_ZOMBIE = 14,
    SSH_CHANNEL_MAX_TYPE = 15,
};

// Extended usage: the host's extended data is written to the extended stream.
constexpr int CHAN_EXTENDED_WRITE = 2;

// The session channel's windows and the most a stream read takes at once.
constexpr uint32_t CHAN_SES_WINDOW_DEFAULT = 0x10000;
constexpr uint32_t CHAN_SES_PACKET_DEFAULT = 0x4000;
constexpr uint32_t CHAN_READ_CHUNK = 16384;
// A window adjustment never takes the host's window past this.
constexpr uint32_t CHAN_WINDOW_LIMIT = 0xFFFFFFFFu;
// Bytes waiting in a client stream past which a channel holds its output
// back, so that the host's window, not the client's memory, absorbs a slow
// client.
constexpr uint32_t CHAN_CLIENT_BACKLOG_LIMIT = 0x10000;

// Called with the channel's number when the host confirms the open.
using channel_confirm_fn = void (*)(SSHVars* ctx, int id, void* arg);
// Called with the channel's number when the channel is dead (or almost).
using channel_cleanup_fn = void (*)(SSHVars* ctx, int id, void* arg);
// Takes the bytes read from the read stream in place of the input buffer;
// -1 stops the channel's input.
using channel_filter_fn = int (*)(SSHVars* ctx, ChannelEntry* c, const uint8_t* data, int length);
// A handler of the pre or post pass around the select.
using channel_pass_fn = void (*)(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet);

// One SSH channel: its two halves' states, its streams, its buffers and windows.
struct ChannelEntry {
    int32_t type;
    int32_t self;        // the channel's number (its slot)
    int32_t remote_id;   // the host's number, -1 until confirmed
    uint32_t istate;     // input half (SshChannelClose.h)
    uint32_t ostate;     // output half
    uint32_t flags;      // CHAN_CLOSE_SENT and the rest
    SSHSOCK read_sock;   // read, written to the host
    SSHSOCK write_sock;  // takes the host's data
    SSHSOCK extended_sock;
    SSHSOCK socket_sock;   // the read stream when read and write are one stream
    SSHSOCK control_sock;  // always none
    SshBuffer input;       // read from the read stream, for the host
    SshBuffer output;      // the host's data, for the write stream
    SshBuffer extended;    // the host's extended data, for the extended stream
    char* remote_name;
    uint32_t remote_window;
    uint32_t remote_maxpacket;
    uint32_t local_window;
    uint32_t local_window_max;
    uint32_t local_consumed;
    uint32_t local_maxpacket;
    int32_t extended_usage;
    char* ctype;
    channel_confirm_fn open_confirm;
    void* open_confirm_arg;
    channel_cleanup_fn detach_user;
    int32_t detach_close;
    channel_filter_fn input_filter;
    channel_filter_fn output_filter;
};

// The channel table of a session with the two handler tables of its passes.
struct SshChannelTable {
    ChannelEntry** channels;
    uint32_t channels_alloc;
    channel_pass_fn pre[SSH_CHANNEL_MAX_TYPE];
    channel_pass_fn post[SSH_CHANNEL_MAX_TYPE];
    uint32_t handlers_ready;
};

// Bytes that a client stream holds which the client has not taken yet.
uint32_t channel_client_backlog(SSHSOCK stream);

// The number that log lines show for a stream: -1 for none.
int channel_stream_number(SSHSOCK stream);

// Table and lifecycle.

ChannelEntry* channel_new(SSHVars* ctx, const char* ctype, int type, SSHSOCK readSock, SSHSOCK writeSock,
                          SSHSOCK extendedSock, uint32_t window, uint32_t maxpacket, int extendedUsage,
                          const char* remoteName, int nonblock);
// Any channel in the table, or null with an info line.
ChannelEntry* channel_by_id(SSHVars* ctx, int id);
// An opening or open channel, or null with an info line.
ChannelEntry* channel_find(SSHVars* ctx, int id);
void channel_release(SSHVars* ctx, ChannelEntry* c);
void channel_release_all(SSHVars* ctx);
// Closes the streams of every channel (before a disconnect).
void channel_close_every(SSHVars* ctx);
void channel_close_streams(SSHVars* ctx, ChannelEntry* c);
// Closes a stream that is present and makes the field none: 0, or -1 when
// the close failed.
int channel_close_stream(SSHVars* ctx, SSHSOCK* stream);
// Frees the channel once it is dead, after notifying its user.
void channel_reap(SSHVars* ctx, ChannelEntry* c);
int channel_still_open(SSHVars* ctx);
int channel_output_small(SSHVars* ctx);
// An owned text (xfree) listing the opening and open channels.
char* channel_open_message(SSHVars* ctx);

// Opening, requests and registrations.

void channel_send_open(SSHVars* ctx, int id);
// Starts a CHANNEL_REQUEST; the caller adds the fields and sends it. 0
// when the channel is not there (nothing was started).
int channel_request_start(SSHVars* ctx, int id, const char* service, int wantConfirm);
void channel_register_comfirm(SSHVars* ctx, int id, channel_confirm_fn fn, void* arg);
void channel_register_filter(SSHVars* ctx, int id, channel_filter_fn input, channel_filter_fn output);
void channel_register_cleanup(SSHVars* ctx, int id, channel_cleanup_fn fn, int closeOnDetach);
void channel_cancel_cleanup(SSHVars* ctx, int id);

// The passes around the loop's select.

// Empties both sets and, unless a key exchange runs, lets every channel add
// its streams.
void channel_select_setup(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, int rekeying);
void channel_post_select_all(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet);
void channel_run_handlers(SSHVars* ctx, const channel_pass_fn* table, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet);
// Sends what the channels buffered for the host, within the host's windows.
void channel_collect_output(SSHVars* ctx);
void channel_pre_handler_open(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet);
void channel_post_handler_open(SSHVars* ctx, ChannelEntry* c, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet);
// Writes every byte a channel still holds for its write and extended
// streams, however much the client has not taken yet (the session ends).
void channel_flush_client_output(SSHVars* ctx);

// Handlers of the host's channel messages (dispatch_handler form).

void channel_msg_open_confirm(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_open_failure(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_window_adjust(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_data(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_extended_data(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_ieof(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_oclose(SSHVars* ctx, int type, uint32_t seq, void* arg);
// Protocol 1 forms: the close and its confirmation of protocol 1.3, and the
// host's opens (forwarded port, X11, agent), which the client always refuses.
void channel_msg_close(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_close_confirm(SSHVars* ctx, int type, uint32_t seq, void* arg);
void channel_msg_port_open(SSHVars* ctx, int type, uint32_t seq, void* arg);
void deny_input_open(SSHVars* ctx, int type, uint32_t seq, void* arg);
