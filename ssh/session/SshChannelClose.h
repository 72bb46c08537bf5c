#pragma once
#include <cstdint>

struct SSHVars;
struct ChannelEntry;

// States of a channel's input half (read locally, sent to the host) and of
// its output half (from the host, written locally). The third state of each
// belongs to protocol 1 and is never entered in protocol 2.
enum SshChannelInputState {
    CHAN_INPUT_OPEN = 0,
    CHAN_INPUT_WAIT_DRAIN = 1,
    CHAN_INPUT_WAIT_OCLOSE = 2,
    CHAN_INPUT_CLOSED = 3,
};

enum SshChannelOutputState {
    CHAN_OUTPUT_OPEN = 0,
    CHAN_OUTPUT_WAIT_DRAIN = 1,
    CHAN_OUTPUT_WAIT_IEOF = 2,
    CHAN_OUTPUT_CLOSED = 3,
};

// Flags of a channel.
constexpr uint32_t CHAN_CLOSE_SENT = 0x01;
constexpr uint32_t CHAN_CLOSE_RCVD = 0x02;
constexpr uint32_t CHAN_EOF_SENT = 0x04;
constexpr uint32_t CHAN_EOF_RCVD = 0x08;

void chan_set_istate(SSHVars* ctx, ChannelEntry* c, uint32_t next);
void chan_set_ostate(SSHVars* ctx, ChannelEntry* c, uint32_t next);

// Events that move the halves.
void chan_read_failed(SSHVars* ctx, ChannelEntry* c);
void chan_ibuf_empty(SSHVars* ctx, ChannelEntry* c);
void chan_got_ieof(SSHVars* ctx, ChannelEntry* c);
void chan_obuf_empty(SSHVars* ctx, ChannelEntry* c);
void chan_write_failed(SSHVars* ctx, ChannelEntry* c);
void chan_got_oclose(SSHVars* ctx, ChannelEntry* c);

// Messages to the host.
void chan_emit_eof(SSHVars* ctx, ChannelEntry* c);
void chan_emit_close(SSHVars* ctx, ChannelEntry* c);

// True while the channel writes the host's extended data to a stream that
// may still receive some.
bool chan_extended_active(const ChannelEntry* c);

// 1 when the channel may be freed; with send set, the CLOSE still due goes out.
int chan_dead_check(SSHVars* ctx, ChannelEntry* c, int send);
void chan_set_dead(ChannelEntry* c);

void chan_shutdown_read(SSHVars* ctx, ChannelEntry* c);
void chan_shutdown_write(SSHVars* ctx, ChannelEntry* c);
