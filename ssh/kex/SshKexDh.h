#pragma once
#include <cstdint>

#include <openssl/bn.h>

struct SSHVars;
struct KexState;

// The fixed-group Diffie-Hellman method ("diffie-hellman-group1-sha1",
// "diffie-hellman-group14-sha1"): sends KEXDH_INIT and leaves the handler
// of the host's KEXDH_REPLY in the dispatch table.
void kexdh_client(SSHVars* ctx, KexState* kex);

// The exchange hash of the fixed-group method (SHA-1) into hash (at least
// 20 bytes); its length goes to hashLength.
void kexdh_exchange_hash(SSHVars* ctx, const char* clientVersion, const char* serverVersion,
                         const uint8_t* clientKexinit, uint32_t clientKexinitLength, const uint8_t* serverKexinit,
                         uint32_t serverKexinitLength, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength,
                         const BIGNUM* clientPublic, const BIGNUM* serverPublic, const BIGNUM* shared, uint8_t* hash,
                         uint32_t* hashLength);
