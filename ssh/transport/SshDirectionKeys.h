#pragma once
#include <cstdint>

#include "ssh/transport/SshMac.h"

struct SSHVars;
struct SshCipherRow;

// Directions of the transport: index 0 receives, index 1 sends.
enum SshKeyDirection {
    SSH_KEYS_RECEIVE = 0,
    SSH_KEYS_SEND = 1,
    SSH_KEYS_DIRECTIONS = 2,
};

// Compression types a direction can negotiate.
enum SshCompressionType {
    SSH_COMP_NONE = 0,
    SSH_COMP_ZLIB = 1,
};

// The cipher group of a direction's keys.
struct SshDirectionCipher {
    char* name;
    const SshCipherRow* cipher;
    int32_t enabled;
    uint32_t key_len;
    uint32_t block_size;
    uint8_t* key;  // key_len bytes
    uint8_t* iv;   // block_size bytes
};

// The compression group of a direction's keys.
struct SshDirectionCompression {
    int32_t type;
    int32_t enabled;
    char* name;
};

// The negotiated algorithms and keys of one direction. The key exchange
// fills a record, the packet layer installs it when NEWKEYS passes and owns
// it from then on. Every pointer is a tracked block of the session (or null).
struct DirectionKeys {
    SshDirectionCipher enc;
    SshMac mac;
    SshDirectionCompression comp;
};

// The records that the key exchange has derived and the packet layer has not
// taken yet, one slot per direction.
struct SshNewKeys {
    DirectionKeys* current[SSH_KEYS_DIRECTIONS];
};

// A new zeroed record (tracked).
DirectionKeys* direction_keys_new(SSHVars* ctx);

// Wipes the keys, releases the MAC's HMAC context and frees the record with
// everything it points to; null is ignored.
void direction_keys_free(SSHVars* ctx, DirectionKeys* keys);

// Puts a record into the direction's slot; a record still waiting there is freed.
void kex_put_keys(SSHVars* ctx, int mode, DirectionKeys* keys);

// The record waiting in the direction's slot, which is emptied; null when
// there is none (or for an unknown direction).
DirectionKeys* kex_take_keys(SSHVars* ctx, int mode);

// Frees the records of both slots.
void kex_clear_keys(SSHVars* ctx);
