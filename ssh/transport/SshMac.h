#pragma once
#include <cstdint>

#include <openssl/types.h>

struct SSHVars;

// The MAC area of the session holds the longest MAC any digest may give.
constexpr uint32_t kSshMacResultSize = 64;

// One row of mac_rows: an HMAC digest and its truncation in bits (0: none).
struct SshMacRow {
    const char* name;
    const EVP_MD* (*digest)();
    uint32_t truncate_bits;
};

// The MACs in the order they are searched, ended by a row without a name.
extern const SshMacRow mac_rows[];

// The MAC of one transport direction (the MAC group of the direction's
// keys): all zero until mac_init. The key belongs to whoever set it; the
// HMAC context is this module's, made at the first mac_compute and released
// by mac_clear.
struct SshMac {
    char* name;
    int32_t enabled;
    const EVP_MD* md;
    uint32_t mac_len;
    uint8_t* key;
    uint32_t key_len;
    EVP_MAC_CTX* hmac;
    // The key the HMAC context was keyed with: while it is still the key,
    // each packet reuses the context's key schedule instead of keying again.
    const uint8_t* keyed;
    uint32_t keyed_len;
};

// Looks the name up: 0 when found, -1 when not. With settings, sets their
// digest, MAC length (truncated by the row) and key length; a digest without
// a size is fatal 111.
int mac_init(SSHVars* ctx, SshMac* mac, const char* name);

// The HMAC of the sequence number (4 bytes, big-endian) followed by the data,
// in the session's MAC area, which is returned; its first mac_len bytes are
// the MAC. No key, a MAC longer than the area or an OpenSSL failure is fatal
// 111.
const uint8_t* mac_compute(SSHVars* ctx, SshMac* mac, uint32_t sequence, const uint8_t* data, uint32_t length);

// Computes the MAC and compares its mac_len bytes with received in constant
// time: true when they are equal.
bool mac_verify(SSHVars* ctx, SshMac* mac, uint32_t sequence, const uint8_t* data, uint32_t length,
                const uint8_t* received);

// Releases the HMAC context; the other settings stay.
void mac_clear(SshMac* mac);
