#pragma once
#include <cstdint>

#include <openssl/bn.h>

#include "ssh/transport/SshBuffer.h"
#include "ssh/transport/SshCipher.h"

struct SSHVars;
struct DirectionKeys;

// The largest packet length a host may announce (both protocols).
constexpr uint32_t kSshPacketMaxLength = 0x40000;
// The largest channel packet the client offers (read by the channels).
constexpr uint32_t kSshPacketDefaultMaxSize = 0x8000;
constexpr uint32_t kSshProtocol1KeyMax = 32;

// One message held back while a key re-exchange runs.
struct QueuedPacket {
    QueuedPacket* next;
    QueuedPacket** prev_link;
    uint32_t type;
    SshBuffer payload;
};

// The packet counters of one direction.
struct SshPacketCounters {
    uint32_t seqnr;
    uint32_t packets;
    uint64_t blocks;
};

// The packet layer of a session: the cipher state and buffers of both
// directions, the counters that decide when new keys are due, the messages
// held back during re-keying. All zero until packet_set_connection.
struct SshPacketState {
    CipherState receive_context;
    CipherState send_context;
    SshBuffer input;             // raw bytes from the host not yet parsed
    SshBuffer output;            // encrypted bytes not yet in connection_out
    SshBuffer outgoing_packet;   // the packet being built
    SshBuffer incoming_packet;   // the payload of the packet being read
    SshBuffer compression_buffer;
    uint32_t compression_buffer_ready;
    uint32_t ssh1_compression;   // protocol 1 compression is on
    uint32_t max_packet_size;
    uint32_t initialized;
    uint32_t interactive_mode;
    uint32_t server_side;        // always 0: this is a client
    DirectionKeys* receive_keys;
    DirectionKeys* send_keys;
    SshPacketCounters receive;
    SshPacketCounters send;
    uint64_t receive_max_blocks;
    uint64_t send_max_blocks;
    uint32_t rekey_limit;
    uint8_t ssh1_key[kSshProtocol1KeyMax];
    uint32_t ssh1_key_length;
    uint32_t ssh1_server_flags;
    uint8_t extra_pad;
    QueuedPacket* queue_first;
    QueuedPacket** queue_last;
    uint32_t rekeying;
    uint32_t packet_length;      // protocol 2 packet in progress, 0 between packets
    uint32_t disconnecting;
    uint32_t interactive_set;
    void (*close_channels)(SSHVars* ctx);  // run by packet_disconnect
};

// Set-up and switches.

// Both directions to the "none" cipher without keys and the packet-layer
// hooks of the dispatch loop; the first call also makes the buffers.
void packet_set_connection(SSHVars* ctx);
// Closes the connection streams and frees everything the packet layer holds;
// nothing happens when it is not set up.
void packet_teardown(SSHVars* ctx);
void packet_set_flags(SSHVars* ctx, uint32_t flags);
uint32_t packet_flags(SSHVars* ctx);
void packet_compression_setup(SSHVars* ctx);
// Protocol 1 compression of both directions at the level.
void packet_compression_begin(SSHVars* ctx, int level);
// Keys both directions with the protocol 1 session key for the cipher number.
void packet_set_encryption_key(SSHVars* ctx, const uint8_t* key, uint32_t length, int number);
// Installs the keys that the key exchange left for the direction (SSH_KEYS_RECEIVE, SSH_KEYS_SEND).
void set_newkeys(SSHVars* ctx, int mode);
void packet_mark_interactive(SSHVars* ctx, int interactive);
int packet_interactive_flag(SSHVars* ctx);
// Pads the next protocol 2 packet to a multiple of n bytes.
void packet_pad_payload(SSHVars* ctx, uint8_t n);
void packet_limit_rekey(SSHVars* ctx, uint32_t bytes);
uint32_t packet_max_size(SSHVars* ctx);
// The channel code's "close every channel's streams", which a disconnect runs
// before it closes the packet layer.
void packet_set_channel_closer(SSHVars* ctx, void (*closeChannels)(SSHVars* ctx));
// Abandons the step when the packet layer is closed (after a disconnect), so
// that nothing touches its released buffers.
void packet_check_open(SSHVars* ctx);

// Building and sending.

void packet_start(SSHVars* ctx, int type);
void packet_add_char(SSHVars* ctx, int value);
void packet_add_int(SSHVars* ctx, uint32_t value);
void packet_add_string(SSHVars* ctx, const void* bytes, uint32_t n);
void packet_add_cstring(SSHVars* ctx, const char* text);
void packet_add_raw(SSHVars* ctx, const void* bytes, uint32_t n);
void packet_add_bignum(SSHVars* ctx, const BIGNUM* value);
void packet_add_bignum2(SSHVars* ctx, const BIGNUM* value);
// Frames, encrypts and queues the packet built since packet_start.
void packet_send(SSHVars* ctx);
void packet_send1(SSHVars* ctx);
void packet_send2(SSHVars* ctx);
void packet_send2_queue(SSHVars* ctx);
// Starts an IGNORE packet with n random bytes; the caller sends it.
void packet_queue_ignore(SSHVars* ctx, uint32_t n);
void packet_flush_some(SSHVars* ctx);
void packet_flush_all(SSHVars* ctx);
bool packet_output_pending(SSHVars* ctx);
bool packet_output_small(SSHVars* ctx);
bool packet_rekey_due(SSHVars* ctx);

// Reading.

void packet_feed_input(SSHVars* ctx, const void* bytes, uint32_t n);
// The type of the next complete packet for the caller, or 0 when none is
// complete; transport messages (disconnect, ignore, debug) are handled here.
int packet_poll_with_seq(SSHVars* ctx, uint32_t* seq);
// The same, reading connection_in until a packet is complete.
int packet_read_with_seq(SSHVars* ctx, uint32_t* seq);
int packet_read(SSHVars* ctx);
// packet_read; any other type than the expected one ends the session.
void packet_read_required(SSHVars* ctx, int type);
int packet_read_poll1(SSHVars* ctx);
int packet_read_poll2(SSHVars* ctx, uint32_t* seq);

int packet_take_char(SSHVars* ctx);
uint32_t packet_take_int(SSHVars* ctx);
void packet_take_bignum(SSHVars* ctx, BIGNUM* value);
void packet_take_bignum2(SSHVars* ctx, BIGNUM* value);
// A tracked copy (free with xfree) with a NUL added.
uint8_t* packet_take_string(SSHVars* ctx, uint32_t* length);
// The rest of the incoming packet, left in place.
const uint8_t* packet_take_raw(SSHVars* ctx, uint32_t* length);
uint32_t packet_bytes_left(SSHVars* ctx);
// The end-of-message check of every handler: bytes left over end the
// session ("Packet integrity error.") after naming the place of the check.
void packet_check_eom(SSHVars* ctx, const char* source, int line);

// Tells the host why the session ends (DISCONNECT), closes the packet layer,
// sets the session's state to 4 and abandons the step.
[[noreturn, gnu::format(printf, 2, 3)]] void packet_disconnect(SSHVars* ctx, const char* format, ...);
