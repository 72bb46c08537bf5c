#pragma once
#include <cstdint>

struct SSHVars;

// Handles one incoming message: the session, its type, the packet's sequence
// number and the argument given to dispatch_loop.
using dispatch_handler = void (*)(SSHVars* ctx, int type, uint32_t seq, void* arg);

// The packet-layer operations that the dispatch loop and the unexpected
// message handler use. The packet layer hands them in when it sets up the
// connection (dispatch_set_packet_ops), which keeps the loop free of a link
// dependency on it and lets tests feed packets of their own.
struct SshPacketOps {
    // Type of the next complete packet, or 0 when none is complete.
    int (*poll_with_seq)(SSHVars* ctx, uint32_t* seq);
    // Type of the next packet, waiting until one is complete.
    int (*read_with_seq)(SSHVars* ctx, uint32_t* seq);
    // Tells the host why the session ends and ends it.
    void (*disconnect)(SSHVars* ctx, const char* format, ...);
    void (*start)(SSHVars* ctx, int type);
    void (*add_int)(SSHVars* ctx, uint32_t value);
    void (*send)(SSHVars* ctx);
    void (*flush_all)(SSHVars* ctx);
};

constexpr int kSshDispatchSize = 255;

// One handler per message type 0 to 254; null means none.
struct SshDispatchTable {
    dispatch_handler handlers[kSshDispatchSize];
    const SshPacketOps* packet;
};

// Modes of dispatch_loop.
enum SshDispatchMode {
    DISPATCH_BLOCK = 0,
    DISPATCH_NONBLOCK = 1,
};

void dispatch_set_packet_ops(SSHVars* ctx, const SshPacketOps* ops);

// Every entry := handler.
void dispatch_setup(SSHVars* ctx, dispatch_handler handler);
// Entries from to to, both included, := handler; types above 254 are left alone.
void dispatch_set_range(SSHVars* ctx, int from, int to, dispatch_handler handler);
// One entry, for a type 0 to 254.
void dispatch_register(SSHVars* ctx, int type, dispatch_handler handler);

// Reads packets and calls their handlers until *done is non-zero (its value
// is the result). DISPATCH_NONBLOCK also returns 0 as soon as no packet is
// complete. A type without a handler disconnects with "protocol error: rcvd
// type %d". A session that has ended stops the loop with 0.
int dispatch_loop(SSHVars* ctx, int mode, int* done, void* arg);

// Handler for messages that a phase does not expect: fatal 107 in protocol 1,
// an UNIMPLEMENTED reply with the sequence number in protocol 2.
void dispatch_protocol_error(SSHVars* ctx, int type, uint32_t seq, void* arg);
