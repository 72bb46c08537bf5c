#pragma once

struct SSHVars;
struct KexState;

// The X25519 key exchange with SHA-256 ("curve25519-sha256"): sends our
// public key in KEX_ECDH_INIT and leaves the handler of the host's
// KEX_ECDH_REPLY in the dispatch table. The shared secret enters the
// exchange hash and the key derivation as the integer its 32 bytes spell
// in network order, the host's signature covers the hash as in the
// Diffie-Hellman methods.
void kexc25519_client(SSHVars* ctx, KexState* kex);
