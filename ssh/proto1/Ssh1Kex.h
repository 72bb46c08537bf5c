#pragma once
#include <cstdint>

#include <openssl/bn.h>

struct SSHVars;

// The SSH protocol 1 key exchange on the connection thread: the host's
// server and host keys, the host-key check, the session ID, a 32-byte
// session key encrypted with both keys, and 3DES in both directions. It
// returns once the host has confirmed the session key with an encrypted
// success, which also proves that the host holds its keys: a host key seen
// for the first time is saved only then.

// The extra bits the larger of the two keys must have over the smaller.
constexpr int SSH_KEY_BITS_RESERVED = 128;
constexpr uint32_t kSsh1CookieLength = 8;
constexpr uint32_t kSsh1SessionIdLength = 16;
constexpr uint32_t kSsh1SessionKeyLength = 32;

// What the protocol 1 exchange keeps for authentication (the session ID
// itself lives with the protocol 2 one, in SshKexSession).
struct SshKex1State {
    uint32_t supported_authentications;  // bit n for authentication number n
};

void ssh_kex(SSHVars* ctx);

// MD5 over the host key's modulus, the server key's modulus (each as
// big-endian bytes of its own length) and the host's cookie. A modulus of
// fewer than 64 or more than 2048 bytes is fatal 107.
void ssh1_session_id_compute(SSHVars* ctx, const BIGNUM* hostModulus, const BIGNUM* serverModulus,
                             const uint8_t cookie[kSsh1CookieLength], uint8_t id[kSsh1SessionIdLength]);

// The number that carries the session key: its 32 bytes, big-endian, the
// first 16 XORed with the session ID.
void ssh1_session_key_number(SSHVars* ctx, BIGNUM* out, const uint8_t key[kSsh1SessionKeyLength],
                             const uint8_t id[kSsh1SessionIdLength]);
